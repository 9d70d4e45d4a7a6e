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

# What a test needs, as its labels, so that `ctest -LE root` runs everything
# an ordinary user can:
#   root    only root can run it, and others skip it: it mounts a file
#           system, sets a sysctl or hides /dev in a mount namespace;
#   strace  it fails the tool's system calls under strace, and skips without
#           it or under IMGSEAL_EMULATOR;
#   cross   the cross test presets (CMakePresets.json) run it against a
#           cross-built tool, under its emulator or natively (i686): the
#           end-to-end suite.
# Where the end-to-end tests are built, a name listed here that none of them
# has stops ctest, so a renamed test can't lose its label unseen.
set(imgseal_tests_needing_root
    Cleanup.NewTargetOnAFullExt4FileSystemFailsBeforeAnyByteIsWritten  # a loop mount
    Cleanup.EarlyFailureKeepsAnEmptyTargetsTimeStampOnExt4             # a loop mount
    Cleanup.ImageBindMountedIntoPlaceIsLeftOutOfDate                   # a bind mount
    Reseal.NearlyFullCopyOnWriteDiskTakesANewImageOverTheOld           # a loop mount
    Streams.BlockDeviceTargetIsSyncedBeforeSuccess                      # a tmpfs mount, loop devices
    Streams.StandardStreamsThatCantBePutInPlaceStopTheRunFirst          # unshare -m, a mount
    Refusals.TargetPlantedInAStickyFolderByAnotherUserIsRefusedToRoot   # sysctls, chown
    Signals.HeldSignalEndsTheRunWhileTheReportWaitsOnAnotherUsersPipe)  # runs the tool as nobody
set(imgseal_tests_needing_strace
    Cleanup.FileTheRunJustMadeGoesWhenTheOpenGivesUp
    Cleanup.EarlyFailureKeepsAnEmptyTargetsTimeStampOnExt4
    Messages.StreamWhoseIdentityCantBeToldGetsNoMessage
    Streams.ReportNoStreamCanSafelyTakeFailsTheRunUnreported
    Signals.HeldSignalEndsTheRunWhileTheReportWaitsWhereTheSystemOffersLess
    ${system_call_failure_tests_TESTS})
set(discovered ${unit_tests_TESTS} ${end_to_end_tests_TESTS} ${system_call_failure_tests_TESTS})
if(end_to_end_tests_TESTS)
  foreach(test IN LISTS imgseal_tests_needing_root imgseal_tests_needing_strace)
    list(FIND discovered "${test}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "tests/cmake/discovered_test_properties.cmake labels ${test}, which is no test")
    endif()
  endforeach()
endif()
foreach(test IN LISTS discovered)
  set(labels "")
  list(FIND imgseal_tests_needing_root "${test}" at)
  if(at GREATER -1)
    list(APPEND labels root)
  endif()
  list(FIND imgseal_tests_needing_strace "${test}" at)
  if(at GREATER -1)
    list(APPEND labels strace)
  endif()
  list(FIND end_to_end_tests_TESTS "${test}" at)
  if(at GREATER -1)
    list(APPEND labels cross)
  endif()
  if(labels)
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
  endif()
endforeach()

# Set here, as gtest_discover_tests would split a list of variables.
if(imgseal_test_environment)
  set_tests_properties(${unit_tests_TESTS} ${end_to_end_tests_TESTS}
                       PROPERTIES ENVIRONMENT "${imgseal_test_environment}")
endif()
