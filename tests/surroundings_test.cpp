// The run in the surroundings other people's builds give it: standard
// streams shared with the target, sockets, every kind of termination
// signal, payloads whose size says nothing of their content, few
// descriptors, no /dev/null, and the habits of a command-line tool.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "imgseal_runner.h"

namespace {

using namespace imgseal_test;

constexpr std::size_t mib = std::size_t{1} << 20U;
const std::string nine = "123456789";

// Runs `script` with /bin/sh in `dir`, where the command `imgseal` is the
// tool under test, and returns the script's exit status. Redirections are
// the shell's own, exactly as a build writes them.
int run_shell(const fs::path& dir, const std::string& script)
{
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const fs::path binary = tool_binary();
    const std::string emulator = tool_emulator();
    if (emulator.empty()) {
        // Exec'd directly, so the tool inherits the shell's descriptors and
        // limits and nothing else.
        fs::create_symlink(binary, bin / "imgseal");
    } else {
        write_file(bin / "imgseal",
                   "#!/bin/sh\nexec '" + emulator + "' '" + binary.string() + "' \"$@\"\n");
        fs::permissions(bin / "imgseal", fs::perms::owner_all);
    }
    const std::string command = "cd '" + dir.string() + "' && PATH='" + bin.string() +
                                "':\"$PATH\" && {\n" + script + "\n}";
    const int status = std::system(command.c_str());
    fs::remove_all(bin);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string file_or_missing(const fs::path& path)
{
    return read_file(path).value_or("<missing>");
}

// Reads `fd` until every other end of it is closed.
std::thread read_all(int fd, std::string& into)
{
    return std::thread([fd, &into] {
        char buffer[65536];
        ssize_t got = 0;
        while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
            into.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        }
    });
}

TEST_F(EndToEnd, ImageSharedWithBothStandardStreamsHoldsTheImageAlone)
{
    write_file(dir / "nine.bin", nine);
    // The messages can go nowhere: the status alone tells the outcome.
    for (const std::string script : {
             "imgseal nine.bin 258 /dev/stdout > fw.img 2>&1",
             "imgseal nine.bin 258 fw.img > fw.img 2>&1",
             "{ imgseal nine.bin 258 /dev/stdout; echo $? > status; } 2>&1 | cat > fw.img; "
             "exit $(cat status)",
         }) {
        SCOPED_TRACE(script);
        fs::remove(dir / "fw.img");
        EXPECT_EQ(run_shell(dir, script), 0);
        EXPECT_EQ(file_or_missing(dir / "fw.img"), image_of(nine));
    }
}

TEST_F(EndToEnd, DevNullTargetKeepsTheMessagesWhereTheyWouldGo)
{
    write_file(dir / "nine.bin", nine);
    // /dev/null as standard output too, or standard output closed (and so
    // put on /dev/null): the report is discarded, standard error stays clean.
    for (const std::string script : {
             "imgseal nine.bin 258 /dev/null > /dev/null 2> err.txt",
             "imgseal nine.bin 258 /dev/null >&- 2> err.txt",
         }) {
        SCOPED_TRACE(script);
        EXPECT_EQ(run_shell(dir, script), 0);
        EXPECT_EQ(file_or_missing(dir / "err.txt"), "");
    }
    const run_result result = run_imgseal(dir, {"nine.bin", "258", "/dev/null"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, success_output(9, 0x6F91, "/dev/null"));
}

TEST_F(EndToEnd, RefusalsBeforeTheTargetOpensNeverLandInStandardOutput)
{
    write_file(dir / "nine.bin", nine);
    for (const std::string name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run_shell(dir, "imgseal missing.bin 258 " + name + " > fw.img 2> err.txt"), 1);
        EXPECT_EQ(file_or_missing(dir / "fw.img"), "");
        EXPECT_EQ(file_or_missing(dir / "err.txt"), "Unable to open file missing.bin\r\n");

        // Standard output appends to the payload itself.
        EXPECT_EQ(run_shell(dir, "imgseal nine.bin 258 " + name + " >> nine.bin 2> err.txt"), 1);
        EXPECT_EQ(file_or_missing(dir / "nine.bin"), nine);
        EXPECT_EQ(file_or_missing(dir / "err.txt"),
                  "Target file " + name + " is the payload file\r\n");
    }
}

// From a working folder deeper than PATH_MAX, the target's path can't be
// resolved; the name as given still names the half image, and goes.
TEST_F(EndToEnd, FailedSealRemovesItsTargetWhereThePathCantBeResolved)
{
    const std::string script = R"(
top=$PWD
mkdir deep && cd deep || exit 90
level=$(printf 'd%.0s' $(seq 250))
for i in $(seq 20); do mkdir "$level" && cd -P "$level" || exit 91; done
head -c 1048576 /dev/zero > payload.bin
printf 'previous image' > old.img
for target in new.img old.img; do
    (ulimit -f 8; exec imgseal payload.bin 258 "$target" >> "$top/out.txt")
    echo $? >> "$top/status.txt"
done
ls > "$top/left.txt"
cd "$top" && rm -rf deep
)";
    ASSERT_EQ(run_shell(dir, script), 0);
    EXPECT_EQ(file_or_missing(dir / "status.txt"), "1\n1\n");
    const auto too_large = [](const std::string& target) {
        return "\r\nPayload length 1048576\r\nUnable to write file " + target +
               ": File too large\r\n";
    };
    EXPECT_EQ(file_or_missing(dir / "out.txt"), too_large("new.img") + too_large("old.img"));
    EXPECT_EQ(file_or_missing(dir / "left.txt"), "payload.bin\n");
}

