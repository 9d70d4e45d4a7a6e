#include "system_call_injection.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <utility>

#include "test_needs.h"

namespace imgseal_test {

namespace fs = std::filesystem;

namespace {

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes)
{
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [text](std::string_view prefix) { return text.starts_with(prefix); });
}

// The second argument, where fcntl and ioctl keep their command.
std::string_view second_argument(const system_call& call)
{
    std::string_view rest = call.text;
    const std::size_t comma = rest.find(", ");
    if (comma == std::string_view::npos) {
        return {};
    }
    rest.remove_prefix(comma + 2);
    return rest.substr(0, rest.find_first_of(",)"));
}

// strace -y shows a pipe's or socket's descriptor as 1<pipe:[1234]>, a
// file's as 4</path/to/file>.
bool is_stream_descriptor(std::string_view argument)
{
    return argument.find("<pipe:") != std::string_view::npos ||
           argument.find("<socket:") != std::string_view::npos;
}

// strace on PATH, if installed.
std::optional<fs::path> find_strace()
{
    const char* search_path = std::getenv("PATH");
    std::istringstream folders(search_path != nullptr ? search_path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / "strace";
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string why_no_fault_injection()
{
    if (!named_as_needing(test_need::strace)) {
        return "runs the tool under strace, and is not named so";
    }
    if (!tool_emulator().empty()) {
        return "under IMGSEAL_EMULATOR the system calls are the emulator's";
    }
    const std::optional<fs::path> strace = find_strace();
    if (!strace || !shell_succeeds("exec " + shell_word(strace->string()) +
                                   " -qq -o /dev/null -e inject=getpid:error=EIO true")) {
        return "needs strace with fault injection (apt-get install strace)";
    }
    return "";
}

run_options under_strace(const std::vector<std::string>& strace_options)
{
    std::vector<std::string> tracer{find_strace().value_or("strace").string()};
    tracer.insert(tracer.end(), strace_options.begin(), strace_options.end());
    tracer.emplace_back("--");
    return {.messages_on_stderr = true, .traced_by = std::move(tracer)};
}

std::vector<std::string> failing(const system_call& call, int error,
                                 std::vector<std::string> strace_options)
{
    strace_options.insert(strace_options.end(), {"-e", "trace=" + call.name, "-e",
                                                 "inject=" + injected_fault(call, error)});
    return strace_options;
}

std::string injected_fault(const system_call& call, int error)
{
    return call.name + ":error=" + std::string(errno_name(error)) +
           ":when=" + std::to_string(call.occurrence);
}

std::vector<system_call> parse_trace(const std::string& trace)
{
    std::vector<system_call> calls;
    std::map<std::string, int, std::less<>> seen;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(" > ")) {
            if (!calls.empty()) {
                calls.back().frames.push_back(line.substr(3));
            }
            continue;
        }
        // With -f every line starts with the process id.
        std::string_view rest = line;
        const std::size_t after_pid = rest.find_first_not_of("0123456789");
        if (after_pid != std::string_view::npos && after_pid > 0) {
            rest.remove_prefix(after_pid);
            rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        }
        // Signals (--- ... ---), the exit (+++ ... +++) and a call's resumed
        // half (<... name resumed>) are no calls of their own.
        const std::size_t open_paren = rest.find('(');
        if (open_paren == 0 || open_paren == std::string_view::npos ||
            starts_with_any(rest, {"---", "+++", "<..."})) {
            continue;
        }
        const std::string name(rest.substr(0, open_paren));
        if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
            continue;
        }
        calls.push_back({name, std::string(rest), ++seen[name], {}});
    }
    return calls;
}

std::optional<std::size_t> first_call_of_the_tool(const std::vector<system_call>& calls,
                                                  const fs::path& executable)
{
    // strace names each frame's object by the path it is mapped from.
    const std::string tool_frame = executable.string() + "(";
    for (std::size_t index = 0; index < calls.size(); ++index) {
        const std::vector<std::string>& frames = calls[index].frames;
        const auto in_tool = [&](const std::string& frame) {
            return frame.starts_with(tool_frame);
        };
        const auto tool_frame_at = std::find_if(frames.begin(), frames.end(), in_tool);
        const bool called_from_outside =
            tool_frame_at != frames.end() &&
            std::find_if_not(tool_frame_at, frames.end(), in_tool) != frames.end();
        // A static build has libc inside it, and main's name shows instead.
        const bool in_main = std::any_of(frames.begin(), frames.end(), [&](const std::string& f) {
            return f.starts_with(tool_frame + "main+");
        });
        if (called_from_outside || in_main) {
            return index;
        }
    }
    return std::nullopt;
}

