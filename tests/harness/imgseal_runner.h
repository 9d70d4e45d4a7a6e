// Runs the built imgseal as its own process and checks what it leaves: the
// harness shared by the end-to-end tests.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace imgseal_test {

namespace fs = std::filesystem;

inline constexpr std::size_t mib = std::size_t{1} << 20U;

// The user the tests run the tool as, and plant files as, when they run as root.
inline constexpr uid_t nobody = 65534;

// The tool under test: IMGSEAL_BINARY in the environment, else this build's,
// and IMGSEAL_EMULATOR (empty for none) to run it under, such as qemu.
fs::path tool_binary();
std::string tool_emulator();

struct run_options {
    std::optional<rlim_t> file_size_limit = std::nullopt;  // bytes, as `ulimit -f` sets it
    std::optional<rlim_t> stack_limit = std::nullopt;      // bytes, as `ulimit -s` sets it
    std::string stdout_path = {};  // standard output to this file, not captured
    bool stdout_appended = false;  // stdout_path opened for appending, as >> does
    int stdout_fd = -1;            // standard output to this descriptor, not captured
    std::string fd3_path = {};     // opened for writing (created) as descriptor 3
    bool start_without_stdin_and_stdout = false;
    // As nobody when the tests run as root, from a copy of the tool in a
    // folder nobody can reach; the test's folder must be open to everyone.
    bool as_unprivileged_user = false;
    bool messages_on_stderr = false;  // else standard error must stay empty
    int ignored_signal = 0;           // set to SIG_IGN for the tool, as nohup does
    int blocked_signal = 0;           // blocked in the mask the tool starts with
    // Runs on a thread of its own while the tool runs. The tool is reaped
    // only once it returns, so the process id stays the tool's throughout.
    std::function<void(pid_t)> while_running = {};
    // A program to run it under, its path first, then its arguments, such as
    // strace and its options (in a test named for strace, test_needs.h). LeakSanitizer can't run
    // under a tracer, so a sanitized tool runs with leak checks off; every other check stays.
    std::vector<std::string> traced_by = {};
};

struct run_result {
    int status;  // the exit status, or -1 if the process was killed
    int signal;  // the signal that killed it, or 0
    std::string out;
    std::string err;
};

// Runs the tool with `operands` from the folder `cwd`. A run that takes
// longer than a generous limit is killed, so a hang fails the test. A tool
// that could not be started fails the test with the step and its errno.
run_result run_imgseal(const fs::path& cwd, const std::vector<std::string>& operands,
                       const run_options& options = {});

// Runs `script` with /bin/sh in `cwd`, where the command `imgseal` is the
// tool under test, started the same way and with the same options as
// run_imgseal starts the tool. Redirections are the shell's own, exactly as a
// build writes them; whatever the script leaves on standard error must be
// nothing unless `options` say otherwise.
run_result run_shell(const fs::path& cwd, const std::string& script,
                     const run_options& options = {});

// Runs `command` with /bin/sh, for a plain step of a test's set-up such as
// making a file system, its output discarded, and returns whether it exited
// with status 0. (run_shell runs scripts that start the tool.)
bool shell_succeeds(const std::string& command);
// `text` as one word of a shell command, whatever characters it holds.
std::string shell_word(const std::string& text);

// For while_running: whether the tool has ended (it is not reaped before
// while_running returns), and the kernel function it sleeps in, if any.
bool tool_has_ended(pid_t tool);
std::string kernel_wait_of(pid_t tool);
// Calls `reached` until it returns true or a generous limit passes, and
// returns its last answer; the second form stops early if the tool ends.
bool wait_until(const std::function<bool()>& reached);
bool wait_while_running(pid_t tool, const std::function<bool()>& reached);

// The one reader of pipes, FIFOs and stream sockets: reads `fd` into `into`,
// at most `piece` bytes a read, until every writer has closed it, `limit`
// bytes have come or `time_limit` passes (which fails the test). `fd` may be
// non-blocking. Returns whether the read ended before the time limit.
struct stream_read {
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    std::size_t piece = 65536;
    std::chrono::seconds time_limit = std::chrono::seconds(120);
};
bool read_stream(int fd, std::string& into, const stream_read& how = {});
// The same on a thread of its own, for a writer that must not wait on the test.
std::jthread read_stream_aside(int fd, std::string& into, const stream_read& how = {});

