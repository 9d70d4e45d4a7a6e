/*
 * Checks the running test's gtest name against a need for root or strace, and turns a missing mark
 * into a test failure. Names are first stripped of what parameterised instantiation adds, so the
 * check sees them as written in the source. why_not_root checks the name before the user id, so a
 * misnamed test fails as root too.
 */
#include "test_needs.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace imgseal_test {

namespace {

// The suite as written in TEST_P, without INSTANTIATE_TEST_SUITE_P's
// prefix: SystemCallFailures of Seals/SystemCallFailures.
std::string_view suite_of(const testing::TestInfo& test)
{
    const std::string_view suite = test.test_suite_name();
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    return suite.substr(suite.rfind('/') + 1);
}

// The test as written, without a parameter's suffix:
// EachCallFailedInTurnKeepsThePromises of .../NewFile.
std::string_view name_of(const testing::TestInfo& test)
{
    const std::string_view name = test.name();
    return name.substr(0, name.find('/'));
}

bool suite_runs_under_strace(std::string_view suite)
{
    std::string_view suites = IMGSEAL_SUITES_UNDER_STRACE;
    while (!suites.empty()) {
        const std::size_t end = suites.find(' ');
        if (suites.substr(0, end) == suite) {
            return true;
        }
        // The last word has no space after it: npos + 1 would wrap to 0, remove nothing and loop
        // forever.
        suites.remove_prefix(end == std::string_view::npos ? suites.size() : end + 1);
    }
    return false;
}

}  // namespace

bool named_as_needing(test_need need)
{
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) {
        return true;  // outside a test, there is no name to hold to it
    }
    const std::string_view name = name_of(*test);
    // AsRootUnderStrace also ends in UnderStrace, so such a name passes for either need.
    const bool named =
        need == test_need::root
            ? name.ends_with("AsRoot") || name.ends_with("AsRootUnderStrace")
            : name.ends_with("UnderStrace") || suite_runs_under_strace(suite_of(*test));
    if (!named) {
        ADD_FAILURE() << test->test_suite_name() << "." << test->name()
                      << (need == test_need::root
                              ? " needs root, so its name must end in AsRoot (or "
                                "AsRootUnderStrace) for ctest's label root"
                              : " runs the tool under strace, so its name must end in UnderStrace "
                                "(or its suite be one of IMGSEAL_SUITES_UNDER_STRACE) for "
                                "ctest's label strace");
    }
    return named;
}

std::string why_not_root(std::string_view for_what)
{
    const std::string needed = "needs root " + std::string(for_what);
    if (!named_as_needing(test_need::root)) {
        return needed + ", and a name that says so";
    }
    return geteuid() == 0 ? "" : needed;
}

}  // namespace imgseal_test
