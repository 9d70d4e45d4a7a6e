// Every system call a seal makes can fail. For a seal into a new file, over
// an existing image longer and one shorter than the new, into a pipe, of an empty payload and onto
// the end of a standard output that is a file (>>), each call the tool makes (not the dynamic
// loader's before main) is failed in turn, each occurrence of it, with an error it can really
// return, and every run must still keep the tool's three promises:
//   - status 0 means the image is exactly what was reported;
//   - a run that fails before it has written a byte of the image leaves the
//     target as it was (a file it created is gone again);
//   - one that fails later leaves no half image under any name.
// A failure is status 1 with one of the documented lines, naming the
// injected error where the line gives a reason.
//
// strace finds the calls: one run with stack traces (-k) tells the tool's
// calls from the loader's by their stack, since only a call made from the
// tool's own code has a frame of the tool called from outside it. That
// holds whatever the tool's first call is, and unlike a comparison with a
// trivial program's start-up it does not depend on the libraries or the
// sanitizers the tool is built with. Each call is then failed by strace's
// inject=NAME:when=N, N counting every call of that name the process made,
// the loader's included; the run is the same up to that call, which each
// injection checks in its own trace. Calls that can't fail where the tool
// makes them are listed with the reason; a call the table of errors does
// not know yet fails the test.

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "imgseal_runner.h"
#include "system_call_injection.h"

namespace {

using namespace imgseal_test;

enum class seal_target {
    new_file,
    existing_image,
    growing_image,  // an old image shorter than the new one
    standard_output_pipe,
    standard_output_file,  // opened for appending and holding earlier output, as >> does
};

struct scenario {
    const char* name;
    std::size_t payload_size;  // over two chunks, so a write can fail between them
    seal_target target;
};

const scenario scenarios[] = {
    {"NewFile", 2 * mib + mib / 2, seal_target::new_file},
    // Longer than the new image, so that its tail is cut off.
    {"ExistingImage", 2 * mib + mib / 2, seal_target::existing_image},
    // Shorter than the new image, whose growth is reserved first where the
    // file system reserves space.
    {"GrowingImage", 2 * mib + mib / 2, seal_target::growing_image},
    {"Pipe", 2 * mib + mib / 2, seal_target::standard_output_pipe},
    {"EmptyPayload", 0, seal_target::new_file},
    {"AppendedToStandardOutput", 2 * mib + mib / 2, seal_target::standard_output_file},
};

// Named in a failure's heading.
void PrintTo(const scenario& tried, std::ostream* out)
{
    *out << tried.name;
}

// One injection: the call, and the error it returns this time.
struct injection {
    const system_call& call;
    int error;
};

class SystemCallFailures : public testing::TestWithParam<scenario> {
protected:
    void SetUp() override
    {
        root = make_scratch_folder("imgseal-syscalls");
        ASSERT_FALSE(root.empty());
        work = root / "work";
        fs::create_directory(work);
    }
    void TearDown() override { remove_scratch_folder(root); }

    seal_target kind() const { return GetParam().target; }
    bool target_is_standard_output() const
    {
        return kind() == seal_target::standard_output_pipe ||
               kind() == seal_target::standard_output_file;
    }
    std::string target_name() const
    {
        return target_is_standard_output() ? "/dev/stdout" : "fw.img";
    }
    // The file the image goes to, if it is one.
    std::string target_file() const
    {
        return kind() == seal_target::standard_output_file ? "bundle.bin" : "fw.img";
    }

    // The folder as the run starts: the payload, and the old image or the
    // earlier output.
    void prepare_folder()
    {
        for (const fs::directory_entry& entry : fs::directory_iterator(work)) {
            if (entry.path().filename() != "payload.bin") {
                fs::remove_all(entry.path());
            }
        }
        if (kind() == seal_target::existing_image || kind() == seal_target::growing_image) {
            write_file(work / "fw.img", old_image);
        }
        if (kind() == seal_target::standard_output_file) {
            write_file(work / "bundle.bin", earlier_output);
        }
    }

