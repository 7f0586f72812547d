# The shell's build-time data: the embedded pages tables, and the files the shell itself
# carries (the page glue script, the application configuration, the window icon).

add_executable(embed_pages ${CMAKE_CURRENT_LIST_DIR}/embed_pages.cpp ${CMAKE_SOURCE_DIR}/app/src/shell/csp.cpp)
# The generator shares the CSP hashing with the shell, compiled in directly: the shell's
# library itself carries what the generator makes. The common helpers (Base64, ASCII case)
# come from their library.
target_include_directories(embed_pages PRIVATE ${CMAKE_BINARY_DIR}/modules/halvoro_shell)
target_link_libraries(embed_pages PRIVATE halvoro_common PkgConfig::BROTLI PkgConfig::OPENSSL nlohmann_json::nlohmann_json)

# halvoro_embed_pages(TARGET SOURCE_DIR dir SYMBOL name FILES /key...)
# A static library defining `const halvoro::shell::EmbeddedPages& halvoro::shell::<name>()`,
# the table of the files dir/key in the order given.
function(halvoro_embed_pages target)
  cmake_parse_arguments(ARG "" "SOURCE_DIR;SYMBOL" "FILES" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/generated/${target})
  set(inputs)
  foreach(key IN LISTS ARG_FILES)
    list(APPEND inputs ${ARG_SOURCE_DIR}${key})
  endforeach()
  add_custom_command(
    OUTPUT ${dir}/pages.cpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND embed_pages pages ${dir}/pages.cpp ${ARG_SYMBOL} ${ARG_SOURCE_DIR} ${ARG_FILES}
    DEPENDS embed_pages ${inputs}
    COMMENT "Embedding the pages of ${ARG_SOURCE_DIR}"
    VERBATIM)
  add_library(${target} STATIC ${dir}/pages.cpp)
  target_link_libraries(${target} PUBLIC halvoro_shell)
endfunction()

# The product's pages.
halvoro_embed_pages(halvoro_pages SOURCE_DIR ${CMAKE_SOURCE_DIR}/src SYMBOL embedded_pages
                    FILES /index.html /vendor/hlcore.js /overlay.html /app.js)

# The shell's own files, linked into the shell's library.
set(shell_resources_dir ${CMAKE_BINARY_DIR}/generated/shell)
set(shell_resources
  glue_js=${CMAKE_SOURCE_DIR}/app/src/shell/glue.js
  shell_json=${CMAKE_SOURCE_DIR}/app/shell.json
  icon_32_png=${CMAKE_SOURCE_DIR}/app/icons/32x32.png)
set(shell_resource_files)
foreach(item IN LISTS shell_resources)
  string(REGEX REPLACE "^[^=]*=" "" file ${item})
  list(APPEND shell_resource_files ${file})
endforeach()
add_custom_command(
  OUTPUT ${shell_resources_dir}/resources.cpp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${shell_resources_dir}
  COMMAND embed_pages blobs ${shell_resources_dir}/resources.cpp ${shell_resources}
  DEPENDS embed_pages ${shell_resource_files}
  COMMENT "Embedding the shell's glue script, configuration and icon"
  VERBATIM)
add_library(halvoro_shell_resources STATIC ${shell_resources_dir}/resources.cpp)
target_link_libraries(halvoro_shell PUBLIC halvoro_shell_resources)
