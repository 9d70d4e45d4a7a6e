// Runs the built imgseal as its own process and checks what it leaves: the
// harness shared by the end-to-end tests.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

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

// The tool under test: IMGSEAL_BINARY in the environment, else this build's,
// and IMGSEAL_EMULATOR (empty for none) to run it under, such as qemu.
fs::path tool_binary();
std::string tool_emulator();

inline const std::string usage_line = "Usage: imgseal <filename> <build-id> <targetname>\r\n";

struct run_options {
    std::optional<rlim_t> file_size_limit = std::nullopt;  // bytes, as `ulimit -f` sets it
    std::optional<rlim_t> stack_limit = std::nullopt;      // bytes, as `ulimit -s` sets it
    std::string stdout_path = {};  // standard output to this file, not captured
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
};

struct run_result {
    int status;  // the exit status, or -1 if the tool was killed
    int signal;  // the signal that killed it, or 0
    std::string out;
    std::string err;
};

// Runs the tool with `operands` from the folder `cwd`. A run that takes
// longer than a generous limit is killed, so a hang fails the test. A tool
// that could not be started fails the test with the step and its errno.
run_result run_imgseal(const fs::path& cwd, const std::vector<std::string>& operands,
                       const run_options& options = {});

// For while_running: whether the tool has ended (it is not reaped before
// while_running returns), and the kernel function it sleeps in, if any.
bool tool_has_ended(pid_t tool);
std::string kernel_wait_of(pid_t tool);
// Calls `reached` until it returns true or a generous limit passes, and
// returns its last answer; the second form stops early if the tool ends.
bool wait_until(const std::function<bool()>& reached);
bool wait_while_running(pid_t tool, const std::function<bool()>& reached);

std::string bytes(std::initializer_list<unsigned> values);
std::string header_bytes(std::uint16_t build_id, std::uint16_t crc);
std::string random_bytes(std::size_t size, unsigned seed);
std::uint16_t crc_of(const std::string& data);
std::string success_output(std::size_t length, std::uint16_t crc, const std::string& target);
// The image and report of sealing `payload` with build id 258 into `target`.
std::string image_of(const std::string& payload);

// Fixture writers: a failed or short write fails the test.
void write_file(const fs::path& path, const std::string& data);
std::optional<std::string> read_file(const fs::path& path);
// Holes read fast as zeros: a payload large enough that a seal of it is
// still running when a test acts on it, at no cost in disk space.
void make_sparse_file(const fs::path& path, std::uintmax_t size);

// Reads the FIFO `fifo` into `into` on a thread of its own, up to `limit`
// bytes, until its writer closes it. The read end is open before this
// returns, so a writer's open neither waits nor meets ENXIO.
std::jthread read_fifo(const fs::path& fifo, std::string& into,
                       std::size_t limit = std::numeric_limits<std::size_t>::max());
// Waits for the reader, first ending its wait in case no writer ever came.
void finish_fifo_read(std::jthread& reader, const fs::path& fifo);

// A fresh temporary folder for each test, always removed.
class EndToEnd : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // For runs as an unprivileged user, who must reach the folder. Returns
    // why that user can't, or an empty string.
    std::string open_folder_to_everyone() const;

    fs::path dir;
};

}  // namespace imgseal_test