TEST_F(EndToEnd, StandardOutputSocketTakesTheImageThroughItsDescriptor)
{
    write_file(dir / "nine.bin", nine);
    for (const std::string name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
        SCOPED_TRACE(name);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        std::string received;
        std::thread reader = read_all(ends[0], received);
        const run_result result = run_imgseal(dir, {"nine.bin", "258", name},
                                              {.stdout_fd = ends[1], .messages_on_stderr = true});
        close(ends[1]);
        reader.join();
        close(ends[0]);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(received, image_of(nine));
        EXPECT_EQ(result.err, success_output(9, 0x6F91, name));
    }
}

// Every descriptor the run needs is had before the image is touched.
TEST_F(EndToEnd, TooFewDescriptorsLeaveThePreviousImageAsItWas)
{
    if (!tool_emulator().empty()) {
        GTEST_SKIP() << "an emulator needs descriptors of its own under the limit";
    }
    write_file(dir / "nine.bin", nine);
    write_file(dir / "fw.img", "previous image");
    EXPECT_EQ(run_shell(dir, "(ulimit -n 5; exec imgseal nine.bin 258 fw.img) > out.txt"), 1);
    EXPECT_EQ(file_or_missing(dir / "out.txt"), "Unable to open file fw.img\r\n");
    EXPECT_EQ(file_or_missing(dir / "fw.img"), "previous image");

    // A file made through a dangling symbolic link goes again; the link stays.
    fs::create_directory(dir / "out");
    fs::create_symlink("out/new.img", dir / "new.img");
    EXPECT_EQ(run_shell(dir, "(ulimit -n 5; exec imgseal nine.bin 258 new.img) > out.txt"), 1);
    EXPECT_EQ(file_or_missing(dir / "out.txt"), "Unable to open file new.img\r\n");
    EXPECT_TRUE(fs::is_symlink(dir / "new.img"));
    EXPECT_FALSE(fs::exists(dir / "out/new.img"));
}

// poll calls a pipe of one page full once anything is in it, though a short
// write still fits.
TEST_F(EndToEnd, ReportFitsIntoAOnePagePipeWithRoomLeft)
{
    write_file(dir / "nine.bin", nine);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(sysconf(_SC_PAGESIZE))),
              sysconf(_SC_PAGESIZE));
    ASSERT_EQ(write(ends[1], "before", 6), 6);
    const run_result result =
        run_imgseal(dir, {"nine.bin", "258", "image.bin"}, {.stdout_fd = ends[1]});
    close(ends[1]);
    std::string received;
    read_all(ends[0], received).join();
    close(ends[0]);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(received, "before" + success_output(9, 0x6F91, "image.bin"));
    EXPECT_EQ(read_file(dir / "image.bin"), image_of(nine));
}

