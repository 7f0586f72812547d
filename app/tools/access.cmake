# The page access table: the permission catalogue (app/permissions) and the grant in
# app/shell.json, checked and resolved at build time into C++ data of the shell's library.
add_executable(halvoro_access_table ${CMAKE_CURRENT_LIST_DIR}/access_table.cpp)
target_link_libraries(halvoro_access_table PRIVATE nlohmann_json::nlohmann_json)
set_target_properties(halvoro_access_table PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

file(GLOB halvoro_permission_manifests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/permissions/*.json)
list(SORT halvoro_permission_manifests)
set(halvoro_access_data ${CMAKE_BINARY_DIR}/generated/shell/access_data.cpp)
add_custom_command(
  OUTPUT ${halvoro_access_data}
  COMMAND halvoro_access_table ${halvoro_access_data} ${CMAKE_SOURCE_DIR}/app/shell.json ${halvoro_permission_manifests}
  DEPENDS halvoro_access_table ${CMAKE_SOURCE_DIR}/app/shell.json ${halvoro_permission_manifests}
  COMMENT "Resolving the page access table"
  VERBATIM)
# The library lives in another directory, so a target here drives the generation.
add_custom_target(halvoro_access_data DEPENDS ${halvoro_access_data})
target_sources(halvoro_shell PRIVATE ${halvoro_access_data})
add_dependencies(halvoro_shell halvoro_access_data)
