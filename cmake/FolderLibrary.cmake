# Each folder of the program is one library. Its headers are reachable only
# through an include root of its own (build/include-roots/<folder>/<folder>
# links to the folder), which a library gets by linking the folder's
# library: an include of a folder the library does not name fails to
# compile, so the layering holds by construction. A library passes on to
# its users only the folders its own headers include (EXPOSES); what its
# sources alone include (USES) stays its own.

function(vx_include_root folder out_var)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${folder})
  get_filename_component(link ${root}/${folder} ABSOLUTE)
  if(NOT EXISTS ${link})
    get_filename_component(parent ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${link} SYMBOLIC)
  endif()
  set(${out_var} ${root} PARENT_SCOPE)
endfunction()

# vx_folder_library(<target> [EXPOSES <targets>...] [USES <targets>...]
#                   [PROGRAM_SOURCES <files>...])
# EXPOSES: the libraries the folder's headers include, passed on to its
# users; USES: those only its sources include. Sources: the folder's *.cc
# except unit tests (*_test.cc), main.cc and the PROGRAM_SOURCES, which the
# folder's program compiles itself. The unit tests beside them join the
# one unit-test binary.
function(vx_folder_library target)
  cmake_parse_arguments(ARG "" "" "EXPOSES;USES;PROGRAM_SOURCES" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER sources EXCLUDE REGEX "(_test|/main)\\.cc$")
  list(TRANSFORM ARG_PROGRAM_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(ARG_PROGRAM_SOURCES)
    list(REMOVE_ITEM sources ${ARG_PROGRAM_SOURCES})
  endif()
  vx_include_root(${folder} root)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${root})
    target_link_libraries(${target} PUBLIC ${ARG_EXPOSES} PRIVATE ${ARG_USES})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${root})
    target_link_libraries(${target} INTERFACE ${ARG_EXPOSES} ${ARG_USES})
  endif()
  if(BUILD_TESTING)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
    if(tests)
      target_sources(unit_tests PRIVATE ${tests})
    endif()
    target_link_libraries(unit_tests PRIVATE ${target})
  endif()
endfunction()
