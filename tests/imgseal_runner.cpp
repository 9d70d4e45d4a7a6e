/*
 * Runs the tool in a forked child, captures its output through pipes, and supplies the fixtures
 * and expected bytes that tests compare with. run_imgseal prepares the arguments before the fork;
 * the child applies the run's options and execs, while the parent reads both pipes until they
 * close and then collects the exit status or signal. image_of builds on header_bytes and crc_of,
 * and success_output on hex4, so expected images and reports come from the same few helpers.
 */
#include "imgseal_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crc_reference.h"

namespace imgseal_test {

namespace {

// A variable set to an empty string counts as unset.
std::string environment_or(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

constexpr uid_t nobody = 65534;

// Gives up root for a run, so that permissions apply to the tool as they
// do to any user.
void drop_privileges()
{
    // The groups and group id must go first: once setuid has given up root, the process may no
    // longer change them.
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
        _exit(126);
    }
}

void drain(int fd, std::string& into, bool& open)
{
    // One read per call, so the two pipes take turns; an interrupted read leaves the pipe open for
    // the next round.
    char buffer[65536];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
        open = false;
    }
}

}  // namespace

run_result run_imgseal(const fs::path& cwd, const std::vector<std::string>& operands,
                       const run_options& options)
{
    const std::string binary = environment_or("IMGSEAL_BINARY", IMGSEAL_DEFAULT_BINARY);
    const std::string emulator = environment_or("IMGSEAL_EMULATOR", "");
    std::vector<std::string> words;
    words.reserve(operands.size() + 2);
    if (!emulator.empty()) {
        words.push_back(emulator);
    }
    // Made absolute because the child changes folder before execv, which would resolve a relative
    // path from there.
    words.push_back(fs::absolute(binary).string());
    words.insert(words.end(), operands.begin(), operands.end());
    // These pointers lead into the strings of `words`, which must stay unchanged until the exec.
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps a run started at the same time on another thread from holding these
    // write ends open in its tool, which would delay end of file here. The dup2 copies lack the
    // flag and survive.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {-1, 0, "", ""};
    }
    // Built before the fork: other threads may hold the allocator's lock at that moment, so the
    // child should not allocate.
    const std::string cwd_text = cwd.string();
    const pid_t child = fork();
    if (child == 0) {
        int out_fd = out_pipe[1];
        if (!options.stdout_path.empty()) {
            out_fd = open(options.stdout_path.c_str(), O_WRONLY);
        } else if (options.stdout_fd >= 0) {
            out_fd = options.stdout_fd;
        }
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        if (options.start_without_stdin_and_stdout) {
            close(STDIN_FILENO);
            close(STDOUT_FILENO);
        }
        if (options.file_size_limit) {
            const rlimit limit{*options.file_size_limit, *options.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.stack_limit) {
            const rlimit limit{*options.stack_limit, *options.stack_limit};
            setrlimit(RLIMIT_STACK, &limit);
        }
        if (chdir(cwd_text.c_str()) != 0) {
            _exit(127);
        }
        // Opened after chdir, so a relative name is found in `cwd`, and before root is given up.
        if (!options.fd3_path.empty()) {
            const int fd = open(options.fd3_path.c_str(), O_WRONLY | O_CREAT, 0666);
            if (fd < 0 || (fd != 3 && dup2(fd, 3) != 3)) {
                _exit(127);
            }
        }
        if (options.as_unprivileged_user) {
            drop_privileges();
        }
        // An ignored signal and the blocked mask both survive execv, unlike a handler.
        if (options.ignored_signal != 0) {
            (void)signal(options.ignored_signal, SIG_IGN);
        }
        if (options.blocked_signal != 0) {
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, options.blocked_signal);
            sigprocmask(SIG_BLOCK, &blocked, nullptr);
        }
        execv(argv[0], argv.data());
        // _exit skips the parent's exit handlers and buffered output, which the forked child has
        // copies of.
        _exit(127);
    }
    // While the parent held a write end, its pipe would never reach end of file and the loop would
    // run to the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    std::thread alongside;
    if (options.while_running) {
        alongside = std::thread(options.while_running, child);
    }

    run_result result{-1, 0, "", ""};
    bool out_open = true;
    bool err_open = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (out_open || err_open) {
        // Both pipes are polled together, since a tool stuck on a full one would never finish the
        // other.
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            ADD_FAILURE() << "imgseal did not finish in time";
            break;
        }
        if (poll(fds, 2, 1000) <= 0) {
            continue;
        }
        // A pipe closed with nothing left in it reports POLLHUP without POLLIN.
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            drain(out_pipe[0], result.out, out_open);
        }
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            drain(err_pipe[0], result.err, err_open);
        }
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    if (alongside.joinable()) {
        alongside.join();
    }
    if (WIFEXITED(wait_status)) {
        result.status = WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        result.signal = WTERMSIG(wait_status);
    }
    if (!options.messages_on_stderr) {
        EXPECT_EQ(result.err, "") << "nothing may go to standard error";
    }
    return result;
}

std::string bytes(std::initializer_list<unsigned> values)
{
    std::string text;
    for (const unsigned value : values) {
        text.push_back(static_cast<char>(value));
    }
    return text;
}

std::string header_bytes(std::uint16_t build_id, std::uint16_t crc)
{
    // Low byte first: build id 258, 0x0102, becomes 02 01.
    return {static_cast<char>(build_id & 0xFFU), static_cast<char>(build_id >> 8U),
            static_cast<char>(crc & 0xFFU), static_cast<char>(crc >> 8U)};
}

std::string random_bytes(std::size_t size, unsigned seed)
{
    // The standard fixes mt19937's sequence, so a seed gives the same bytes on every run.
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& c : data) {
        c = static_cast<char>(generator() & 0xFFU);
    }
    return data;
}

std::uint16_t crc_of(const std::string& data)
{
    return crc_by_table(0xFFFF, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

std::string hex4(std::uint16_t value)
{
    char text[8];
    (void)std::snprintf(text, sizeof text, "%.4X", unsigned{value});
    return text;
}

std::string success_output(std::size_t length, std::uint16_t crc, const std::string& target)
{
    return "\r\nPayload length " + std::to_string(length) + "\r\nWritten CRC 0x" + hex4(crc) +
           " to file " + target + "\r\n";
}

void write_file(const fs::path& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(data.data(), static_cast<long>(data.size()));
}

std::optional<std::string> read_file(const fs::path& path)
{
    // A file that can't be opened gives nullopt, an empty one an empty string, so tests can tell
    // them apart.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    return std::move(contents).str();
}

void EndToEnd::SetUp()
{
    std::string pattern = (fs::temp_directory_path() / "imgseal-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` then holds the folder's real name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
}

void EndToEnd::TearDown()
{
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

void EndToEnd::open_folder_to_everyone() const
{
    // mkdtemp makes the folder for its owner alone; others gain listing and entry, but not
    // writing.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

void make_sparse_file(const fs::path& path, std::uintmax_t size)
{
    // resize_file needs an existing file; opening it also empties an old one, so the whole size
    // reads as zeros.
    std::ofstream(path).close();
    fs::resize_file(path, size);
}

// For "123456789", whose CRC is 0x6F91, the image is 02 01 91 6F and then the nine payload bytes,
// 13 in all.
std::string image_of(const std::string& payload)
{
    return header_bytes(0x0102, crc_of(payload)) + payload;
}

}  // namespace imgseal_test