    std::set<std::string> folder_names() const
    {
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(work)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    run_result run(const std::vector<std::string>& strace_options) const
    {
        run_options options = under_strace(strace_options);
        if (kind() == seal_target::standard_output_file) {
            options.stdout_path = (work / "bundle.bin").string();
            options.stdout_appended = true;
        }
        return run_imgseal(work, {"payload.bin", "258", target_name()}, options);
    }

    // Which of the three promises `run` broke, after `failed` (or after no
    // failure at all), as text; empty if it kept them all.
    std::string broken_promises(const run_result& run, const injection* failed,
                                bool image_begun) const;
    // The same for what the run left in the folder after status 1.
    std::string broken_by_failure(bool image_begun) const;

    fs::path root;
    fs::path work;
    fs::path tool;
    std::string payload;
    std::string image;
    std::string report;
    std::string old_image;
    std::string earlier_output = "output of an earlier step\n";
};

std::string shown(const std::string& text, std::size_t limit = 160)
{
    std::string quoted = testing::PrintToString(text.substr(0, limit));
    if (text.size() > limit) {
        quoted += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return quoted;
}

std::string shown(const std::set<std::string>& names)
{
    std::string list;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : ", ") + name;
    }
    return "{" + list + "}";
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : "; ") + part;
    }
    return text;
}

// The descriptor or path a call is made on: `4</.../fw.img>`, or for
// openat(AT_FDCWD, "fw.img", ...) the path.
std::string_view operand(const system_call& call)
{
    const std::string_view first = first_argument(call);
    if (!first.starts_with("AT_FDCWD")) {
        return first;
    }
    std::string_view rest = std::string_view(call.text).substr(call.text.find(", ") + 2);
    return rest.substr(0, rest.find(", "));
}

// A status query of standard output or error: the run's way of telling
// whether the target is one of them.
bool queries_standard_stream(const system_call& call)
{
    const std::string_view stream = first_argument(call);
    return (call.name == "newfstatat" || call.name == "fstat" || call.name == "statx" ||
            call.name == "fstat64" || call.name == "fstatat64") &&
           (stream.starts_with("1<") || stream.starts_with("2<"));
}

std::string SystemCallFailures::broken_promises(const run_result& run, const injection* failed,
                                                bool image_begun) const
{
    std::vector<std::string> broken;
    // With standard output the target, the messages go to standard error.
    // Where the status of a standard stream could not be read, the run
    // can't tell whether that stream is the target: its messages may go to
    // the other stream, never into the image, and where neither can take
    // them the run fails unreported.
    const bool stream_unknown = failed != nullptr && queries_standard_stream(failed->call);
    std::string messages = target_is_standard_output() ? run.err : run.out;
    if (!target_is_standard_output() && !run.err.empty()) {
        if (stream_unknown && run.out.empty()) {
            messages = run.err;
        } else {
            broken.push_back(shown(run.err) + " on standard error");
        }
    }
    if (read_file(work / "payload.bin") != payload) {
        broken.push_back("the payload was changed");
    }
    const std::set<std::string> names = folder_names();
    const std::optional<std::string> written = read_file(work / target_file());
    if (run.signal != 0) {
        broken.push_back(std::string("killed by ") + strsignal(run.signal));
    } else if (run.status == 0) {
        if (messages != report) {
            broken.push_back("status 0 with the report " + shown(messages));
        }
        if (kind() == seal_target::standard_output_pipe) {
            if (run.out != image) {
                broken.push_back("status 0 with " + shown(run.out, 16) +
                                 " down the pipe, not the image");
            }
        } else {
            const std::string expected =
                kind() == seal_target::standard_output_file ? earlier_output + image : image;
            if (written != expected) {
                broken.push_back("status 0 with " + shown(written.value_or("(none)"), 32) + " in " +
                                 target_file() + ", not " +
                                 (kind() == seal_target::standard_output_file
                                      ? "the earlier output and the image"
                                      : "the image"));
            }
            if (names != std::set<std::string>{"payload.bin", target_file()}) {
                broken.push_back("status 0 leaving the folder as " + shown(names));
            }
        }
    } else if (run.status == 1) {
        const std::string target = target_name();
        const std::string reason = failed != nullptr ? std::strerror(failed->error) : "";
        const std::string length_line = "\r\nPayload length " + std::to_string(payload.size());
        const std::string payload_lines[] = {
            "Unable to open file payload.bin\r\n",
            length_line + "\r\nUnable to read file payload.bin: " + reason + "\r\n",
        };
        const std::string target_lines[] = {
            "Unable to open file " + target + "\r\n",
            length_line + "\r\nUnable to write file " + target + ": " + reason + "\r\n",
        };
        // A call on the payload fails as the payload's, one on the target
        // as the target's; any other, such as a descriptor limit, as either.
        const std::string_view about = failed != nullptr ? operand(failed->call) : "";
        std::set<std::string> documented;
        if (about.find(target_file()) == std::string_view::npos) {
            documented.insert(std::begin(payload_lines), std::end(payload_lines));
        }
        if (about.find("payload.bin") == std::string_view::npos) {
            documented.insert(std::begin(target_lines), std::end(target_lines));
        }
        // A report that could not be written is the one failure that says
        // nothing: there is nowhere to say it. A report into a pipe is
        // written with pwritev2, which can decline to wait for room.
        const bool report_failed =
            failed != nullptr &&
            (failed->call.name.starts_with("write") || failed->call.name == "pwritev2") &&
            first_argument(failed->call).starts_with(target_is_standard_output() ? "2<" : "1<");
        if (documented.count(messages) == 0 &&
            !((report_failed || stream_unknown) && messages.empty())) {
            broken.push_back("status 1 with " + shown(messages) + ", no documented failure line");
        }
        if (kind() == seal_target::standard_output_pipe && !image.starts_with(run.out)) {
            broken.push_back("status 1 with " + shown(run.out, 16) +
                             " down the pipe, which is not the start of the image");
        }
        if (const std::string left = broken_by_failure(image_begun); !left.empty()) {
            broken.push_back("status 1 " + left);
        }
    } else {
        broken.push_back("status " + std::to_string(run.status));
    }
    return joined(broken);
}

