// What counts as the payload changing during a seal: only its bytes (its
// size, its modification time, a read past its end), never a change of its
// metadata alone.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "imgseal_runner.h"

namespace {

using namespace imgseal_test;

class PayloadChanges : public EndToEnd {};

constexpr std::uintmax_t payload_size = std::uintmax_t{512} << 20U;

// Each change is made while the seal is still reading the payload, once
// the image exists; the seal must still succeed with the whole image.
TEST_F(PayloadChanges, MetadataChangedDuringTheSealLeavesItWhole)
{
    struct metadata_change {
        const char* what;
        std::function<int(const fs::path&)> make;
    };
    const metadata_change changes[] = {
        {"chmod to the same mode", [](const fs::path& p) { return chmod(p.c_str(), 0644); }},
        {"a new hard link",
         [](const fs::path& p) { return link(p.c_str(), (p.string() + ".link").c_str()); }},
        {"a rename",
         [](const fs::path& p) { return rename(p.c_str(), (p.string() + ".moved").c_str()); }},
        {"an extended attribute",
         [](const fs::path& p) { return setxattr(p.c_str(), "user.built_by", "ci", 2, 0); }},
        {"touch -a",
         [](const fs::path& p) {
             const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
             return utimensat(AT_FDCWD, p.c_str(), times, 0);
         }},
    };
    for (const metadata_change& change : changes) {
        SCOPED_TRACE(change.what);
        fs::remove(dir / "payload.bin");
        fs::remove(dir / "image.bin");
        make_sparse_file(dir / "payload.bin", payload_size);
        ASSERT_EQ(chmod((dir / "payload.bin").c_str(), 0644), 0);
        int made = 0;
        int error = 0;
        const run_result result = run_imgseal(
            dir, {"payload.bin", "258", "image.bin"}, {.while_running = [&](pid_t tool) {
                wait_while_running(tool, [&] {
                    std::error_code missing;
                    return fs::exists(dir / "image.bin", missing);
                });
                made = change.make(dir / "payload.bin");
                error = errno;
                EXPECT_FALSE(tool_has_ended(tool)) << "the seal ended before the change";
            }});
        if (made != 0 && error == ENOTSUP) {
            continue;  // no user extended attributes on this file system
        }
        EXPECT_EQ(made, 0);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out.substr(0, result.out.find("\r\nWritten CRC 0x")),
                  "\r\nPayload length " + std::to_string(payload_size));
        std::error_code missing;
        EXPECT_EQ(fs::file_size(dir / "image.bin", missing), payload_size + 4);
        fs::remove(dir / "payload.bin.link");
        fs::remove(dir / "payload.bin.moved");
    }
}

}  // namespace
