# Helpers shared by every folder.

# The test programs' own code, test sources and test main, is built
# without optimisation: at -O1 under the sanitizers GoogleTest's macros
# cost three times as long to compile, and what the tests hold is the
# product libraries, which keep the build's own level.  The sanitizers
# stay on in both.  GoogleTest and the standard headers most tests include
# are compiled once into a precompiled header of quor_test_main that every
# test program reuses; GCC takes it only with the same code-generation
# options, so the host is built position-independent for an executable
# like the programs that reuse it.  The -D values each program has of its
# own appear in none of these headers, which GCC requires of them.
set(QUOR_TEST_HEADERS <gtest/gtest.h> <algorithm> <atomic> <chrono> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <sstream> <string> <thread> <vector>)

function(quor_test_code target)
  # Without the value ranges of the optimiser GCC takes every int printed
  # into a small buffer at its widest, and warns of truncations that cannot
  # happen (a segment number in "%02X"); the product code keeps the warning.
  target_compile_options(${target} PRIVATE -O0 -Wno-format-truncation)
  if(target STREQUAL "quor_test_main")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE -fPIE)
    target_precompile_headers(${target} PRIVATE ${QUOR_TEST_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM quor_test_main)
  endif()
endfunction()

if(QUOR_TESTS)
  quor_test_code(quor_test_main)
  add_library(quor_replay_corpus OBJECT ${PROJECT_SOURCE_DIR}/core/fuzz/replay_corpus.cpp)
endif()

# quor_test(NAME SOURCES ... LIBS ...): one GoogleTest program under CTest.
# Tests run with the source tree's tests/data beside them reachable through
# QUOR_TEST_DATA and a private temporary QUOR_HOME made by the test itself.
# A program whose run skipped a test and failed none ends with the skip code
# of testing/peers.h, and CTest lists it as skipped, not passed.
function(quor_test name)
  if(NOT QUOR_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  quor_test_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} quor_testing quor_test_main GTest::gtest Threads::Threads)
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
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# quor_fuzzer(NAME SOURCES ... LIBS ...): a fuzz target, in two forms.
# With -DQUOR_FUZZ=ON (clang) it is a libFuzzer program in fuzz/; the whole
# build carries the fuzzer's coverage hooks and the sanitizers then.  With
# the tests it is also a CTest case, NAME_corpus: the same source linked
# with core/fuzz/replay_corpus.cpp and fed every file of its corpus,
# core/fuzz/corpus/NAME/, so that an input a fuzzer once found stays tested.
# The replaying main() is compiled once, quor_replay_corpus, for all.
function(quor_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(QUOR_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  endif()
  if(QUOR_TESTS)
    set(corpus ${PROJECT_SOURCE_DIR}/core/fuzz/corpus/${name})
    add_executable(${name}_corpus ${F_SOURCES})
    target_link_libraries(${name}_corpus PRIVATE ${F_LIBS} quor_replay_corpus)
    target_include_directories(${name}_corpus SYSTEM PRIVATE ${QUOR_FUZZER_HEADERS})
    set_target_properties(${name}_corpus PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
    add_test(NAME ${name}_corpus COMMAND ${name}_corpus ${corpus})
    set_tests_properties(${name}_corpus PROPERTIES TIMEOUT 300
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")
  endif()
endfunction()

# quor_library(NAME [SHARED] LIBS ...): a library of every .cpp in this
# folder (main.cpp excepted), plus one test program per tests/*_test.cpp
# linking it.  A test file may list extra libraries in a first-line comment
# of the form  // test-libs: a b c
# Static unless SHARED: the layers whose state a loaded library (the SMPP
# library, say) must share with the program that loads it are shared
# objects, so that there is one copy of each in the process.
function(quor_library name)
  cmake_parse_arguments(L "SHARED" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set(kind STATIC)
  if(L_SHARED)
    set(kind SHARED)
  endif()
  if(sources)
    add_library(${name} ${kind} ${sources})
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

# quor_write_link_closures(FILE): writes to FILE, for each library and
# program of this project, one line per library of ours it links, directly
# or through the libraries it links: "target<TAB>folder/<TAB>linked<TAB>
# folder/", folders relative to the source root (system and imported
# libraries are not ours and are left out).  Tests, and the libraries only
# tests load, are left out too: a test may link what it tests against.
# Run once every target exists: core/ defers it to the end of the top
# directory.  The test core_link_boundary holds the lines to the layer
# rules of cmake/check_layers.py.
function(quor_write_link_closures file)
  set(pending ${PROJECT_SOURCE_DIR})
  set(targets "")
  while(pending)
    list(POP_FRONT pending dir)
    get_property(here DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(below DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND targets ${here})
    list(APPEND pending ${below})
  endwhile()
  set(report "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    if(NOT type MATCHES "LIBRARY$|^EXECUTABLE$" OR "${dir}/" MATCHES "/tests/")
      continue()
    endif()
    if(type STREQUAL "EXECUTABLE")
      get_target_property(out ${t} RUNTIME_OUTPUT_DIRECTORY)
    else()
      get_target_property(out ${t} LIBRARY_OUTPUT_DIRECTORY)
    endif()
    if(out AND NOT out STREQUAL "${PROJECT_BINARY_DIR}/bin")
      continue()
    endif()
    file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${dir})
    # The closure of what the target links, as far as it is our targets.
    set(seen "")
    set(queue ${t})
    while(queue)
      list(POP_FRONT queue lib)
      foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(links ${lib} ${property})
        if(NOT links)
          continue()
        endif()
        foreach(link ${links})
          string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
          string(REGEX REPLACE "^\\$<LINK_LIBRARY:[A-Z_]+,(.*)>$" "\\1" link "${link}")
          if(NOT TARGET ${link} OR link IN_LIST seen)
            continue()
          endif()
          get_target_property(imported ${link} IMPORTED)
          if(imported)
            continue()
          endif()
          list(APPEND seen ${link})
          list(APPEND queue ${link})
          get_target_property(linkDir ${link} SOURCE_DIR)
          file(RELATIVE_PATH linkWhere ${PROJECT_SOURCE_DIR} ${linkDir})
          string(APPEND report "${t}\t${where}/\t${link}\t${linkWhere}/\n")
        endforeach()
      endforeach()
    endwhile()
  endforeach()
  file(WRITE ${file} "${report}")
endfunction()
