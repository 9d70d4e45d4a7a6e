// Seals fenced in as build machines fence them in: a seccomp filter that
// refuses one system call, as a container runtime's or a service manager's
// does, with whatever errno it chooses. A call that only makes the seal
// faster or its report safer falls back, and the seal is exact; one the
// seal can't do without fails with its one line, the target as it was
// where no byte of the image reached it, and never a half image.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "imgseal_runner.h"
#include "test_needs.h"

namespace {

using namespace imgseal_test;

const fs::path fence = IMGSEAL_FENCE;

// Whether this build, the tool with it, runs under AddressSanitizer, whose
// runtime reads /proc for itself (the maps, the threads).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif
#else
constexpr bool sanitized_build = false;
#endif

// Where the image goes: a new file, over an old image longer or shorter
// than the new one, or into a pipe on standard output.
enum class into { new_file, longer_image, shorter_image, pipe };
constexpr into every_target[] = {into::new_file, into::longer_image, into::shorter_image,
                                 into::pipe};

const char* name_of(into target)
{
    switch (target) {
        case into::new_file:
            return "a new file";
        case into::longer_image:
            return "a longer old image";
        case into::shorter_image:
            return "a shorter old image";
        case into::pipe:
            return "a pipe";
    }
    return "";
}

enum class outcome {
    sealed,       // status 0, the image and the report
    kept,         // status 1 and the line, the target as it was, nothing down a pipe
    removed,      // status 1 and the line, no file left at the target's name
    kept_or_gone  // status 1 and the line, the old image kept or no file at all
};

enum class line { open_failure, read_failure, write_failure };

struct denied_call {
    const char* call;       // as fence deny takes it
    const char* condition;  // narrows it to the tool's own calls; "" for all
    const char* what;       // what the tool makes it for
    outcome on[4] = {};     // for each of every_target: sealed unless given
    line failure = line::write_failure;
};

// Calls that make the seal faster or its report safer.
const denied_call optional_calls[] = {
    {"pwritev2", "", "the report into a pipe without waiting"},
    {"fadvise64", "", "read-ahead advice"},
    {"fallocate", "", "the image's space reserved"},
    {"flock", "", "the locks"},
    {"fstatfs", "", "the file system's type"},
    {"fcntl", "1=1031", "F_SETPIPE_SZ"},
    {"fcntl", "1=1032", "F_GETPIPE_SZ"},
    {"lseek", "", "a stream's position"},
    {"utimensat", "", "time stamps put back"},
    {"poll", "", "which standard streams are closed"},
};

// Calls the seal can't do without. The loader's own reads and opens go
// through: only the target's open, the payload's chunks and the writes to
// a descriptor above 2 are refused.
const denied_call essential_calls[] = {
    {"openat",
     "2&3=1",
     "opening for writing",
     {outcome::kept, outcome::kept, outcome::kept, outcome::sealed},
     line::open_failure},
    {"pread64",
     "2>=65536",
     "the payload's chunks",
     {outcome::removed, outcome::kept_or_gone, outcome::kept_or_gone, outcome::kept},
     line::read_failure},
    {"writev",
     "0>=3",
     "the image's bytes",
     {outcome::removed, outcome::kept, outcome::kept, outcome::kept},
     line::write_failure},
    {"pwrite64",
     "",
     "the header, last",
     {outcome::removed, outcome::removed, outcome::removed, outcome::sealed},
     line::write_failure},
    {"ftruncate",
     "",
     "the old image's tail cut off",
     {outcome::sealed, outcome::kept, outcome::sealed, outcome::sealed},
     line::write_failure},
};

// Why no system call can be denied here, or an empty string.
std::string why_no_seccomp()
{
    if (!tool_emulator().empty()) {
        return "a seccomp filter would fence the emulator in, not the tool";
    }
    if (!shell_succeeds(shell_word(fence.string()) + " deny fadvise64 1 -- " +
                        shell_word(tool_binary().string()) + " --version")) {
        return "no seccomp filter for the tool can be set here (one built for another "
               "machine?)";
    }
    return "";
}

// An old image's time stamp, well in the past, so that any change shows.
const fs::file_time_type long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);

