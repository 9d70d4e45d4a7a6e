// What a failed run leaves: a target it never changed stays as it was, one
// it created or changed goes, under whichever name leads to it.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "failed_system_call.h"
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

// The status of a file the run has just made can't be read: the open gives
// up, and the file goes again rather than pass for an image that is up to
// date. Made by its own name, or behind a dangling symbolic link.
TEST_F(Cleanup, FileTheRunJustMadeGoesWhenTheOpenGivesUp)
{
    if (const std::string missing = why_no_fault_injection(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    write_file(dir / "nine.bin", "123456789");
    fs::create_symlink("made.img", dir / "link.img");
    for (const std::string target : {"new.img", "link.img"}) {
        SCOPED_TRACE(target);
        const std::string made = target == "new.img" ? "new.img" : "made.img";
        const std::string arguments = "nine.bin 258 " + target + " > out.txt 2> err.txt";
        const std::vector<std::string> calls = traced_calls(dir, arguments);
        fs::remove(dir / made);
        // The open that creates the file, then the first status query of
        // the descriptor it returned.
        const auto creating = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) {
            return c.rfind("open", 0) == 0 && c.find("\"" + target + "\"") != std::string::npos &&
                   c.find("O_CREAT") != std::string::npos && c.find(") = -1") == std::string::npos;
        });
        ASSERT_NE(creating, calls.end());
        const std::string fd = creating->substr(creating->rfind("= ") + 2);
        const std::optional<chosen_call> status_query = find_call(
            calls,
            [&](const std::string& c) {
                const std::size_t paren = c.find('(');
                return c.find("stat") < paren &&
                       c.compare(paren + 1, fd.size() + 2, fd + ", ") == 0;
            },
            static_cast<std::size_t>(creating - calls.begin()) + 1);
        ASSERT_TRUE(status_query.has_value());

        EXPECT_EQ(run_with_failing_call(dir, *status_query, "EIO", arguments), 1);
        EXPECT_EQ(read_file(dir / "out.txt"), "Unable to open file " + target + "\r\n");
        EXPECT_FALSE(fs::exists(dir / made));
    }
}

// From a working folder deeper than PATH_MAX, where no path of the target
// can be resolved as a whole: a failed run into a symbolic link removes the
// file behind it, made or changed by the run, and leaves the links (one of
// them through another).
TEST_F(Cleanup, FileBehindASymbolicLinkGoesFromADeepWorkingFolder)
{
    if (!tool_emulator().empty()) {
        GTEST_SKIP() << "the script runs the tool itself";
    }
    const std::string script =
        "cd '" + dir.string() + "' && tool='" + tool_binary().string() + "' && " + R"(
top=$PWD
mkdir deep && cd deep || exit 90
level=$(printf 'd%.0s' $(seq 250))
for i in $(seq 20); do mkdir "$level" && cd -P "$level" || exit 91; done
head -c 1048576 /dev/zero > payload.bin
mkdir images
ln -s images/made.img made.lnk
printf 'previous image' > images/old.img
ln -s ../images/old.img images/up && ln -s images/up old.lnk
for target in made.lnk old.lnk; do
    (ulimit -f 8; exec "$tool" payload.bin 258 "$target" >> "$top/out.txt")
    echo $? >> "$top/status.txt"
done
ls . images > "$top/left.txt"
cd "$top" && rm -rf deep
)";
    ASSERT_EQ(shell_status(script), 0);
    EXPECT_EQ(read_file(dir / "status.txt"), "1\n1\n");
    EXPECT_EQ(read_file(dir / "out.txt"), write_failure(1 << 20U, "made.lnk", "File too large") +
                                              write_failure(1 << 20U, "old.lnk", "File too large"));
    EXPECT_EQ(read_file(dir / "left.txt"),
              std::string(".:\nimages\nmade.lnk\nold.lnk\npayload.bin\n\nimages:\nup\n"));
}

}  // namespace
