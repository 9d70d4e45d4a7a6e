/*
 * Runs the tool under test, directly or from a shell script, and supplies what the tests need
 * around a run: expected messages and images, file helpers, scratch folders and stream readers.
 * run_imgseal and run_shell both end in launch, which forks, lets start_child set up and exec,
 * gathers both output streams, joins the companion thread, reaps the child and then reads the
 * start pipe for a set-up error. Trouble in the harness itself is recorded as a test failure
 * rather than thrown in most helpers, which then return an empty or placeholder value, so callers
 * must cope with one.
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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crc_reference.h"
#include "test_needs.h"

namespace imgseal_test {

namespace {

// An empty variable counts as unset, so NAME= in the environment also yields the fallback.
std::string environment_or(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// Gives up root, so that permissions apply as they do to any user.
bool drop_privileges()
{
    // The user id goes last: once setuid has given up root, the process may no longer change its
    // groups. A caller that isn't root has nothing to give up and gets true at once.
    return geteuid() != 0 ||
           (setgroups(0, nullptr) == 0 && setgid(nobody) == 0 && setuid(nobody) == 0);
}

// A step of the child's set-up that failed, sent to the parent through a
// close-on-exec pipe that a successful exec closes empty.
struct start_failure {
    // Fixed-size members make the struct plain bytes, so one write carries it and one read
    // restores it. A step name keeps at most 39 characters.
    char step[40];
    int error;
};

// Must be called straight after the failing call, since it takes the cause from errno. The exit
// status is 127 when the report went out whole and 126 when it didn't.
[[noreturn]] void fail_start(int report_fd, const char* step)
{
    start_failure failure{{}, errno};
    // Copies one character less than the array holds; the last byte stays zero from the
    // initialiser, so the text is terminated even when cut.
    std::strncpy(failure.step, step, sizeof failure.step - 1);
    // Nothing is left to tell if this fails: the parent then sees status 127.
    const ssize_t sent = write(report_fd, &failure, sizeof failure);
    // _exit skips the exit handlers and the flushing of stdio buffers, which the child holds as
    // copies of the parent's and would otherwise run or print a second time.
    _exit(sent == static_cast<ssize_t>(sizeof failure) ? 127 : 126);
}

// mkdtemp makes folders with mode 0700, which would shut out the unprivileged user; 0755 lets
// others enter and list but not write. Returns an empty path on failure, which callers check
// before using it.
fs::path make_folder_for_everyone(const char* name)
{
    fs::path folder = make_scratch_folder(name);
    if (!folder.empty() && chmod(folder.c_str(), 0755) != 0) {
        ADD_FAILURE() << "can't open " << folder << " to everyone: " << std::strerror(errno);
        return {};
    }
    return folder;
}

// The folder the tool was built in may be closed to other users (a clone in
// /root or under mktemp -d), so an unprivileged run uses a copy.
fs::path copy_reachable_by_everyone(const fs::path& binary, const fs::path& folder)
{
    fs::path copy = folder / binary.filename();
    std::error_code error;
    fs::create_directories(folder, error);
    // The three steps share one error code: once one fails, the later ones are skipped and the
    // message names the first cause. The path is returned even then, with the test already marked
    // as failed.
    if (!error) {
        fs::copy_file(binary, copy, error);
    }
    if (!error) {
        fs::permissions(copy,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                        error);
    }
    if (error) {
        ADD_FAILURE() << "can't copy " << binary << " to " << copy << ": " << error.message();
    }
    return copy;
}

// Reads what `fd` holds now, if anything: false once every writer has closed
// it or it fails. The one read step of every stream the tests read.
bool read_some(int fd, std::string& into, std::size_t most)
{
    char buffer[65536];
    const ssize_t got = read(fd, buffer, std::min(sizeof buffer, most));
    if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    // An interrupted read, or a non-blocking one with nothing to read yet, counts as still open,
    // so the caller polls again. With `most` at 0 the read returns 0 and the stream looks ended.
    return got < 0 && (errno == EINTR || errno == EAGAIN);
}

// The child's side of a launch: its standard streams, limits, folder, user
// and signals as `options` ask, then the exec. Any failure is reported on
// `report` and ends the child.
[[noreturn]] void start_child(const std::vector<char*>& argv, char* const* environment,
                              const std::string& cwd, const run_options& options, int out_fd,
                              int err_fd, int report)
{
    // The file is opened before the chdir below, so a relative stdout_path starts from the
    // parent's folder, not from cwd. There is no O_CREAT: the file must exist. A path takes
    // precedence over stdout_fd.
    if (!options.stdout_path.empty()) {
        out_fd = open(options.stdout_path.c_str(),
                      O_WRONLY | O_CLOEXEC | (options.stdout_appended ? O_APPEND : 0));
        if (out_fd < 0) {
            fail_start(report, "open of stdout_path");
        }
    } else if (options.stdout_fd >= 0) {
        out_fd = options.stdout_fd;
    }
    // The duplicates made by dup2 don't carry the close-on-exec flag, so they survive the exec
    // while the pipe ends they came from close.
    if (dup2(out_fd, STDOUT_FILENO) != STDOUT_FILENO ||
        dup2(err_fd, STDERR_FILENO) != STDERR_FILENO) {
        fail_start(report, "dup2 of standard output or error");
    }
    // Comes after the dup2 calls, which would otherwise open descriptor 1 again.
    if (options.start_without_stdin_and_stdout) {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
    }
    if (options.file_size_limit) {
        // Soft and hard limit are set alike, so a program without privileges can't raise its limit
        // again. Resource limits outlast execve and pass to the program's own children.
        const rlimit limit{*options.file_size_limit, *options.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            fail_start(report, "setrlimit RLIMIT_FSIZE");
        }
    }
    if (options.stack_limit) {
        const rlimit limit{*options.stack_limit, *options.stack_limit};
        if (setrlimit(RLIMIT_STACK, &limit) != 0) {
            fail_start(report, "setrlimit RLIMIT_STACK");
        }
    }
    if (chdir(cwd.c_str()) != 0) {
        fail_start(report, "chdir");
    }
    if (!options.fd3_path.empty()) {
        // Opened after the chdir, so a relative path starts from cwd, and without O_CLOEXEC, so
        // the program inherits it. When open returns another number, dup2 puts the file at 3.
        const int fd = open(options.fd3_path.c_str(), O_WRONLY | O_CREAT, 0666);
        if (fd < 0 || (fd != 3 && dup2(fd, 3) != 3)) {
            fail_start(report, "open of fd3_path as descriptor 3");
        }
    }
    // Follows the opens and the chdir, which therefore still run with the original user's rights;
    // the exec itself runs as the new user, who must be able to reach the program.
    if (options.as_unprivileged_user && !drop_privileges()) {
        fail_start(report, "setuid to nobody");
    }
    // An ignored signal stays ignored across execve, unlike a handler, which would be reset. The
    // blocked mask set below is inherited in the same way.
    if (options.ignored_signal != 0 && signal(options.ignored_signal, SIG_IGN) == SIG_ERR) {
        fail_start(report, "signal");
    }
    if (options.blocked_signal != 0) {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, options.blocked_signal);
        if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) {
            fail_start(report, "sigprocmask");
        }
    }
    // execve searches no PATH, so the first word must be a path, and a relative one would start
    // from cwd. It returns only on failure.
    execve(argv[0], argv.data(), environment);
    fail_start(report, "execve");
}

// Reads the child's standard output and error until both are closed, or
// kills it once a generous limit has passed.
void collect_output(pid_t child, int out_fd, int err_fd, run_result& result)
{
    bool out_open = true;
    bool err_open = true;
    // The 120 seconds cover the whole run, however much output keeps coming.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (out_open || err_open) {
        if (std::chrono::steady_clock::now() > deadline) {
            // Only the kill happens here: launch still joins the thread and reaps the child, and
            // the output gathered so far stays in the result.
            kill(child, SIGKILL);
            ADD_FAILURE() << "the run did not finish in time";
            return;
        }
        // A stream already at its end leaves the poll: its hang-up would
        // otherwise wake every call at once while the other stays open.
        pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
        // The one-second timeout brings the loop back to the deadline check even when the child is
        // silent. An interrupted poll takes the same path.
        if (poll(fds, 2, 1000) <= 0) {
            continue;
        }
        // A hang-up also leads to a read: data may still be waiting in the pipe, and only a read
        // that returns 0 marks the stream as closed.
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            out_open = read_some(out_fd, result.out, std::string::npos);
        }
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
            err_open = read_some(err_fd, result.err, std::string::npos);
        }
    }
}

// This process's environment, with leak checks off for a program run under
// a tracer; `leak_checks_off` holds the variable that says so.
std::vector<char*> environment_for(const run_options& options, std::string& leak_checks_off)
{
    // The entries are borrowed pointers into environ and into `leak_checks_off`, so that string
    // must outlive the vector and stay unchanged until the child has exec'd.
    std::vector<char*> environment;
    leak_checks_off = "ASAN_OPTIONS=detect_leaks=0";
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (!options.traced_by.empty() &&
            std::string_view(*variable).starts_with("ASAN_OPTIONS=")) {
            // The setting is appended so that it overrides an earlier one:
            // ASAN_OPTIONS=detect_leaks=1 becomes ASAN_OPTIONS=detect_leaks=1:detect_leaks=0. The
            // old entry is left out of the vector, so the name appears once. LeakSanitizer can't
            // work in a process that is already being traced.
            leak_checks_off = std::string(*variable) + ":detect_leaks=0";
        } else {
            environment.push_back(*variable);
        }
    }
    if (!options.traced_by.empty()) {
        environment.push_back(leak_checks_off.data());
    }
    environment.push_back(nullptr);
    return environment;
}

// The one launcher: runs `words` (the program's path first) from `cwd` as
// `options` ask, and returns how it ended and what it printed.
run_result launch(const fs::path& cwd, std::vector<std::string> words, const run_options& options)
{
    // Only strace marks a test: other launchers (the sandbox's fence) need
    // nothing the test's name must say.
    if (!options.traced_by.empty() && fs::path(options.traced_by.front()).filename() == "strace") {
        (void)named_as_needing(test_need::strace);
    }
    // The tracer and its own arguments come first and so become the program that is exec'd; the
    // tool's path turns into one of its arguments.
    words.insert(words.begin(), options.traced_by.begin(), options.traced_by.end());
    std::string leak_checks_off;
    const std::vector<char*> environment = environment_for(options, leak_checks_off);
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        // argv points into the strings of `words`, which must not be changed or moved from here to
        // the exec.
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    int start_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        pipe2(start_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed: " << std::strerror(errno);
        return {-1, 0, "", ""};
    }
    // Built before the fork, like argv and the environment, so the child has no need to allocate;
    // in a child forked from a threaded process the heap's lock may be held for good.
    const std::string cwd_text = cwd.string();
    const pid_t child = fork();
    if (child == 0) {
        start_child(argv, environment.data(), cwd_text, options, out_pipe[1], err_pipe[1],
                    start_pipe[1]);
    }
    // The parent must drop its write ends, or the pipes would never report their end:
    // collect_output would wait for its deadline and the read of the start pipe would block.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(start_pipe[1]);
    run_result result{-1, 0, "", ""};
    std::thread alongside;
    if (child > 0) {
        if (options.while_running) {
            // The thread is handed the id of the forked process, which is the first of `words`:
            // the tracer when traced_by is set, the shell in run_shell.
            alongside = std::thread(options.while_running, child);
        }
        collect_output(child, out_pipe[0], err_pipe[0], result);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    // Joined before the child is reaped: until then its process id can't be
    // taken by another process that the thread might signal.
    if (alongside.joinable()) {
        alongside.join();
    }
    int wait_status = 0;
    if (child < 0) {
        ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    } else if (waitpid(child, &wait_status, 0) != child) {
        ADD_FAILURE() << "waitpid failed: " << std::strerror(errno);
    }
    start_failure failure{};
    // A successful exec closed the write end, so the read returns 0 and nothing is reported. A
    // failed set-up left exactly one whole struct in the pipe.
    if (read(start_pipe[0], &failure, sizeof failure) == static_cast<ssize_t>(sizeof failure)) {
        ADD_FAILURE() << "could not start " << testing::PrintToString(words) << ": " << failure.step
                      << " failed: " << std::strerror(failure.error);
    }
    close(start_pipe[0]);
    if (WIFEXITED(wait_status)) {
        result.status = WEXITSTATUS(wait_status);
    }
    // A child ended by a signal keeps status -1, so a test can tell it from an ordinary exit by
    // either field.
    if (WIFSIGNALED(wait_status)) {
        result.signal = WTERMSIG(wait_status);
    }
    if (!options.messages_on_stderr) {
        EXPECT_EQ(result.err, "") << "nothing may go to standard error";
    }
    return result;
}

}  // namespace

fs::path tool_binary()
{
    // Made absolute because the child changes folder before the exec.
    return fs::absolute(environment_or("IMGSEAL_BINARY", IMGSEAL_DEFAULT_BINARY));
}

std::string tool_emulator()
{
    return environment_or("IMGSEAL_EMULATOR", "");
}

// The command line grows from the inside out: operands, the tool before them, the emulator before
// that if one is set, and traced_by in front, added by launch. The copy for an unprivileged run is
// needed only when root is really given up, and is removed after the run.
run_result run_imgseal(const fs::path& cwd, const std::vector<std::string>& operands,
                       const run_options& options)
{
    fs::path binary = tool_binary();
    fs::path tool_copy_folder;
    if (options.as_unprivileged_user && geteuid() == 0) {
        tool_copy_folder = make_folder_for_everyone("imgseal-tool");
        if (tool_copy_folder.empty()) {
            return {-1, 0, "", ""};
        }
        binary = copy_reachable_by_everyone(binary, tool_copy_folder);
    }
    std::vector<std::string> words;
    if (const std::string emulator = tool_emulator(); !emulator.empty()) {
        words.push_back(emulator);
    }
    words.push_back(binary.string());
    words.insert(words.end(), operands.begin(), operands.end());
    run_result result = launch(cwd, std::move(words), options);
    if (!tool_copy_folder.empty()) {
        std::error_code ignored;
        fs::remove_all(tool_copy_folder, ignored);
    }
    return result;
}

// Puts the tool under the name imgseal in a folder at the head of PATH, so the script can call it
// by that name while the rest of PATH still works.
run_result run_shell(const fs::path& cwd, const std::string& script, const run_options& options)
{
    // A folder of its own beside the test's, so the script's `ls` sees none of it.
    const fs::path bin = make_folder_for_everyone("imgseal-bin");
    if (bin.empty()) {
        return {-1, 0, "", ""};
    }
    fs::path binary = tool_binary();
    if (options.as_unprivileged_user && geteuid() == 0) {
        binary = copy_reachable_by_everyone(binary, bin / "tool");
    }
    const std::string emulator = tool_emulator();
    if (emulator.empty()) {
        // Exec'd directly, so the tool inherits the shell's descriptors and
        // limits and nothing else.
        fs::create_symlink(binary, bin / "imgseal");
    } else {
        // The exec makes the emulator take over the wrapper's process, so the script's job control
        // and signals reach it directly. "$@" passes the operands on unsplit, spaces and empty
        // ones included.
        write_file(bin / "imgseal",
                   "#!/bin/sh\nexec '" + emulator + "' '" + binary.string() + "' \"$@\"\n");
        // write_file creates files with mode 0644 at most, so the wrapper needs its execute bits
        // added.
        fs::permissions(bin / "imgseal", fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
    }
    const std::string command = "PATH='" + bin.string() + "':\"$PATH\"\n" + script;
    run_result result = launch(cwd, {"/bin/sh", "-c", command}, options);
    std::error_code ignored;
    fs::remove_all(bin, ignored);
    return result;
}

bool shell_succeeds(const std::string& command)
{
    // The redirection stands on a line of its own and applies to the shell itself, so it silences
    // all lines of `command`. A shell killed by a signal counts as failure.
    const int status = std::system(("exec > /dev/null 2>&1\n" + command).c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Inside single quotes only the quote itself is special: it's becomes 'it'\''s', which closes the
// string, adds an escaped quote and opens it again. Empty text becomes '', still one word.
std::string shell_word(const std::string& text)
{
    std::string word = "'";
    for (const char c : text) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

bool tool_has_ended(pid_t tool)
{
    // The state follows the command name, which may hold spaces and ')'. A
    // zombie shows as Z, and as X (dead) for a moment while it is reaped.
    const std::optional<std::string> stat = read_file("/proc/" + std::to_string(tool) + "/stat");
    // Searching from the right finds the end of the name: in "12 (a) b) S 1" the last ')' is
    // followed by a space and the state S. An unreadable file or a line too short counts as ended.
    const std::size_t name_end = stat ? stat->rfind(')') : std::string::npos;
    if (name_end == std::string::npos || name_end + 2 >= stat->size()) {
        return true;
    }
    const char state = (*stat)[name_end + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

// wchan names the kernel function the process sleeps in. The result is empty when the file can't
// be read, for instance because the process is gone.
std::string kernel_wait_of(pid_t tool)
{
    return read_file("/proc/" + std::to_string(tool) + "/wchan").value_or("");
}

bool wait_until(const std::function<bool()>& reached)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!reached() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // The condition is asked once more, even after the loop has seen it hold, so it must be
    // repeatable and stay true once reached. The last look also catches a change right at the
    // deadline.
    return reached();
}

bool wait_while_running(pid_t tool, const std::function<bool()>& reached)
{
    (void)wait_until([&] { return reached() || tool_has_ended(tool); });
    // Asked again because the tool may reach the condition and then end between two looks; the
    // tool's end alone doesn't make the result true.
    return reached();
}

// Builds a string that may hold zero bytes, at which a plain literal would stop. Only the low
// eight bits of a value count.
std::string bytes(std::initializer_list<unsigned> values)
{
    std::string text;
    for (const unsigned value : values) {
        text.push_back(static_cast<char>(value));
    }
    return text;
}

// Both fields go low byte first: a build id of 0x0102 and a CRC of 0x0F87 give the bytes 02 01 87
// 0F.
std::string header_bytes(std::uint16_t build_id, std::uint16_t crc)
{
    return {static_cast<char>(build_id & 0xFFU), static_cast<char>(build_id >> 8U),
            static_cast<char>(crc & 0xFFU), static_cast<char>(crc >> 8U)};
}

// The standard fixes the output of mt19937, so the same seed gives the same bytes on any platform,
// and a smaller size gives a prefix of a larger one.
std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& c : data) {
        c = static_cast<char>(generator() & 0xFFU);
    }
    return data;
}

// Starts from 0xFFFF and inverts nothing at the end. Empty data therefore gives 0xFFFF, and a
// single zero byte gives 0xFF ^ table[0xFF] = 0x00FF ^ 0x0F78 = 0x0F87.
std::uint16_t crc_of(const std::string& data)
{
    return crc_by_table(0xFFFF, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}

// Gives what crc_of gives for `size` zero bytes, without holding them all in memory. The CRC
// carries over from piece to piece: 2 * mib + 5 bytes go in as mib, mib and 5.
std::uint16_t crc_of_zeros(std::size_t size)
{
    const std::string zeros(mib, '\0');
    std::uint16_t crc = 0xFFFF;
    for (std::size_t done = 0; done < size; done += mib) {
        crc = crc_by_table(
            crc, {reinterpret_cast<const std::uint8_t*>(zeros.data()), std::min(mib, size - done)});
    }
    return crc;
}

namespace {

// Pads to four upper-case digits, so 0x1A becomes 001A.
std::string hex4(std::uint16_t value)
{
    char text[8];
    (void)std::snprintf(text, sizeof text, "%.4X", unsigned{value});
    return text;
}

}  // namespace

// A length of 1 and a CRC of 0x0F87 give the lines "Payload length 1" and "Written CRC 0x0F87 to
// file ..." after an empty one. Line ends are CR LF here and in the messages below, and
// comparisons are exact.
std::string success_output(std::size_t length, std::uint16_t crc, const std::string& target)
{
    return "\r\nPayload length " + std::to_string(length) + "\r\nWritten CRC 0x" + hex4(crc) +
           " to file " + target + "\r\n";
}

std::string open_failure_output(const std::string& name)
{
    return "Unable to open file " + name + "\r\n";
}

std::string too_large_output(const std::string& payload)
{
    return "Payload file " + payload + " is too large\r\n";
}

std::string is_the_payload_output(const std::string& target)
{
    return "Target file " + target + " is the payload file\r\n";
}

// Unlike the open failure, this message and the three below come after the payload length line, so
// `length` must be the one the tool announced.
std::string write_failure_output(std::size_t length, const std::string& target,
                                 const std::string& error)
{
    return "\r\nPayload length " + std::to_string(length) + "\r\nUnable to write file " + target +
           ": " + error + "\r\n";
}

std::string read_failure_output(std::size_t length, const std::string& payload,
                                const std::string& error)
{
    return "\r\nPayload length " + std::to_string(length) + "\r\nUnable to read file " + payload +
           ": " + error + "\r\n";
}

std::string changed_output(std::size_t length, const std::string& payload)
{
    return "\r\nPayload length " + std::to_string(length) + "\r\nPayload file " + payload +
           " changed while being read\r\n";
}

std::string shrank_output(std::size_t length, const std::string& payload)
{
    return "\r\nPayload length " + std::to_string(length) + "\r\nPayload file " + payload +
           " shrank while being read\r\n";
}

// Replaces any earlier contents. A write may take only part of the data, so the loop goes on from
// `done` until all of it is written.
void write_file(const fs::path& path, const std::string& data)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "can't create " << path << ": " << std::strerror(errno);
        return;
    }
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t wrote = write(fd, data.data() + done, data.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            ADD_FAILURE() << "writing " << path << " stopped after " << done << " of "
                          << data.size() << " bytes: " << std::strerror(errno);
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
    // Checked because some file systems report a failed write only at close.
    if (close(fd) != 0) {
        ADD_FAILURE() << "closing " << path << " failed: " << std::strerror(errno);
    }
}

// Reads to the end of the stream rather than asking for the size, which suits files under /proc
// that report a size of 0. Nothing is returned only if the open fails; an empty file gives an
// empty string.
std::optional<std::string> read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    return std::move(contents).str();
}

std::string file_or_missing(const fs::path& path)
{
    return read_file(path).value_or("<missing>");
}

// A missing file and an empty one both give 0.
std::uintmax_t size_or_zero(const fs::path& path)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

fs::path make_scratch_folder(const std::string& prefix)
{
    // mkdtemp replaces the six X in place, so `pattern` afterwards holds the real name. canonical
    // then resolves symbolic links in the temporary path.
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "can't make a folder " << pattern << ": " << std::strerror(errno);
        return {};
    }
    return fs::canonical(pattern);
}

void remove_scratch_folder(const fs::path& folder)
{
    if (folder.empty()) {
        return;
    }
    // A failed test's folder stays only when IMGSEAL_KEEP_FAILED is exactly 1; otherwise a hint is
    // printed and the folder goes like that of a passing test.
    if (testing::Test::HasFailure()) {
        if (environment_or("IMGSEAL_KEEP_FAILED", "") == "1") {
            std::cerr << "The failed test's folder is kept: " << folder.string() << '\n';
            return;
        }
        std::cerr << "IMGSEAL_KEEP_FAILED=1 keeps the failed test's folder for a look\n";
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// GoogleTest calls TearDown even when this assertion fails; `dir` is then empty, which
// remove_scratch_folder accepts.
void EndToEnd::SetUp()
{
    dir = make_scratch_folder("imgseal-test");
    ASSERT_FALSE(dir.empty());
}

void EndToEnd::TearDown()
{
    remove_scratch_folder(dir);
}

// Returns an empty string when the folder can be used, or else the reason it can't.
std::string EndToEnd::open_folder_to_everyone() const
{
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    if (geteuid() != 0) {
        return "";
    }
    // Every folder above it must be open to nobody too: TMPDIR may not be.
    const pid_t child = fork();
    if (child == 0) {
        // Tried in a child because dropping root can't be undone. access goes by the real user id,
        // which setuid called as root changes too.
        _exit(drop_privileges() && access(dir.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return std::string("can't check the folder as nobody: ") + std::strerror(errno);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "nobody (uid 65534) can't enter " + dir.string() +
               "; set TMPDIR to a folder every user can enter";
    }
    return "";
}

// ftruncate sets the size without writing data, so a large file takes hardly any disk space on
// file systems with holes. It reads as zeros, which crc_of_zeros can check.
void make_sparse_file(const fs::path& path, std::uintmax_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ADD_FAILURE() << "can't make " << path << " of " << size
                      << " bytes: " << std::strerror(errno);
    }
    if (fd >= 0) {
        close(fd);
    }
}

// True means the stream ended or `into` reached the limit, and false that time ran out. What
// `into` already holds counts towards the limit. With a limit of 10 and pieces of 4, full reads
// take 4, 4 and 2 bytes.
bool read_stream(int fd, std::string& into, const stream_read& how)
{
    const auto deadline = std::chrono::steady_clock::now() + how.time_limit;
    while (into.size() < how.limit) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "a read of the tool's output did not end in time";
            return false;
        }
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0) {
            continue;
        }
        if (!read_some(fd, into, std::min(how.piece, how.limit - into.size()))) {
            break;
        }
    }
    return true;
}

// `how` is copied, but `into` is filled by reference: it must outlive the thread and not be
// touched before the join. The jthread's destructor joins, yet the loop takes no stop request, so
// it can wait as long as the time limit.
std::jthread read_stream_aside(int fd, std::string& into, const stream_read& how)
{
    return std::jthread([fd, &into, how] { (void)read_stream(fd, into, how); });
}

std::jthread read_fifo(const fs::path& fifo, std::string& into, std::size_t limit)
{
    // Opened without waiting for a writer. Until a writer has come, poll
    // reports nothing, not a hang-up, so a read end of 0 is the writer's close.
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "can't open " << fifo << " for reading: " << std::strerror(errno);
        return {};
    }
    // The thread owns the descriptor and closes it once done. When the limit stops it early, that
    // close makes the writer's next write fail with EPIPE or raise SIGPIPE.
    return std::jthread([fd, &into, limit] {
        (void)read_stream(fd, into, {.limit = limit});
        close(fd);
    });
}

// Opening and closing a write end gives the reader its hang-up when no writer ever came; without
// it the join would last until the read's time limit. A writer that still has the FIFO open keeps
// the reader going.
void finish_fifo_read(std::jthread& reader, const fs::path& fifo)
{
    // ENXIO here means the reader has already closed its end.
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
    }
    if (reader.joinable()) {
        reader.join();
    }
}

// The CRC covers the payload alone, not the header. An empty payload gives just the four bytes 02
// 01 FF FF.
std::string image_of(const std::string& payload)
{
    return header_bytes(0x0102, crc_of(payload)) + payload;
}

}  // namespace imgseal_test