bool made_by_sanitizer_runtime(const system_call& call)
{
    // The tool's own calls go through libc, whose wrappers the sanitizers
    // intercept; the runtime's own bookkeeping calls the kernel directly.
    return !call.frames.empty() &&
           (call.frames.front().find("__sanitizer::") != std::string::npos ||
            call.frames.front().find("/libasan.so") != std::string::npos ||
            call.frames.front().find("/libubsan.so") != std::string::npos);
}

std::string_view first_argument(const system_call& call)
{
    std::string_view rest = call.text;
    rest.remove_prefix(std::min(rest.find('(') + 1, rest.size()));
    return rest.substr(0, rest.find_first_of(",)"));
}

bool same_call(const system_call& a, const system_call& b)
{
    // A pipe's inode number, pipe:[1234], is new in every run.
    const auto without_inode = [](std::string_view argument) {
        const std::size_t inode = argument.find(":[");
        return argument.substr(0, inode);
    };
    return a.name == b.name && without_inode(first_argument(a)) == without_inode(first_argument(b));
}

namespace {

// 32-bit hosts name some calls apart by their wider arguments.
std::string_view without_width(std::string_view name)
{
    static constexpr std::pair<std::string_view, std::string_view> wide_names[] = {
        {"fstat64", "fstat"},          {"stat64", "stat"},           {"lstat64", "lstat"},
        {"fstatat64", "newfstatat"},   {"fstatfs64", "fstatfs"},     {"statfs64", "statfs"},
        {"fcntl64", "fcntl"},          {"ftruncate64", "ftruncate"}, {"truncate64", "truncate"},
        {"fadvise64_64", "fadvise64"}, {"sendfile64", "sendfile"},   {"_llseek", "lseek"},
    };
    for (const auto& [wide, plain] : wide_names) {
        if (name == wide) {
            return plain;
        }
    }
    return name;
}

}  // namespace

