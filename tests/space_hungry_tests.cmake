# Read by ctest after the discovered tests (tests/CMakeLists.txt): these fill
# the temporary folder with hundreds of MiB each, so under ctest -j they take
# turns, and a small tmpfs holds them.
set_tests_properties(
  EndToEnd.TerminationSignalMidSealRemovesTheImageAndEndsTheRunByThatSignal
  EndToEnd.SignalsTheCallerIgnoresOrBlocksLeaveTheSealWhole
  EndToEnd.PayloadRewrittenDuringTheRunNeverYieldsAMismatchedImage
  PROPERTIES RESOURCE_LOCK imgseal_temporary_space)
