# halvoro_module(NAME FOLDERS folder... SOURCES file... [PUBLIC target...] [PRIVATE target...])
#
# One static library per module of app/src. A module sees the headers of its own folders
# and of the modules it links, nothing else: each library publishes its headers through a
# folder of links of its own under the build tree (app/src itself is on no include path),
# so a lower module that includes a higher one's header fails to compile. A module whose
# public header includes another module's header links that module PUBLIC.
function(halvoro_module name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  set(root ${CMAKE_BINARY_DIR}/modules/${name})
  file(REMOVE_RECURSE ${root})
  foreach(folder IN LISTS ARG_FOLDERS)
    file(MAKE_DIRECTORY ${root}/${folder})
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/src/${folder}/*.hpp)
    foreach(header IN LISTS headers)
      get_filename_component(file_name ${header} NAME)
      file(CREATE_LINK ${header} ${root}/${folder}/${file_name} SYMBOLIC)
    endforeach()
  endforeach()
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()