error_choice realistic_errors(const system_call& call)
{
    const std::string_view name = without_width(call.name);
    const std::string_view first = first_argument(call);
    const bool by_descriptor = first.find('<') != std::string_view::npos;
    if (name == "openat" || name == "open" || name == "creat") {
        return {{EMFILE}, {}};  // ulimit -n; the same path as EACCES or ENOSPC
    }
    if (name == "newfstatat" || name == "fstat" || name == "stat" || name == "lstat" ||
        name == "statx") {
        // By descriptor, as from a network or FUSE file system that can no
        // longer reach the file; by path, a folder closed to us meanwhile.
        const bool of_descriptor =
            name == "fstat" || call.text.find("AT_EMPTY_PATH") != std::string::npos;
        return {{of_descriptor ? EIO : EACCES}, {}};
    }
    if (name == "fcntl") {
        const std::string_view command = second_argument(call);
        if (command == "F_DUPFD" || command == "F_DUPFD_CLOEXEC") {
            return {{EMFILE}, {}};
        }
        if (command == "F_SETPIPE_SZ") {
            return {{EPERM}, {}};  // above an unprivileged user's pipe limit
        }
        if (command.starts_with("F_SETLK") || command.starts_with("F_OFD_SETLK")) {
            return {{ENOLCK}, {}};
        }
        if (command == "F_GETFD" || command == "F_SETFD" || command == "F_GETFL" ||
            command == "F_SETFL" || command == "F_GETPIPE_SZ") {
            return {{}, "fails only on a descriptor that is not open"};
        }
        return {};
    }
    if (name == "fadvise64") {
        return {{}, "fails only on a pipe or on arguments no run passes"};
    }
    if (name == "flock") {
        // NFS without its lock manager; a lock tried without waiting may be
        // another run's.
        if (call.text.find("LOCK_NB") != std::string::npos) {
            return {{ENOLCK, EWOULDBLOCK}, {}};
        }
        return {{ENOLCK}, {}};
    }
    if (name == "fstatfs" || name == "statfs") {
        return {{EIO}, {}};
    }
    if (name == "fallocate") {
        // Full, or a file system that can't reserve space: two paths.
        return {{ENOSPC, EOPNOTSUPP}, {}};
    }
    if (name == "write" || name == "pwrite64" || name == "writev" || name == "pwritev" ||
        name == "pwritev2" || name == "sendto") {
        if (is_stream_descriptor(first)) {
            return {{EPIPE}, {}};  // the reader left
        }
        // A full disk, which an overwrite on copy-on-write file systems can
        // meet too, and a device error: two paths where a full disk is
        // worth a second try.
        return {{ENOSPC, EIO}, {}};
    }
    if (name == "read" || name == "pread64" || name == "readv" || name == "preadv" ||
        name == "preadv2") {
        return {{EIO}, {}};
    }
    if (name == "ftruncate" || name == "truncate") {
        return {{EIO}, {}};
    }
    if (name == "close") {
        if (is_stream_descriptor(first)) {
            return {{}, "closing a pipe has nothing to flush"};
        }
        return {{EIO}, {}};  // NFS and FUSE report a failed write-back at the close
    }
    if (name == "fsync" || name == "fdatasync" || name == "sync_file_range") {
        return {{EIO}, {}};
    }
    if (name == "unlink" || name == "unlinkat" || name == "rmdir") {
        return {{EACCES}, {}};
    }
    if (name == "rename" || name == "renameat" || name == "renameat2" || name == "link" ||
        name == "linkat") {
        return {{EIO}, {}};
    }
    if (name == "readlink" || name == "readlinkat") {
        return {{EIO}, {}};
    }
    if (name == "getcwd") {
        return {{ERANGE}, {}};  // a working folder deeper than PATH_MAX
    }
    if (name == "dup" || name == "dup2" || name == "dup3") {
        return {{EMFILE}, {}};
    }
    if (name == "poll" || name == "ppoll") {
        return {{ENOMEM}, {}};
    }
    if (name == "signalfd" || name == "signalfd4") {
        return {{EMFILE}, {}};
    }
    if (name == "copy_file_range") {
        return {{EXDEV, EIO}, {}};
    }
    if (name == "sendfile" || name == "splice") {
        return {{EIO}, {}};
    }
    if (name == "ioctl" && by_descriptor) {
        const std::string_view request = second_argument(call);
        if (request.starts_with("FICLONE")) {
            return {{EOPNOTSUPP, EXDEV}, {}};
        }
    }
    if (name == "access" || name == "faccessat" || name == "faccessat2") {
        return {{EACCES}, {}};
    }
    if (name == "lseek") {
        return {{}, "fails only on a pipe or at an offset out of range"};
    }
    if (name == "rt_sigaction" || name == "rt_sigprocmask" || name == "rt_sigpending" ||
        name == "sigaltstack") {
        return {{}, "fails only on arguments no run passes"};
    }
    if (name == "exit_group" || name == "exit") {
        return {{}, "ends the process"};
    }
    if (name == "getpid" || name == "gettid" || name == "getuid" || name == "geteuid" ||
        name == "getgid" || name == "getegid" || name == "umask") {
        return {{}, "never fails"};
    }
    return {};
}

std::string_view errno_name(int error)
{
    switch (error) {
        case EACCES:
            return "EACCES";
        case EIO:
            return "EIO";
        case EMFILE:
            return "EMFILE";
        case ENOLCK:
            return "ENOLCK";
        case ENOMEM:
            return "ENOMEM";
        case ENOSPC:
            return "ENOSPC";
        case EOPNOTSUPP:
            return "EOPNOTSUPP";
        case EPERM:
            return "EPERM";
        case EPIPE:
            return "EPIPE";
        case ERANGE:
            return "ERANGE";
        case EXDEV:
            return "EXDEV";
        case EWOULDBLOCK:
            return "EAGAIN";  // the same number, by strace's name for it
        default:
            return "";
    }
}

}  // namespace imgseal_test
