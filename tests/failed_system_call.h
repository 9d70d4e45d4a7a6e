// Fails one chosen system call of a run of the tool, through strace's fault
// injection: the run is traced once to find the call, then run again with
// that one occurrence failing.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "imgseal_runner.h"

namespace imgseal_test {

// Why a test of this kind can't run here, or an empty string.
inline std::string why_no_fault_injection()
{
    if (!tool_emulator().empty()) {
        return "strace would trace the emulator, not the tool";
    }
    if (std::system("strace -qq -o /dev/null -e inject=getpid:error=EIO true 2>/dev/null") != 0) {
        return "needs strace with fault injection (apt-get install strace)";
    }
    return "";
}

// LeakSanitizer can't run under ptrace and says so on standard error, which
// may be where the report goes, so a sanitized tool under strace leaves
// leak checks out; every other sanitizer check stays.
inline constexpr const char* under_strace =
    "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace";

inline int shell_status(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the tool with `arguments` (operands, then any shell redirections)
// from `dir` under strace, and returns the system calls it made, one line
// each.
inline std::vector<std::string> traced_calls(const fs::path& dir, const std::string& arguments)
{
    const fs::path trace = dir / "trace.txt";
    (void)shell_status("cd '" + dir.string() + "' && " + under_strace + " -qq -o '" +
                       trace.string() + "' '" + tool_binary().string() + "' " + arguments);
    std::vector<std::string> calls;
    std::ifstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        calls.push_back(line);
    }
    fs::remove(trace);
    return calls;
}

// One system call of a run: its name, and which of the run's calls of that
// name it is, counting from 1.
struct chosen_call {
    std::string name;
    int occurrence;
};

// The first traced call from index `from` on that `is_it` picks.
inline std::optional<chosen_call> find_call(const std::vector<std::string>& calls,
                                            const std::function<bool(const std::string&)>& is_it,
                                            std::size_t from = 0)
{
    for (std::size_t i = from; i < calls.size(); ++i) {
        if (!is_it(calls[i])) {
            continue;
        }
        const std::string name = calls[i].substr(0, calls[i].find('('));
        int occurrence = 0;
        for (std::size_t j = 0; j <= i; ++j) {
            occurrence += calls[j].rfind(name + "(", 0) == 0 ? 1 : 0;
        }
        return chosen_call{name, occurrence};
    }
    return std::nullopt;
}

// Runs the tool as traced_calls does, with `call` failing with `error` (an
// errno name such as EIO); returns the exit status.
inline int run_with_failing_call(const fs::path& dir, const chosen_call& call,
                                 const std::string& error, const std::string& arguments)
{
    return shell_status("cd '" + dir.string() + "' && " + under_strace +
                        " -qq -o /dev/null -e trace=" + call.name + " -e inject=" + call.name +
                        ":error=" + error + ":when=" + std::to_string(call.occurrence) + " '" +
                        tool_binary().string() + "' " + arguments);
}

}  // namespace imgseal_test