// Each call of `calls`, refused with each errno, for each target.
void check_refusals(const fs::path& dir, std::span<const denied_call> calls)
{
    const std::string payload = random_bytes(3 * mib + 17, 91);
    write_file(dir / "payload.bin", payload);
    const std::string longer = random_bytes(5 * mib, 92);
    const std::string shorter = random_bytes(mib, 93);
    for (const denied_call& denied : calls) {
        for (const int error : {ENOSYS, EPERM}) {
            for (std::size_t place = 0; place < std::size(every_target); ++place) {
                const into target = every_target[place];
                const outcome expected = denied.on[place];
                SCOPED_TRACE(std::string(denied.call) + " " + denied.condition + " (" +
                             denied.what + ") refused with " + std::strerror(error) + ", into " +
                             name_of(target));
                fs::remove(dir / "fw.img");
                std::string old;
                if (target == into::longer_image || target == into::shorter_image) {
                    old = target == into::longer_image ? longer : shorter;
                    write_file(dir / "fw.img", old);
                    fs::last_write_time(dir / "fw.img", long_ago);
                }
                std::vector<std::string> fenced = {fence.string(), "deny", denied.call,
                                                   std::to_string(error)};
                if (*denied.condition != '\0') {
                    fenced.emplace_back(denied.condition);
                }
                fenced.emplace_back("--");
                const std::string name = target == into::pipe ? "/dev/stdout" : "fw.img";
                const run_result result =
                    run_imgseal(dir, {"payload.bin", "258", name},
                                {.messages_on_stderr = target == into::pipe, .traced_by = fenced});
                const std::string& messages = target == into::pipe ? result.err : result.out;
                const std::string reason = std::strerror(error);

                if (expected == outcome::sealed) {
                    EXPECT_EQ(result.status, 0);
                    EXPECT_EQ(messages, success_output(payload.size(), crc_of(payload), name));
                    const std::string image =
                        target == into::pipe ? result.out : read_file(dir / "fw.img").value_or("");
                    EXPECT_TRUE(image == image_of(payload)) << image.size() << " bytes";
                    continue;
                }
                EXPECT_EQ(result.status, 1);
                switch (denied.failure) {
                    case line::open_failure:
                        EXPECT_EQ(messages, open_failure_output(name));
                        break;
                    case line::read_failure:
                        EXPECT_EQ(messages,
                                  read_failure_output(payload.size(), "payload.bin", reason));
                        break;
                    case line::write_failure:
                        EXPECT_EQ(messages, write_failure_output(payload.size(), name, reason));
                        break;
                }
                if (target == into::pipe) {
                    EXPECT_EQ(result.out, "") << "down the pipe";
                    continue;
                }
                const std::optional<std::string> left = read_file(dir / "fw.img");
                const bool as_it_was =
                    old.empty() ? !left
                                : left == old && fs::last_write_time(dir / "fw.img") == long_ago;
                switch (expected) {
                    case outcome::kept:
                        EXPECT_TRUE(as_it_was)
                            << file_or_missing(dir / "fw.img").size() << " bytes";
                        break;
                    case outcome::removed:
                        EXPECT_FALSE(left) << left->size() << " bytes left";
                        break;
                    case outcome::kept_or_gone:
                        EXPECT_TRUE(as_it_was || !left)
                            << left.value_or("").size() << " bytes left";
                        break;
                    case outcome::sealed:
                        break;
                }
            }
        }
    }
}