TEST_F(EndToEnd, PayloadWhoseSizeIsNotWhatItHoldsIsRefusedAfterReading)
{
    // A /proc file says it has no bytes, and has some; to a file and to a stream.
    for (const std::string target : {"v.img", "/dev/null"}) {
        SCOPED_TRACE(target);
        const run_result result = run_imgseal(dir, {"/proc/version", "1", target});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(
            result.out,
            "\r\nPayload length 0\r\nPayload file /proc/version changed while being read\r\n");
    }
    EXPECT_FALSE(fs::exists(dir / "v.img"));

    // A payload a generator is still appending to.
    make_sparse_file(dir / "payload.bin", 512 * mib);
    const fs::path image = dir / "image.bin";
    const run_result result = run_imgseal(
        dir, {"payload.bin", "258", "image.bin"}, {.while_running = [&](pid_t tool) {
            wait_while_running(tool, [&] {
                std::error_code missing;
                return fs::exists(image, missing);
            });
            const int appender = open((dir / "payload.bin").c_str(), O_WRONLY | O_APPEND);
            EXPECT_EQ(write(appender, "x", 1), 1);
            close(appender);
        }});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "\r\nPayload length " + std::to_string(512 * mib) +
                              "\r\nPayload file payload.bin changed while being read\r\n");
    EXPECT_FALSE(fs::exists(image));
}

// With standard input and output closed and no /dev/null to put in their
// place (a minimal chroot), the payload and the target would take them,
// and the report would land in the image.
TEST_F(EndToEnd, StandardStreamsThatCantBePutInPlaceStopTheRunFirst)
{
    if (geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs root and unshare to hide /dev/null in a mount namespace";
    }
    write_file(dir / "nine.bin", nine);
    EXPECT_EQ(run_shell(dir,
                        "unshare -m sh -c 'mount -t tmpfs none /dev && "
                        "exec imgseal nine.bin 258 fw.img <&- >&-'"),
              1);
    EXPECT_FALSE(fs::exists(dir / "fw.img"));
}

TEST_F(EndToEnd, HelpAndVersionAnswerOnStandardOutput)
{
    run_result result = run_imgseal(dir, {"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.substr(0, usage_line.size()), usage_line);
    EXPECT_NE(result.out.find("--version"), std::string::npos);

    result = run_imgseal(dir, {"--version"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "imgseal " IMGSEAL_EXPECTED_VERSION "\r\n");

    // Only as the one operand: with others it is a payload's name.
    write_file(dir / "nine.bin", nine);
    result = run_imgseal(dir, {"--help", "258", "fw.img"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Unable to open file --help\r\n");
    result = run_imgseal(dir, {"--version", "x"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, usage_line);
}

// A packet socket keeps each write a packet of its own, so it shows how many
// writes the report took.
TEST_F(EndToEnd, ReportIsOneWrite)
{
    write_file(dir / "nine.bin", nine);
    write_file(dir / "fw.img", "previous image");
    for (const std::string target : {"fw.img", "/dev/full"}) {
        SCOPED_TRACE(target);
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        const run_result result =
            run_imgseal(dir, {"nine.bin", "258", target}, {.stdout_fd = ends[1]});
        close(ends[1]);
        std::vector<std::string> packets;
        char packet[65536];
        ssize_t got = 0;
        while ((got = recv(ends[0], packet, sizeof packet, 0)) > 0) {
            packets.emplace_back(packet, static_cast<std::size_t>(got));
        }
        close(ends[0]);
        const std::string expected = target == "fw.img"
                                         ? success_output(9, 0x6F91, target)
                                         : "\r\nPayload length 9\r\nUnable to write file "
                                           "/dev/full: No space left on device\r\n";
        EXPECT_EQ(packets, std::vector<std::string>{expected});
        EXPECT_EQ(result.status, target == "fw.img" ? 0 : 1);
    }
}

}  // namespace
