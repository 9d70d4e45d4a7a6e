// Where the report goes when it can't be told whether a standard stream is
// the target: never into that stream, which may carry the image.

#include <optional>
#include <string>
#include <vector>

#include "failed_system_call.h"
#include "imgseal_runner.h"

namespace {

using namespace imgseal_test;

class Messages : public EndToEnd {};

// `imgseal nine.bin 258 /dev/stdout | cat > out.bin`, with each query of
// standard output's status, and of the status of the name /dev/stdout,
// failing in turn: the pipe carries the image alone; the report is on
// standard error, or nowhere.
TEST_F(Messages, StreamWhoseIdentityCantBeToldGetsNoMessage)
{
    if (const std::string missing = why_no_fault_injection(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    write_file(dir / "nine.bin", "123456789");
    const std::string arguments = "nine.bin 258 /dev/stdout 2> err.txt | cat > out.bin";
    const std::vector<std::string> calls = traced_calls(dir, arguments);
    const auto is_identity_query = [](const std::string& c) {
        const std::size_t paren = c.find('(');
        return c.find("stat") < paren && (c.compare(paren + 1, 3, "1, ") == 0 ||
                                          c.find("\"/dev/stdout\"") != std::string::npos);
    };
    std::vector<chosen_call> identity_queries;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (is_identity_query(calls[i])) {
            identity_queries.push_back(*find_call(calls, is_identity_query, i));
        }
    }
    ASSERT_GE(identity_queries.size(), 2U);
    for (const chosen_call& query : identity_queries) {
        SCOPED_TRACE(query.name + " #" + std::to_string(query.occurrence));
        (void)run_with_failing_call(dir, query, "EIO", arguments);
        EXPECT_EQ(read_file(dir / "out.bin"), image_of("123456789"));
        const std::optional<std::string> report = read_file(dir / "err.txt");
        EXPECT_TRUE(report == "" || report == success_output(9, 0x6F91, "/dev/stdout"))
            << report.value_or("<missing>");
    }
}

}  // namespace
