# Read by ctest after the tests gtest_discover_tests found (tests/CMakeLists.txt
# includes it with imgseal_test_environment and imgseal_suites_under_strace
# set), where their names are known.

# The suites whose runs fill the temporary folder with hundreds of MiB each
# (signals mid-seal, payloads rewritten or appended to while a seal reads
# them), so under ctest -j their tests take turns, and a small tmpfs holds
# them. A lock belongs to a suite, so a test added to one takes its turn too.
set(imgseal_suites_filling_temporary_space Signals Concurrency)

# What a test needs, as its labels, so that `ctest -LE root` runs everything
# an ordinary user can. They come from the test's name, never a list of
# tests (tests/harness/test_needs.h, whose helpers fail a test that needs
# root or strace and is not named so):
#   root    the name ends in AsRoot or AsRootUnderStrace: only root can run
#           it, and others skip it: it mounts a file system, sets a sysctl,
#           hides /dev in a mount namespace or runs the tool as another user;
#   strace  the name ends in UnderStrace, or its suite is one of
#           imgseal_suites_under_strace (tests/CMakeLists.txt): it fails the
#           tool's system calls under strace, and skips without it or under
#           IMGSEAL_EMULATOR;
#   cross   the cross test presets (CMakePresets.json) run it against a
#           cross-built tool, under its emulator or natively (i686): the
#           end-to-end suite.
foreach(test IN LISTS end_to_end_tests_TESTS system_call_failure_tests_TESTS)
  # Suite.Name, or Prefix/Suite.Name/Parameter  # GetParam() = ... for a
  # parameterised one.
  string(REGEX MATCH "^([^ ./]*/)?([^ ./]*)\\.([^ /]*)" ignored "${test}")
  set(suite "${CMAKE_MATCH_2}")
  set(name "${CMAKE_MATCH_3}")
  set(labels "")
  if(name MATCHES "AsRoot(UnderStrace)?$")
    list(APPEND labels root)
  endif()
  # ctest reads this under no cmake_minimum_required, so without IN_LIST.
  list(FIND imgseal_suites_under_strace "${suite}" at)
  if(name MATCHES "UnderStrace$" OR at GREATER -1)
    list(APPEND labels strace)
  endif()
  list(FIND end_to_end_tests_TESTS "${test}" at)
  if(at GREATER -1)
    list(APPEND labels cross)
  endif()
  if(labels)
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
  endif()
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
