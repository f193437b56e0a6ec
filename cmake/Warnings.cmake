# The compiler's warnings. -Wall -Wextra for all code of the project; the
# strict set below for every folder but those still pending, with
# VX_WARNINGS_AS_ERRORS (the test command sets it) turning all of them into
# errors. Headers of other projects come in as system headers and are not
# judged.

add_compile_options(-Wall -Wextra)
if(VX_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()

# Hidden variables (-Wshadow), silent changes of value or sign between
# integer and floating types (-Wconversion, -Wsign-conversion), casts that
# may mean any of the C++ casts (-Wold-style-cast), and anything outside
# ISO C++ (-Wpedantic).
set(VX_STRICT_WARNINGS
    -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Wpedantic)

# Folders whose code is not yet clean of the strict set: their libraries,
# programs and unit tests are built with -Wall -Wextra only. Taking a
# folder off this list is all it needs to join.
set(VX_STRICT_WARNINGS_PENDING)

# vx_strict_warnings(<target>)
function(vx_strict_warnings target)
  target_compile_options(${target} PRIVATE ${VX_STRICT_WARNINGS})
endfunction()

# vx_apply_strict_warnings()
# Called once every folder is added: gives the strict set to each library
# and program of the project's folders but the pending ones, and to the
# unit tests of those folders (the one unit-test binary holds the tests of
# every folder, so they get it file by file).
function(vx_apply_strict_warnings)
  get_property(folders DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(directory IN LISTS folders)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${directory})
    if(folder IN_LIST VX_STRICT_WARNINGS_PENDING)
      continue()
    endif()
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        vx_strict_warnings(${target})
      endif()
    endforeach()
  endforeach()

  if(TARGET unit_tests)
    get_target_property(sources unit_tests SOURCES)
    set(tests "")
    foreach(source IN LISTS sources)
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
      string(REGEX REPLACE "/.*" "" folder ${relative})
      if(NOT folder IN_LIST VX_STRICT_WARNINGS_PENDING)
        list(APPEND tests ${source})
      endif()
    endforeach()
    set_property(SOURCE ${tests} TARGET_DIRECTORY unit_tests
      APPEND PROPERTY COMPILE_OPTIONS ${VX_STRICT_WARNINGS})
  endif()
endfunction()