std::string SystemCallFailures::broken_by_failure(bool image_begun) const
{
    const std::set<std::string> names = folder_names();
    const std::optional<std::string> written = read_file(work / target_file());
    switch (kind()) {
        case seal_target::new_file:
            if (names != std::set<std::string>{"payload.bin"}) {
                return "leaving " + shown(names) + " where the run found only payload.bin";
            }
            return "";
        case seal_target::existing_image:
        case seal_target::growing_image:
            if (!image_begun && written != old_image) {
                return "before a byte of the image was written, leaving " + shown(names) +
                       (written ? " and fw.img not the old image" : ": the old image destroyed");
            }
            if (image_begun && names != std::set<std::string>{"payload.bin"}) {
                return "after the image was begun, leaving " + shown(names) + " (fw.img of " +
                       std::to_string(written.value_or("").size()) + " bytes)";
            }
            return "";
        case seal_target::standard_output_pipe:
            return "";
        case seal_target::standard_output_file:
            if (written != earlier_output) {
                return "leaving " + shown(written.value_or("(none)"), 32) +
                       " in bundle.bin, not the earlier output alone";
            }
            return "";
    }
    return "";
}

// The call as traced, its arguments cut short, paths from the folder.
std::string shown_call(const system_call& call, const fs::path& folder)
{
    std::string text = call.text.substr(0, 90);
    const std::string prefix = folder.string() + "/";
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix)) {
        text.erase(at, prefix.size());
    }
    return text + (call.text.size() > 90 ? "..." : "");
}

// The calls that change the target's bytes or its name, on its descriptor
// or by its path. A cut to the length the file has, `kept_length`, which
// checks that the file may be cut, changes none of it, and a reservation
// (fallocate) is given back by the undoing of a run that wrote nothing.
bool changes_target(const system_call& call, const fs::path& target, std::size_t kept_length)
{
    static const std::set<std::string, std::less<>> changing = {
        "write",     "pwrite64",    "writev",          "pwritev",    "pwritev2",
        "ftruncate", "ftruncate64", "copy_file_range", "sendfile",   "sendfile64",
        "splice",    "ioctl",       "truncate",        "truncate64", "rename",
        "renameat",  "renameat2",   "unlink",          "unlinkat"};
    if (call.text.find(" = -1 ") != std::string::npos) {
        return false;
    }
    if (call.name == "openat" || call.name == "open") {
        return call.text.find("O_TRUNC") != std::string::npos &&
               call.text.find('"' + target.filename().string() + '"') != std::string::npos;
    }
    if (changing.count(call.name) == 0) {
        return false;
    }
    if (call.name.starts_with("ftruncate") &&
        call.text.find(", " + std::to_string(kept_length) + ")") != std::string::npos) {
        return false;
    }
    return call.text.find("<" + target.string() + ">") != std::string::npos ||
           call.text.find('"' + target.filename().string() + '"') != std::string::npos;
}

