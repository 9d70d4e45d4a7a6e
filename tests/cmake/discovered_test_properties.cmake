# Read by ctest after the tests gtest_discover_tests found (tests/CMakeLists.txt
# includes it with imgseal_test_environment set), where their names are known.

# The suites whose runs fill the temporary folder with hundreds of MiB each
# (signals mid-seal, payloads rewritten or appended to while a seal reads
# them), so under ctest -j their tests take turns, and a small tmpfs holds
# them. A lock belongs to a suite, so a test added to one takes its turn too.
set(imgseal_suites_filling_temporary_space Signals Concurrency)
foreach(test IN LISTS end_to_end_tests_TESTS)
  string(REGEX REPLACE "\\..*" "" suite "${test}")
  # ctest reads this under no cmake_minimum_required, so without IN_LIST.
  list(FIND imgseal_suites_filling_temporary_space "${suite}" at)
  if(at GREATER -1)
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK imgseal_temporary_space)
  endif()
endforeach()

# Set here, as gtest_discover_tests would split a list of variables.
if(imgseal_test_environment)
  set_tests_properties(${unit_tests_TESTS} ${end_to_end_tests_TESTS}
                       PROPERTIES ENVIRONMENT "${imgseal_test_environment}")
endif()
