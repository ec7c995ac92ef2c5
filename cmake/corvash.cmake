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
      target_compile_definitions(${target}_tests PRIVATE
        CORVASH_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "SDL_AUDIODRIVER=dummy")
    endif()
  endif()
endfunction()

find_package(PkgConfig REQUIRED)
