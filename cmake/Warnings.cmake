# The compiler's warnings. -Wall -Wextra and the strict set below for all
# code of the project, with VX_WARNINGS_AS_ERRORS (the test command sets
# it) turning all of them into errors. Headers of other projects come in as
# system headers and are not judged.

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

add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${VX_STRICT_WARNINGS}>")
