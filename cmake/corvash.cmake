# corvash_unity(<target>)
# With CORVASH_UNITY a library's sources are compiled eight to a unit: most of
# a library file's compile time goes to the headers it shares with its
# neighbours (the record codecs above all), which a batch reads once. Two
# files of one batch share a translation unit, so two file-local names
# (anonymous namespace or static) that are the same in both clash: give one
# of them a name of what it is, or a helper both need a home in the library's
# own header; a file that must stand alone takes the source property
# SKIP_UNITY_BUILD_INCLUSION. Tests are compiled file by file, where
# file-local helpers of the same name are common.
function(corvash_unity target)
  if(NOT CORVASH_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # A class with a member of a file-local type reads as a header's to GCC
  # once its file is included into the batch.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# corvash_precompile(<target>)
# With CORVASH_PCH a test binary's files share one precompiled header of the
# outside headers nearly all of them include: the standard library, {fmt},
# nlohmann/json, GoogleTest and GoogleMock. Only outside headers, so a change
# to our own never invalidates it. Every file still includes what it uses;
# the sanitize and release builds, which precompile nothing, check that.
function(corvash_precompile target)
  if(NOT CORVASH_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring>
    <deque> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
    <ranges> <set> <span> <sstream> <string> <string_view> <thread> <unordered_map> <utility>
    <variant> <vector> <fmt/format.h> <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# corvash_test_paths(<target> <NAME> <path> [<NAME> <path>...])
# The paths of this checkout and build that a test binary's files use (test
# data, fixtures, programs to start) as macros of a header of the binary's
# own, "test_paths.hpp", which only the files that use them include. On the
# command line they would differ from clone to clone and cost every file of
# the binary its ccache entry in a fresh clone (with a precompiled header
# ccache hashes the macros as well).
function(corvash_test_paths target)
  set(lines)
  while(ARGN)
    list(POP_FRONT ARGN name value)
    list(APPEND lines "#define ${name} \"${value}\"")
  endwhile()
  set_property(TARGET ${target} APPEND PROPERTY CORVASH_TEST_PATHS ${lines})
  get_property(dir TARGET ${target} PROPERTY CORVASH_TEST_PATHS_DIR)
  if(NOT dir)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths)
    file(GENERATE OUTPUT ${dir}/test_paths.hpp
         CONTENT "#pragma once\n$<JOIN:$<TARGET_GENEX_EVAL:${target},$<TARGET_PROPERTY:${target},CORVASH_TEST_PATHS>>,\n>\n")
    target_include_directories(${target} PRIVATE ${dir})
    set_property(TARGET ${target} PROPERTY CORVASH_TEST_PATHS_DIR ${dir})
  endif()
endfunction()

# corvash_library(<target> DEPS <libs...>)
# A library folder holds include/<module>/, src/ and tests/. Sources are picked
# up by glob so that adding a module file needs no edit here; the
# ThreadSanitizer build leaves out the tests of single_threaded_tests.txt.
function(corvash_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                             PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  corvash_unity(${target})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  if(CORVASH_TESTS)
    file(GLOB_RECURSE test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(CORVASH_TSAN)
      # Pure tables run once, in the normal build.
      set(single ${PROJECT_SOURCE_DIR}/cmake/single_threaded_tests.txt)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${single})
      file(STRINGS ${single} single_files REGEX "^[^#]")
      list(TRANSFORM single_files PREPEND ${PROJECT_SOURCE_DIR}/)
      list(REMOVE_ITEM test_srcs ${single_files})
    endif()
    if(test_srcs)
      add_executable(${target}_tests ${test_srcs})
      target_include_directories(${target}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                 ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      corvash_precompile(${target}_tests)
      corvash_test_paths(${target}_tests CORVASH_TEST_DATA ${CMAKE_CURRENT_SOURCE_DIR}/tests/data)
      gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "SDL_AUDIODRIVER=dummy")
    endif()
  endif()
endfunction()

find_package(PkgConfig REQUIRED)