TEST_P(SystemCallFailures, EachCallFailedInTurnKeepsThePromises)
{
    if (const std::string missing = why_no_fault_injection(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    tool = fs::canonical(tool_binary());
    const scenario& tried = GetParam();
    payload = random_bytes(tried.payload_size, 71);
    write_file(work / "payload.bin", payload);
    image = header_bytes(258, crc_of(payload)) + payload;
    report = success_output(payload.size(), crc_of(payload), target_name());
    const std::string older_payload =
        random_bytes(kind() == seal_target::growing_image ? mib : 3 * mib, 72);
    old_image = header_bytes(7, crc_of(older_payload)) + older_payload;
    const auto started = std::chrono::steady_clock::now();

    // The run as it goes with nothing failed, with each call's stack.
    prepare_folder();
    const fs::path discovery_trace = root / "discovery.trace";
    const run_result clean = run({"-f", "-qq", "-y", "-k", "-o", discovery_trace.string()});
    ASSERT_EQ(broken_promises(clean, nullptr, false), "")
        << "the traced run with no call failed; strace said " << shown(clean.err);
    const std::vector<system_call> calls = parse_trace(read_file(discovery_trace).value_or(""));
    const std::optional<std::size_t> first = first_call_of_the_tool(calls, tool);
    ASSERT_TRUE(first) << "no call in " << calls.size() << " traced has a frame of " << tool
                       << " (strace -k shows the stacks)";
    std::size_t image_begins = calls.size();
    for (std::size_t index = *first; index < calls.size(); ++index) {
        if (changes_target(calls[index], work / "fw.img", old_image.size())) {
            image_begins = index;
            break;
        }
    }

    std::vector<std::string> violations;
    std::map<std::string, int> not_failed;  // "name (why)" and how often
    std::size_t injections = 0;
    const fs::path injection_trace = root / "injection.trace";
    for (std::size_t index = *first; index < calls.size(); ++index) {
        const system_call& call = calls[index];
        if (made_by_sanitizer_runtime(call)) {
            ++not_failed[call.name + " (the sanitizer runtime's own)"];
            continue;
        }
        const error_choice choice = realistic_errors(call);
        if (choice.errors.empty()) {
            if (choice.why_none.empty()) {
                violations.push_back("no error chosen for " + call.name +
                                     " in realistic_errors: " + shown_call(call, work));
            } else {
                ++not_failed[call.name + " (" + std::string(choice.why_none) + ")"];
            }
            continue;
        }
        for (const int error : choice.errors) {
            const injection failed{call, error};
            const std::string fault = injected_fault(call, error);
            prepare_folder();
            const run_result faulty =
                run(failing(call, error, {"-f", "-qq", "-y", "-o", injection_trace.string()}));
            ++injections;
            std::string where = shown_call(call, work) + " [inject=" + fault + "]";
            // The run must have got as far as the call the first run made.
            const std::vector<system_call> traced =
                parse_trace(read_file(injection_trace).value_or(""));
            const std::size_t place = static_cast<std::size_t>(call.occurrence) - 1;
            if (traced.size() <= place || !same_call(traced[place], call) ||
                traced[place].text.find("(INJECTED)") == std::string::npos) {
                violations.push_back(where + ": the run went another way before this call; " +
                                     "strace said " + shown(faulty.err));
                continue;
            }
            const std::string broken = broken_promises(faulty, &failed, index > image_begins);
            if (!broken.empty()) {
                violations.push_back(where.append(": ").append(broken));
            }
        }
    }

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::ostringstream summary;
    summary << tried.name << ": " << calls.size() - *first << " calls of the tool after " << *first
            << " before main (the loader's); " << injections << " injections in " << seconds
            << " s; not failed:";
    for (const auto& [call, times] : not_failed) {
        summary << "\n  " << times << " x " << call;
    }
    std::cout << summary.str() << '\n';
    RecordProperty("injections", static_cast<int>(injections));

    EXPECT_GT(injections, 0U) << "no call of the tool was failed";
    std::string listed;
    for (const std::string& violation : violations) {
        listed += "\n  " + violation;
    }
    EXPECT_TRUE(violations.empty())
        << violations.size() << " injections broke a promise:" << listed;
}

INSTANTIATE_TEST_SUITE_P(Seals, SystemCallFailures, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<scenario>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
