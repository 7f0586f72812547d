# The shell's build-time data: the embedded pages tables, and the files the shell itself
# carries (the page glue script, the application configuration, the window icon).

add_executable(embed_pages ${CMAKE_CURRENT_LIST_DIR}/embed_pages.cpp ${CMAKE_SOURCE_DIR}/app/src/shell/csp.cpp)
target_include_directories(embed_pages PRIVATE ${CMAKE_SOURCE_DIR}/app/src)
target_link_libraries(embed_pages PRIVATE PkgConfig::BROTLI PkgConfig::OPENSSL nlohmann_json::nlohmann_json)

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
  target_link_libraries(${target} PUBLIC halvoro_core)
endfunction()

# The product's pages, once all four exist.
set(halvoro_page_keys /index.html /vendor/hlcore.js /overlay.html /app.js)
set(halvoro_pages_complete TRUE)
foreach(key IN LISTS halvoro_page_keys)
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/src${key})
    set(halvoro_pages_complete FALSE)
  endif()
endforeach()
if(halvoro_pages_complete)
  halvoro_embed_pages(halvoro_pages SOURCE_DIR ${CMAKE_SOURCE_DIR}/src SYMBOL embedded_pages
                      FILES ${halvoro_page_keys})
endif()

# The shell's own files, linked into halvoro_core.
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
target_link_libraries(halvoro_core PUBLIC halvoro_shell_resources)