// Reads the FIFO `fifo` into `into` on a thread of its own, up to `limit`
// bytes, until its writer closes it. The read end is open before this
// returns, so a writer's open neither waits nor meets ENXIO.
std::jthread read_fifo(const fs::path& fifo, std::string& into,
                       std::size_t limit = std::numeric_limits<std::size_t>::max());
// Waits for the reader, first ending its wait in case no writer ever came.
void finish_fifo_read(std::jthread& reader, const fs::path& fifo);

std::string bytes(std::initializer_list<unsigned> values);
std::string header_bytes(std::uint16_t build_id, std::uint16_t crc);
std::string random_bytes(std::size_t size, unsigned seed);
// The CRC of `data`, or of `size` zero bytes, by the tests' own reference.
std::uint16_t crc_of(const std::string& data);
std::uint16_t crc_of_zeros(std::size_t size);
// The image of sealing `payload` with build id 258.
std::string image_of(const std::string& payload);

// What the tool prints, built apart from the tool's own code: the report of
// a seal, and the line of each failure. A failure after the payload was
// opened follows its length line.
inline const std::string usage_line = "Usage: imgseal <filename> <build-id> <targetname>\r\n";
std::string success_output(std::size_t length, std::uint16_t crc, const std::string& target);
std::string open_failure_output(const std::string& name);
std::string too_large_output(const std::string& payload);
std::string is_the_payload_output(const std::string& target);
// `error` as strerror gives it, such as "File too large".
std::string write_failure_output(std::size_t length, const std::string& target,
                                 const std::string& error);
std::string read_failure_output(std::size_t length, const std::string& payload,
                                const std::string& error);
std::string changed_output(std::size_t length, const std::string& payload);
std::string shrank_output(std::size_t length, const std::string& payload);

// Fixture writers: a failed or short write fails the test.
void write_file(const fs::path& path, const std::string& data);
std::optional<std::string> read_file(const fs::path& path);
// The file's bytes, or "<missing>", for a check that prints either.
std::string file_or_missing(const fs::path& path);
// The file's size, or 0 if there is none (yet).
std::uintmax_t size_or_zero(const fs::path& path);
// Holes read fast as zeros: a payload large enough that a seal of it is
// still running when a test acts on it, at no cost in disk space.
void make_sparse_file(const fs::path& path, std::uintmax_t size);

// A test's own folder: new under the temporary folder, its name starting
// with `prefix`, and canonical, so a path from it compares equal to one the
// kernel reports.
fs::path make_scratch_folder(const std::string& prefix);
// Removes a test's folder when the test ends. A failed test's folder is
// kept for a look when IMGSEAL_KEEP_FAILED is 1, and its path printed.
void remove_scratch_folder(const fs::path& folder);

// A fresh temporary folder for each test (make_scratch_folder).
class EndToEnd : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // For runs as an unprivileged user, who must reach the folder. Returns
    // why that user can't, or an empty string.
    std::string open_folder_to_everyone() const;

    fs::path dir;
};

// The suites, each named for the behaviour its tests check and held in the
// file of that name, so `ctest -R '^Cleanup\.'` runs one area. They are
// declared here once, as this fixture under each name: GoogleTest fails a
// test whose suite's tests use more than one fixture type, as a class of the
// same name in each file would be.
using Operands = EndToEnd;     // the operand count, the build id, --help and --version
using ImageBytes = EndToEnd;   // the image's bytes in a regular file, and the report
using Refusals = EndToEnd;     // what is refused, and the line that says so
using Cleanup = EndToEnd;      // what a failed run leaves under every name
using Messages = EndToEnd;     // the report and failure lines, and their delivery
using Signals = EndToEnd;      // termination signals during a seal
using Concurrency = EndToEnd;  // other processes at work beside a seal
using Streams = EndToEnd;      // stream targets, and the tool's own standard streams
using Reseal = EndToEnd;       // sealing over an existing image
using Sandboxes = EndToEnd;    // denied system calls, no /proc, no right to cut a file

}  // namespace imgseal_test
