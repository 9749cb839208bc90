# kn_add_gtest(<target> LABEL unit|db|e2e SOURCES ... [LIBS ...] [TIMEOUT s] [COST n] [SERIAL])
# One GoogleTest program; each test case becomes its own CTest test carrying the label.
# COST: how long its tests take, for ctest to start long ones first where it has no times of
# its own (tests/ctest-costs.txt gives those of the last full run); by default the label's.
include(GoogleTest)
option(KN_TEST_DEBUG_INFO "Keep debug sections in the linked test programs" OFF)
function(kn_add_gtest target)
  cmake_parse_arguments(A "SERIAL" "LABEL;TIMEOUT;COST" "SOURCES;LIBS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_COST)
    if(A_LABEL STREQUAL "e2e")
      set(A_COST 20)
    elseif(A_LABEL STREQUAL "db")
      set(A_COST 3)
    else()
      set(A_COST 0.1)
    endif()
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
  # Their own sources are compiled without it too: what the link strips need not be made, and
  # making it was a third of a test source's compile time.
  if(NOT KN_TEST_DEBUG_INFO)
    target_link_options(${target} PRIVATE -Wl,--strip-debug)
    target_compile_options(${target} PRIVATE -g0)
  endif()
  # SERIAL: tests that hold the machine's timing to account run with nothing beside them.
  set(_serial "")
  if(A_SERIAL)
    set(_serial RUN_SERIAL TRUE)
  endif()
  # NO_PRETTY_VALUES: a test on the engines is named as GoogleTest names it,
  # "Engines/Suite.Case/mysql". The pretty form appended "  # GetParam() = mysql" to that, and
  # ctest reads its kept test times back by the name up to the first space, so it lost the times
  # of every such test between runs and could not start the long ones first.
  gtest_discover_tests(${target} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} COST ${A_COST} ${_serial}
                       DISCOVERY_TIMEOUT 60 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       NO_PRETTY_VALUES)
endfunction()
