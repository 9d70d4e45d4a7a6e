// What a failed run leaves: a target it never changed stays as it was, one
// it created or changed goes, under whichever name leads to it.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "imgseal_runner.h"

namespace {

using namespace imgseal_test;

class Cleanup : public EndToEnd {};

std::string write_failure(std::size_t length, const std::string& target, const std::string& error)
{
    return "\r\nPayload length " + std::to_string(length) + "\r\nUnable to write file " + target +
           ": " + error + "\r\n";
}

// `ulimit -f 0`: the first write fails with nothing written, so the old
// image was never touched and stays; a file the run made goes.
TEST_F(Cleanup, FirstWriteThatWritesNothingKeepsTheOldImage)
{
    write_file(dir / "payload.bin", "123456789");
    for (const std::string& old : {std::string("old image"), std::string(70000, 'o')}) {
        SCOPED_TRACE(old.size());
        write_file(dir / "out", old);
        const run_result result =
            run_imgseal(dir, {"payload.bin", "258", "out"}, {.file_size_limit = 0});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, write_failure(9, "out", "File too large"));
        EXPECT_TRUE(read_file(dir / "out") == old);
    }
    const run_result result =
        run_imgseal(dir, {"payload.bin", "258", "new.img"}, {.file_size_limit = 0});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, write_failure(9, "new.img", "File too large"));
    EXPECT_FALSE(fs::exists(dir / "new.img"));
}

}  // namespace
