# Read by ctest after the tests gtest_discover_tests found (tests/CMakeLists.txt
# includes it with imgseal_test_environment set), where their names are known.

# These fill the temporary folder with hundreds of MiB each, so under
# ctest -j they take turns, and a small tmpfs holds them.
set_tests_properties(
  EndToEnd.TerminationSignalMidSealRemovesTheImageAndEndsTheRunByThatSignal
  EndToEnd.SignalsTheCallerIgnoresOrBlocksLeaveTheSealWhole
  EndToEnd.PayloadRewrittenDuringTheRunNeverYieldsAMismatchedImage
  PROPERTIES RESOURCE_LOCK imgseal_temporary_space)

# Set here, as gtest_discover_tests would split a list of variables.
if(imgseal_test_environment)
  set_tests_properties(${unit_tests_TESTS} ${end_to_end_tests_TESTS}
                       PROPERTIES ENVIRONMENT "${imgseal_test_environment}")
endif()
