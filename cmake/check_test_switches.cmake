# The test product_headers_without_test_switches: fails when a product header
# (a .h outside tests/, testing/, fuzz/ and bench/, not named *_testing.h)
# declares a ...ForTests function.  Such switches live in the *_testing.h
# beside the product header, which only tests, benches and fuzz targets
# include.  SOURCE is the source tree; folders holding a CMakeCache.txt are
# build folders and are skipped.
if(NOT IS_DIRECTORY "${SOURCE}")
  message(FATAL_ERROR "SOURCE must name the source tree")
endif()
file(GLOB tops LIST_DIRECTORIES true "${SOURCE}/*")
set(headers "")
foreach(top ${tops})
  get_filename_component(name "${top}" NAME)
  if(NOT IS_DIRECTORY "${top}" OR EXISTS "${top}/CMakeCache.txt" OR name MATCHES "^\\."
     OR name STREQUAL "testing" OR name STREQUAL "bench")
    continue()
  endif()
  file(GLOB_RECURSE found "${top}/*.h")
  list(APPEND headers ${found})
endforeach()
list(FILTER headers EXCLUDE REGEX "/(tests|testing|fuzz|bench)/")
list(FILTER headers EXCLUDE REGEX "_testing\\.h$")

set(offenders "")
foreach(header ${headers})
  file(READ "${header}" text)
  if(NOT text MATCHES "ForTests")
    continue()
  endif()
  # Comments may name a switch; only declarations count.
  string(REGEX REPLACE "//[^\n]*" "" code "${text}")
  string(REGEX MATCHALL "[A-Za-z0-9_]*ForTests[ \t\n]*\\(" calls "${code}")
  file(RELATIVE_PATH shown "${SOURCE}" "${header}")
  foreach(call ${calls})
    string(REGEX REPLACE "[ \t\n]*\\($" "" function "${call}")
    string(APPEND offenders "  ${shown}: ${function}\n")
  endforeach()
endforeach()
if(NOT offenders STREQUAL "")
  message(FATAL_ERROR "Test switches belong in a *_testing.h beside the product header, "
                      "not in it:\n${offenders}")
endif()
list(LENGTH headers count)
message(STATUS "${count} product headers declare no ...ForTests function")
