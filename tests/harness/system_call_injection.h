// Runs the tool under strace, through the harness's launcher: once with
// stack traces, to learn which system calls the tool itself makes (not the
// dynamic loader before main), then again failing one of those calls with
// an error it can really return.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imgseal_runner.h"

namespace imgseal_test {

// One system call of a traced run, as strace -y printed it.
struct system_call {
    std::string name;  // strace's name: openat, newfstatat, pwrite64, ...
    std::string text;  // the call with its arguments, a descriptor's file in <...>
    // Its place among the process's calls of that name, the loader's
    // included: the N of strace's inject=...:when=N.
    int occurrence;
    std::vector<std::string> frames;  // the call's stack, innermost first
};

// Why the tool's system calls can't be failed here, or an empty string:
// strace with fault injection is missing, or the calls would be an
// emulator's. A test not named for strace (test_needs.h) fails.
std::string why_no_fault_injection();

// Options for run_imgseal that run the tool under strace with
// `strace_options`, what the tool prints on standard error left to the test.
run_options under_strace(const std::vector<std::string>& strace_options);

// `strace_options`, then those that fail `call` with `error` this time
// (inject=...:when=N) and trace only the calls of its name.
std::vector<std::string> failing(const system_call& call, int error,
                                 std::vector<std::string> strace_options);
// That inject=... argument's value, such as openat:error=EMFILE:when=4.
std::string injected_fault(const system_call& call, int error);

// The calls of a trace written by strace -f -y (and -k for the frames).
std::vector<system_call> parse_trace(const std::string& trace);

// The index of the first call made from the tool's own code, called from
// outside it: main, or a constructor of the tool's. The loader's calls
// before it are the loader's own stack, and libc's start-up runs with only
// the entry point of `executable` below it (a static build shows main by
// name). Every later call, exit_group included, belongs to the run. Empty
// if no call has such a stack.
std::optional<std::size_t> first_call_of_the_tool(const std::vector<system_call>& calls,
                                                  const std::filesystem::path& executable);

// A call a sanitized build's runtime makes for itself, such as the
// mmap of its shadow memory, not one the tool asked for.
bool made_by_sanitizer_runtime(const system_call& call);

// The first argument as traced, such as `4</tmp/x/out>` or `AT_FDCWD`.
std::string_view first_argument(const system_call& call);

// Whether two traces show the same call: its name and the file or
// descriptor it is made on.
bool same_call(const system_call& a, const system_call& b);

// The errors a call can really return where the tool makes it, each to be
// injected in turn. None, with the reason, for a call that can't fail here
// (a signal mask with valid arguments, F_GETFD of a descriptor the run
// holds); none and no reason for a call this table does not know yet.
struct error_choice {
    std::vector<int> errors;
    std::string_view why_none;
};
error_choice realistic_errors(const system_call& call);

// errno's name, such as ENOSPC, as strace's inject=...:error= takes it.
std::string_view errno_name(int error);

}  // namespace imgseal_test
