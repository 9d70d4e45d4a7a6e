// What a test needs is in its name, and ctest's labels come from that name
// (tests/cmake/discovered_test_properties.cmake), so no list of tests says
// it: a test that needs root ends in AsRoot, one that runs the tool under
// strace in UnderStrace, one that needs both in AsRootUnderStrace; a suite
// all of whose tests run under strace is named in IMGSEAL_SUITES_UNDER_STRACE
// (tests/CMakeLists.txt). The helpers that need root or strace check the
// running test's name, so a test that lacks the mark fails wherever it runs,
// root or not, rather than run or skip under the wrong label.
#pragma once

#include <string>
#include <string_view>

namespace imgseal_test {

enum class test_need { root, strace };

// Whether the running test's name says it needs `need`; if not, fails the
// test with a message that names the mark it lacks.
bool named_as_needing(test_need need);

// Why the test can't go on without root, which it needs `for_what` (such
// as "to bind-mount a file"), for the test to skip with; an empty string as
// root. A test not named for root fails, and gets the reason all the same.
std::string why_not_root(std::string_view for_what);

}  // namespace imgseal_test
