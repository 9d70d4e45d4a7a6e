// How the tool reads its command line: the operand count, the build id's
// conversion, and --help and --version.

#include <string>
#include <vector>

#include "imgseal_runner.h"

namespace {

using namespace imgseal_test;

TEST_F(Operands, WrongCountPrintsUsageAndOpensNothing)
{
    write_file(dir / "payload.bin", "123456789");
    const std::vector<std::vector<std::string>> operand_lists = {
        {},
        {"payload.bin"},
        {"payload.bin", "258"},
        {"payload.bin", "258", "image.bin", "extra"},
    };
    for (const auto& operands : operand_lists) {
        SCOPED_TRACE(testing::Message() << operands.size() << " operands");
        const run_result result = run_imgseal(dir, operands);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, usage_line);
        EXPECT_FALSE(fs::exists(dir / "image.bin"));
    }
}

TEST_F(Operands, BuildIdIsClampedDecimalCutToSixteenBits)
{
    struct conversion {
        std::string operand;
        std::string header_start;
    };
    const conversion conversions[] = {
        {"258", bytes({0x02, 0x01})},
        {"+258", bytes({0x02, 0x01})},
        {"000000000000000000000258", bytes({0x02, 0x01})},
        {"-1", bytes({0xFF, 0xFF})},
        {"12abc", bytes({0x0C, 0x00})},
        {"   7", bytes({0x07, 0x00})},
        {" \t\n\v\f\r7", bytes({0x07, 0x00})},
        {"0x10", bytes({0x00, 0x00})},
        {"abc", bytes({0x00, 0x00})},
        {"", bytes({0x00, 0x00})},
        {"-", bytes({0x00, 0x00})},
        {"- 5", bytes({0x00, 0x00})},
        {"+-5", bytes({0x00, 0x00})},
        {"65537", bytes({0x01, 0x00})},
        {"-32768", bytes({0x00, 0x80})},
        {"-65535", bytes({0x01, 0x00})},
        {"2147483647", bytes({0xFF, 0xFF})},
        {"2147483648", bytes({0xFF, 0xFF})},
        // 2^32 + 1: a 64-bit conversion without the clamp would give 01 00.
        {"4294967297", bytes({0xFF, 0xFF})},
        {"99999999999999999999999999", bytes({0xFF, 0xFF})},
        {"-2147483648", bytes({0x00, 0x00})},
        {"-2147483649", bytes({0x00, 0x00})},
        {"-4294967295", bytes({0x00, 0x00})},
        {"-99999999999999999999999999", bytes({0x00, 0x00})},
    };
    write_file(dir / "payload.bin", "");
    for (const conversion& expected : conversions) {
        SCOPED_TRACE("build id operand \"" + expected.operand + "\"");
        const run_result result = run_imgseal(dir, {"payload.bin", expected.operand, "image.bin"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(dir / "image.bin"), expected.header_start + bytes({0xFF, 0xFF}));
    }
}

TEST_F(Operands, HelpAndVersionAnswerOnStandardOutputAsTheOneOperand)
{
    run_result result = run_imgseal(dir, {"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.substr(0, usage_line.size()), usage_line);
    EXPECT_NE(result.out.find("--version"), std::string::npos);

    result = run_imgseal(dir, {"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "imgseal " IMGSEAL_EXPECTED_VERSION "\r\n");

    // With other operands it is a payload's name, or one too few of them.
    write_file(dir / "nine.bin", "123456789");
    struct not_an_option {
        std::vector<std::string> operands;
        std::string out;
    };
    const not_an_option cases[] = {
        {{"--help", "258", "fw.img"}, open_failure_output("--help")},
        {{"--version", "x"}, usage_line},
    };
    for (const not_an_option& expected : cases) {
        SCOPED_TRACE(expected.operands.front());
        result = run_imgseal(dir, expected.operands);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, expected.out);
    }
}

}  // namespace
