# Helpers shared by every folder.

# quor_test(NAME SOURCES ... LIBS ...): one GoogleTest program under CTest.
# Tests run with the source tree's tests/data beside them reachable through
# QUOR_TEST_DATA and a private temporary QUOR_HOME made by the test itself.
function(quor_test name)
  if(NOT QUOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} quor_testing GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    QUOR_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
    QUOR_BIN_DIR="${PROJECT_BINARY_DIR}/bin"
    QUOR_TEST_BIN_DIR="${PROJECT_BINARY_DIR}/tests"
    QUOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# quor_fuzzer(NAME SOURCES ... LIBS ...): a libFuzzer target, built only
# with -DQUOR_FUZZ=ON under clang.
function(quor_fuzzer name)
  if(NOT QUOR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
endfunction()

# quor_library(NAME LIBS ...): a static library of every .cpp in this
# folder (main.cpp excepted), plus one test program per tests/*_test.cpp
# linking it.  A test file may list extra libraries in a first-line comment
# of the form  // test-libs: a b c
function(quor_library name)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_LIBS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_LIBS} Threads::Threads)
  endif()
  quor_folder_tests(${name})
endfunction()

function(quor_folder_tests lib)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    file(STRINGS ${t} first LIMIT_COUNT 1)
    set(extra "")
    if(first MATCHES "^// test-libs:(.*)$")
      separate_arguments(extra UNIX_COMMAND "${CMAKE_MATCH_1}")
    endif()
    quor_test(${lib}_${base} SOURCES ${t} LIBS ${lib} ${extra})
  endforeach()
endfunction()