// Whatever errno the sandbox answers with, a call the seal can do without
// is done without: the image and the report are exact.
TEST_F(Sandboxes, OptionalCallRefusedFallsBackAndSealsExactly)
{
    if (const std::string missing = why_no_seccomp(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    check_refusals(dir, optional_calls);
}

// A call the seal can't do without fails the run with its one line, and
// leaves no half image; where the image had not begun, the target as it was.
TEST_F(Sandboxes, EssentialCallRefusedFailsWithOneLineAndLosesNothing)
{
    if (const std::string missing = why_no_seccomp(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    check_refusals(dir, essential_calls);
}

// A report into a socket (a service manager's journal) is sent without
// waiting while signals are held; a sandbox that refuses send, whatever
// the errno, gets the report written once the socket has room.
TEST_F(Sandboxes, ReportIntoASocketIsWrittenWhereSendIsRefused)
{
    if (const std::string missing = why_no_seccomp(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const std::string payload = random_bytes(mib + 11, 97);
    write_file(dir / "payload.bin", payload);
    for (const int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(std::strerror(error));
        fs::remove(dir / "fw.img");
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        std::string received;
        std::jthread reader = read_stream_aside(ends[0], received);
        const run_result result = run_imgseal(
            dir, {"payload.bin", "258", "fw.img"},
            {.stdout_fd = ends[1],
             .traced_by = {fence.string(), "deny", "sendto", std::to_string(error), "--"}});
        close(ends[1]);
        reader.join();
        close(ends[0]);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(received, success_output(payload.size(), crc_of(payload), "fw.img"));
        EXPECT_TRUE(read_file(dir / "fw.img") == image_of(payload));
    }
}

// In a chroot or container without /proc, /dev/stdout, /dev/fd/N and
// /proc/self/fd/N lead nowhere. Named as the target, each is still that
// stream: the image goes down the pipe or into the file the stream is, the
// report to the other stream.
TEST_F(Sandboxes, StandardStreamNamedWithoutProcIsThatStreamAsRoot)
{
    if (const std::string missing = why_not_root("to mount a tmpfs over /proc"); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    if (!shell_succeeds("unshare -m true")) {
        GTEST_SKIP() << "needs unshare (util-linux) to mount a tmpfs over /proc";
    }
    if (sanitized_build) {
        GTEST_SKIP() << "a sanitized tool's runtime can't start without /proc";
    }
    const std::string payload = random_bytes(mib + 9, 96);
    write_file(dir / "payload.bin", payload);
    struct stream_name {
        const char* name;
        // Where the image and the report go, as the shell redirects them.
        const char* redirections;
    };
    const stream_name names[] = {
        {"/dev/stdout", "2>report.txt | cat > image.out"},
        {"/dev/fd/1", "2>report.txt | cat > image.out"},
        {"/proc/self/fd/1", "2>report.txt | cat > image.out"},
        {"/dev/stderr", "2>&1 >report.txt | cat > image.out"},
        {"/dev/fd/2", "2>&1 >report.txt | cat > image.out"},
        {"/dev/stdout", "2>report.txt > image.out"},
    };
    for (const stream_name& stream : names) {
        SCOPED_TRACE(stream.name);
        fs::remove(dir / "image.out");
        fs::remove(dir / "report.txt");
        const std::string without_proc =
            "mount -t tmpfs none /proc && exec imgseal payload.bin 258 " + std::string(stream.name);
        const run_result result = run_shell(
            dir, "unshare -m sh -c " + shell_word(without_proc) + " " + stream.redirections);
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(read_file(dir / "image.out") == image_of(payload))
            << size_or_zero(dir / "image.out")
            << " bytes: " << file_or_missing(dir / "image.out").substr(0, 40);
        EXPECT_EQ(file_or_missing(dir / "report.txt"),
                  success_output(payload.size(), crc_of(payload), stream.name));
    }
}

// Landlock (ABI 3 on) can grant writing a file but not cutting it. A
// re-seal that will need to cut the old image finds that out before the
// first byte, and fails with the old image and its time stamp kept, as
// `cat p > fw.img` fails at its open; one that needs no cut seals.
TEST_F(Sandboxes, ShorterImageWithoutTheRightToCutFailsBeforeWriting)
{
    if (!tool_emulator().empty()) {
        GTEST_SKIP() << "a Landlock rule set would fence the emulator in, not the tool";
    }
    const run_result abi = run_shell(dir, shell_word(fence.string()) + " landlock-abi");
    if (std::strtol(abi.out.c_str(), nullptr, 10) < 3) {
        GTEST_SKIP() << "the kernel has no Landlock truncate right (ABI " << abi.out << ")";
    }
    const std::string payload = random_bytes(2 * mib + 3, 94);
    write_file(dir / "payload.bin", payload);
    struct old_image {
        const char* what;
        std::size_t size;  // 0 for none
        bool cut;
    };
    const old_image old_images[] = {
        {"longer", 3 * mib, true},
        {"one byte longer", payload.size() + 5, true},
        {"as long", payload.size() + 4, false},
        {"shorter", mib, false},
        {"none", 0, false},
    };
    for (const old_image& old : old_images) {
        SCOPED_TRACE(old.what);
        fs::remove(dir / "fw.img");
        const std::string old_bytes = random_bytes(old.size, 95);
        if (old.size != 0) {
            write_file(dir / "fw.img", old_bytes);
            fs::last_write_time(dir / "fw.img", long_ago);
        }
        const run_result result = run_imgseal(dir, {"payload.bin", "258", "fw.img"},
                                              {.traced_by = {fence.string(), "no-truncate", "--"}});
        if (!old.cut) {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, success_output(payload.size(), crc_of(payload), "fw.img"));
            EXPECT_TRUE(read_file(dir / "fw.img") == image_of(payload));
            continue;
        }
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, write_failure_output(payload.size(), "fw.img", "Permission denied"));
        EXPECT_TRUE(read_file(dir / "fw.img") == old_bytes);
        EXPECT_TRUE(fs::last_write_time(dir / "fw.img") == long_ago);
    }
}

}  // namespace
