# kn_add_gtest(<target> LABEL unit|db|e2e SOURCES ... [LIBS ...] [TIMEOUT s] [SERIAL])
# One GoogleTest program; each test case becomes its own CTest test carrying the label.
include(GoogleTest)
option(KN_TEST_DEBUG_INFO "Keep debug sections in the linked test programs" OFF)
function(kn_add_gtest target)
  cmake_parse_arguments(A "SERIAL" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Test programs are linked without their debug sections unless asked: with them, the test
  # programs alone take about 18 GB of disk; without, about 2 GB. Symbols stay, so a crash's
  # backtrace still names its functions.
  if(NOT KN_TEST_DEBUG_INFO)
    target_link_options(${target} PRIVATE -Wl,--strip-debug)
  endif()
  # SERIAL: tests that hold the machine's timing to account run with nothing beside them.
  set(_serial "")
  if(A_SERIAL)
    set(_serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${_serial}
                       DISCOVERY_TIMEOUT 60 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
