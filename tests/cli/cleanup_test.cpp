// What a failed run leaves: no half image under any name, the previous image
// kept where nothing of it was written yet, and links, other names and
// descriptors' names treated as the file they lead to. A target the run never
// changed stays as it was; one it created or changed goes, under whichever
// name leads to it.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "imgseal_runner.h"
#include "loop_mount.h"
#include "system_call_injection.h"
#include "test_needs.h"

namespace {

using namespace imgseal_test;

// A file-size limit of 8 blocks, as `ulimit -f 8` sets it: a seal of a MiB
// fails partway through.
constexpr rlim_t eight_blocks = rlim_t{8} * 512;

// An old image longer than a MiB's image, which the seal writes over and
// would cut short at the end, so that the limit stops it part way. A
// shorter one would grow, and where the file system reserves the growth
// first (ext4, xfs, tmpfs) the limit stops the run before its first byte.
// The scripts make theirs of 1048600 bytes.
const std::string previous_image = "previous image" + std::string(mib, '.');

// A script that runs `steps` from a working folder deeper than PATH_MAX,
// made in the test's folder ($top) and removed again after them.
std::string from_a_deep_working_folder(const std::string& steps)
{
    const std::string into_deep = R"(
top=$PWD
mkdir deep && cd deep || exit 90
level=$(printf 'd%.0s' $(seq 250))
for i in $(seq 20); do mkdir "$level" && cd -P "$level" || exit 91; done
)";
    return into_deep + steps + "\ncd \"$top\" && rm -rf deep\n";
}

TEST_F(Cleanup, FailedWritesAreReportedAndLeaveNoImage)
{
    const std::string payload = random_bytes(mib, 2);
    write_file(dir / "payload.bin", payload);

    // The device is full from the first byte; it is not a file to remove.
    run_result result = run_imgseal(dir, {"payload.bin", "258", "/dev/full"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, write_failure_output(mib, "/dev/full", "No space left on device"));
    EXPECT_TRUE(fs::exists("/dev/full"));

    // `ulimit -f 8`: the image outgrows the limit partway through.
    result =
        run_imgseal(dir, {"payload.bin", "258", "image.bin"}, {.file_size_limit = eight_blocks});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, write_failure_output(mib, "image.bin", "File too large"));
    EXPECT_FALSE(fs::exists(dir / "image.bin"));

    // A reader that stops early; the image can't all be delivered.
    ASSERT_EQ(mkfifo((dir / "image.fifo").c_str(), 0600), 0);
    std::string first_byte;
    std::jthread reader = read_fifo(dir / "image.fifo", first_byte, 1);
    result = run_imgseal(dir, {"payload.bin", "258", "image.fifo"});
    finish_fifo_read(reader, dir / "image.fifo");
    EXPECT_EQ(first_byte, bytes({0x02})) << "the reader's one byte: the build id's low byte";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, write_failure_output(mib, "image.fifo", "Broken pipe"));
}

// Each case under `ulimit -f 8`, in turn in one folder.
TEST_F(Cleanup, FailedSealLeavesNoPartialImageUnderAnyName)
{
    write_file(dir / "payload.bin", random_bytes(mib, 5));
    fs::create_directory(dir / "out");
    struct failing_seal {
        const char* what;
        std::string target;
        std::string fd3_path;
        std::function<void()> set_up;
        std::function<void()> check;
    };
    const auto previous_image_gone = [&] { EXPECT_FALSE(fs::exists(dir / "image.bin")); };
    const auto write_previous_image = [&] { write_file(dir / "image.bin", previous_image); };
    const failing_seal cases[] = {
        {"a symbolic link is left dangling, not pointing at an emptied file", "fw.img", "",
         [&] { fs::create_symlink("out/fw.img", dir / "fw.img"); },
         [&] {
             EXPECT_TRUE(fs::is_symlink(dir / "fw.img"));
             EXPECT_FALSE(fs::exists(dir / "out/fw.img"));
         }},
        {"another name of the same file keeps it, empty", "image.bin", "",
         [&] {
             write_previous_image();
             fs::create_hard_link(dir / "image.bin", dir / "out/also.bin");
         },
         [&] {
             previous_image_gone();
             EXPECT_EQ(read_file(dir / "out/also.bin"), "");
         }},
        {"a descriptor's name reaches the file it was opened on", "/dev/fd/3", "image.bin",
         write_previous_image, previous_image_gone},
        {"a descriptor's name reaches the file it was opened on", "/proc/self/fd/3", "image.bin",
         write_previous_image, previous_image_gone},
    };
    for (const failing_seal& failing : cases) {
        SCOPED_TRACE(failing.what + (": " + failing.target));
        failing.set_up();
        const run_result result =
            run_imgseal(dir, {"payload.bin", "258", failing.target},
                        {.file_size_limit = eight_blocks, .fd3_path = failing.fd3_path});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, write_failure_output(mib, failing.target, "File too large"));
        failing.check();
    }
}

// A folder, locked/, holding an old image, fw.img; once its permissions are
// read_and_enter_only, no user but root may add or remove a name in it.
fs::path folder_with_an_old_image(const fs::path& dir)
{
    fs::path locked = dir / "locked";
    fs::create_directory(locked);
    write_file(locked / "fw.img", previous_image);
    return locked;
}

constexpr fs::perms read_and_enter_only = fs::perms::owner_read | fs::perms::owner_exec |
                                          fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec;

TEST_F(Cleanup, FailedSealEmptiesAnImageItMayNotRemove)
{
    if (const std::string unreachable = open_folder_to_everyone(); !unreachable.empty()) {
        GTEST_SKIP() << unreachable;
    }
    write_file(dir / "payload.bin", random_bytes(mib, 6));
    const fs::path locked = folder_with_an_old_image(dir);
    fs::permissions(locked / "fw.img", fs::perms::all & ~fs::perms::owner_exec &
                                           ~fs::perms::group_exec & ~fs::perms::others_exec);
    fs::permissions(locked, read_and_enter_only);
    const run_result result =
        run_imgseal(dir, {"payload.bin", "258", "locked/fw.img"},
                    {.file_size_limit = eight_blocks, .as_unprivileged_user = true});
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, write_failure_output(mib, "locked/fw.img", "File too large"));
    EXPECT_EQ(read_file(locked / "fw.img"), "");
}

struct stat status_of(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status;
}

// A failed seal of a MiB (`ulimit -f 8`) into `target`, a name of `file`
// that the run can empty but not remove. Emptied, the file would be newer
// than its payload and pass for an image up to date: it is dated at the
// epoch, and `make -q` takes it as out of date.
void expect_failed_seal_leaves_it_out_of_date(const fs::path& dir, const std::string& target,
                                              const fs::path& file, const run_options& options)
{
    const run_result result = run_imgseal(dir, {"fw.bin", "258", target}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, write_failure_output(mib, target, "File too large"));
    const struct stat left = status_of(file);
    EXPECT_EQ(left.st_size, 0);
    EXPECT_EQ(left.st_mtim.tv_sec, 0);
    EXPECT_EQ(left.st_mtim.tv_nsec, 0);
    write_file(dir / "Makefile", target + ": fw.bin\n\timgseal fw.bin 258 " + target + "\n");
    EXPECT_TRUE(shell_succeeds("cd " + shell_word(dir.string()) + " && make -q " +
                               shell_word(target) + "; test $? -eq 1"))
        << "make -q takes " << target << " as up to date";
}

std::string why_no_make()
{
    return shell_succeeds("command -v make") ? "" : "needs make (apt-get install make)";
}

TEST_F(Cleanup, ImageInAFolderItMayNotWriteIsLeftOutOfDate)
{
    if (const std::string unreachable = open_folder_to_everyone(); !unreachable.empty()) {
        GTEST_SKIP() << unreachable;
    }
    if (const std::string missing = why_no_make(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    write_file(dir / "fw.bin", random_bytes(mib, 7));
    const fs::path locked = folder_with_an_old_image(dir);
    // The user's own file, whose times it may set, as root's run drops to nobody.
    if (geteuid() == 0) {
        ASSERT_EQ(chown((locked / "fw.img").c_str(), nobody, nobody), 0);
    }
    fs::permissions(locked, read_and_enter_only);
    expect_failed_seal_leaves_it_out_of_date(
        dir, "locked/fw.img", locked / "fw.img",
        {.file_size_limit = eight_blocks, .as_unprivileged_user = true});
    fs::permissions(locked, fs::perms::owner_all);
}

// A single file mounted into place, as `docker run -v fw.img:/out/fw.img`
// mounts it: its name can't be removed (EBUSY), and each name of it is left
// out of date.
TEST_F(Cleanup, ImageBindMountedIntoPlaceIsLeftOutOfDateAsRoot)
{
    if (const std::string missing = why_not_root("to bind-mount a file"); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    if (const std::string missing = why_no_make(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    write_file(dir / "fw.bin", random_bytes(mib, 8));
    fs::create_directory(dir / "out");
    struct bind_mounted {
        const char* what;
        std::string source;  // the file mounted onto the target
        std::string target;
    };
    const bind_mounted cases[] = {
        {"onto another name", "fw.img", "out/fw.img"},
        {"onto itself", "out/fw.img", "out/fw.img"},
    };
    for (const bind_mounted& mounted : cases) {
        SCOPED_TRACE(mounted.what);
        write_file(dir / mounted.target, "");
        write_file(dir / mounted.source, previous_image);
        const fs::path target = dir / mounted.target;
        ASSERT_EQ(mount((dir / mounted.source).c_str(), target.c_str(), nullptr, MS_BIND, nullptr),
                  0)
            << std::strerror(errno);
        expect_failed_seal_leaves_it_out_of_date(dir, mounted.target, target,
                                                 {.file_size_limit = eight_blocks});
        EXPECT_EQ(umount2(target.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        const struct stat source = status_of(dir / mounted.source);
        EXPECT_EQ(source.st_size, 0);
        EXPECT_EQ(source.st_mtim.tv_sec, 0) << "the file itself, by its own name";
        fs::remove(dir / mounted.source);
        fs::remove(target);
    }
}

// From a working folder deeper than PATH_MAX, the target's path can't be
// resolved; the name as given still names the half image, and goes.
TEST_F(Cleanup, FailedSealRemovesItsTargetWhereThePathCantBeResolved)
{
    const std::string script = from_a_deep_working_folder(R"(
head -c 1048576 /dev/zero > payload.bin
head -c 1048600 /dev/zero > old.img
for target in new.img old.img; do
    (ulimit -f 8; exec imgseal payload.bin 258 "$target" >> "$top/out.txt")
    echo $? >> "$top/status.txt"
done
ls > "$top/left.txt"
)");
    ASSERT_EQ(run_shell(dir, script).status, 0);
    EXPECT_EQ(file_or_missing(dir / "status.txt"), "1\n1\n");
    EXPECT_EQ(file_or_missing(dir / "out.txt"),
              write_failure_output(mib, "new.img", "File too large") +
                  write_failure_output(mib, "old.img", "File too large"));
    EXPECT_EQ(file_or_missing(dir / "left.txt"), "payload.bin\n");
}

// Every descriptor the run needs is had before the image is touched.
TEST_F(Cleanup, TooFewDescriptorsLeaveThePreviousImageAsItWas)
{
    if (!tool_emulator().empty()) {
        GTEST_SKIP() << "an emulator needs descriptors of its own under the limit";
    }
    write_file(dir / "nine.bin", "123456789");
    write_file(dir / "fw.img", "previous image");
    EXPECT_EQ(run_shell(dir, "(ulimit -n 5; exec imgseal nine.bin 258 fw.img) > out.txt").status,
              1);
    EXPECT_EQ(file_or_missing(dir / "out.txt"), open_failure_output("fw.img"));
    EXPECT_EQ(file_or_missing(dir / "fw.img"), "previous image");

    // A file made through a dangling symbolic link goes again; the link stays.
    fs::create_directory(dir / "out");
    fs::create_symlink("out/new.img", dir / "new.img");
    EXPECT_EQ(run_shell(dir, "(ulimit -n 5; exec imgseal nine.bin 258 new.img) > out.txt").status,
              1);
    EXPECT_EQ(file_or_missing(dir / "out.txt"), open_failure_output("new.img"));
    EXPECT_TRUE(fs::is_symlink(dir / "new.img"));
    EXPECT_FALSE(fs::exists(dir / "out/new.img"));
}

// Writes `file` until the file system has no room left, then gives back
// `left_free` bytes of it.
void fill_file_system(const fs::path& file, std::size_t left_free)
{
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const std::string block(std::size_t{64} * 1024, 'f');
    off_t written = 0;
    ssize_t got = 0;
    while ((got = write(fd, block.data(), block.size())) > 0) {
        written += got;
    }
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(ftruncate(fd, written - static_cast<off_t>(left_free)), 0);
    close(fd);
}

std::set<std::string> names_in(const fs::path& folder)
{
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A new target on an ext4 file system with room for less than the image.
// The space is asked for as a whole before anything is written, so the run
// fails without reading a byte of the payload (whose access time the mount
// keeps strictly) and leaves no file behind.
TEST_F(Cleanup, NewTargetOnAFullExt4FileSystemFailsBeforeAnyByteIsWrittenAsRoot)
{
    const loop_mount ext4(
        dir,
        {.type = "ext4", .package = "e2fsprogs", .size = 16 * mib, .mount_options = "strictatime"});
    if (!ext4.problem.empty()) {
        GTEST_SKIP() << ext4.problem;
    }
    const fs::path& mounted = ext4.mount_point;

    const std::string payload = random_bytes(4 * mib, 25);
    write_file(mounted / "payload.bin", payload);
    const timespec long_ago[2] = {{1000, 0}, {1000, 0}};  // access and modification
    EXPECT_EQ(utimensat(AT_FDCWD, (mounted / "payload.bin").c_str(), long_ago, 0), 0);
    fill_file_system(mounted / "filler", mib);
    const std::set<std::string> names_before = names_in(mounted);

    const run_result result = run_imgseal(mounted, {"payload.bin", "258", "fw.img"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, write_failure_output(4 * mib, "fw.img", "No space left on device"));
    EXPECT_EQ(names_in(mounted), names_before);
    struct stat status {};
    EXPECT_EQ(stat((mounted / "payload.bin").c_str(), &status), 0);
    EXPECT_EQ(status.st_atim.tv_sec, 1000) << "the payload was read";

    // With the filler gone, the same run seals.
    fs::remove(mounted / "filler");
    const run_result sealed = run_imgseal(mounted, {"payload.bin", "258", "fw.img"});
    EXPECT_EQ(sealed.status, 0);
    EXPECT_TRUE(read_file(mounted / "fw.img") == image_of(payload));
}

// An existing empty target on ext4, where the run reserves the image's
// space before its first write. A run that fails before a byte of the image
// reached it leaves its length, bytes and time stamp as they were, whatever
// the reservation did: refused, it has still dated the file; it may have
// taken part of the space, growing the file, or all of it. Dated now, the
// empty file would pass for an image up to date.
TEST_F(Cleanup, EarlyFailureKeepsAnEmptyTargetsTimeStampOnExt4AsRootUnderStrace)
{
    const loop_mount ext4(dir, {.type = "ext4", .package = "e2fsprogs", .size = 16 * mib});
    if (!ext4.problem.empty()) {
        GTEST_SKIP() << ext4.problem;
    }
    if (const std::string missing = why_no_fault_injection(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const fs::path& mounted = ext4.mount_point;
    const fs::path target = mounted / "fw.img";
    const std::size_t length = 4 * mib;
    write_file(mounted / "payload.bin", random_bytes(length, 26));
    const std::vector<std::string> operands = {"payload.bin", "258", "fw.img"};
    const timespec long_ago[2] = {{978307200, 987654321}, {978307200, 123456789}};
    const auto empty_and_dated_long_ago = [&] {
        write_file(target, "");
        ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), long_ago, 0), 0);
    };

    // The first write into the image, as a run with nothing failed makes it.
    empty_and_dated_long_ago();
    const fs::path trace = dir / "trace.txt";
    (void)run_imgseal(mounted, operands, under_strace({"-qq", "-y", "-o", trace.string()}));
    const std::vector<system_call> calls = parse_trace(read_file(trace).value_or(""));
    const auto first_write = std::find_if(calls.begin(), calls.end(), [&](const system_call& c) {
        return (c.name.starts_with("write") || c.name.starts_with("pwrite")) &&
               first_argument(c).ends_with("/fw.img>");
    });
    ASSERT_NE(first_write, calls.end());

    struct early_failure {
        const char* what;
        std::function<void()> set_up;
        run_options options;
        std::string error;     // as the failure line gives it
        bool time_stamp_kept;  // false where the run may not set it
    };
    const early_failure cases[] = {
        {"a file-size limit one byte short of the image refuses the reservation",
         [] {},
         {.file_size_limit = length + 3},
         "File too large",
         true},
        {"the first write fails with nothing written, after the reservation took the space", [] {},
         under_strace(failing(*first_write, EIO, {"-qq", "-o", "/dev/null"})), "Input/output error",
         true},
        {"the same, where the time stamp can't be put back (another user's file)", [] {},
         under_strace({"-qq", "-o", "/dev/null", "-e", "trace=" + first_write->name + ",utimensat",
                       "-e", "inject=" + injected_fault(*first_write, EIO), "-e",
                       "inject=utimensat:error=EPERM"}),
         "Input/output error", false},
        // Last, as it leaves the file system full.
        {"the file system has room for part of the image: the reservation takes it, and fails",
         [&] { fill_file_system(mounted / "filler", mib); },
         {},
         "No space left on device",
         true},
    };
    for (const early_failure& failing_early : cases) {
        SCOPED_TRACE(failing_early.what);
        empty_and_dated_long_ago();
        failing_early.set_up();
        const run_result result = run_imgseal(mounted, operands, failing_early.options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, write_failure_output(length, "fw.img", failing_early.error));
        const struct stat left = status_of(target);
        EXPECT_EQ(left.st_size, 0);
        if (failing_early.time_stamp_kept) {
            EXPECT_EQ(left.st_mtim.tv_sec, long_ago[1].tv_sec);
            EXPECT_EQ(left.st_mtim.tv_nsec, long_ago[1].tv_nsec);
        }
        EXPECT_TRUE(read_file(target) == "") << "the reservation's zeros are left";
    }
}

// `ulimit -f 0`: the first write fails with nothing written, so the old
// image was never touched and stays; a file the run made goes.
TEST_F(Cleanup, FirstWriteThatWritesNothingKeepsTheOldImage)
{
    write_file(dir / "payload.bin", "123456789");
    for (const std::string& old : {std::string("old image"), std::string(70000, 'o')}) {
        SCOPED_TRACE(old.size());
        write_file(dir / "out", old);
        const run_result result =
            run_imgseal(dir, {"payload.bin", "258", "out"}, {.file_size_limit = 0});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, write_failure_output(9, "out", "File too large"));
        EXPECT_TRUE(read_file(dir / "out") == old);
    }
    const run_result result =
        run_imgseal(dir, {"payload.bin", "258", "new.img"}, {.file_size_limit = 0});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, write_failure_output(9, "new.img", "File too large"));
    EXPECT_FALSE(fs::exists(dir / "new.img"));
}

// The status of a file the run has just made can't be read: the open gives
// up, and the file goes again rather than pass for an image that is up to
// date. Made by its own name, or behind a dangling symbolic link.
TEST_F(Cleanup, FileTheRunJustMadeGoesWhenTheOpenGivesUpUnderStrace)
{
    if (const std::string missing = why_no_fault_injection(); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    write_file(dir / "nine.bin", "123456789");
    fs::create_symlink("made.img", dir / "link.img");
    for (const std::string target : {"new.img", "link.img"}) {
        SCOPED_TRACE(target);
        const std::string made = target == "new.img" ? "new.img" : "made.img";
        const std::vector<std::string> operands = {"nine.bin", "258", target};
        write_file(dir / "out.txt", "");
        const fs::path trace = dir / "trace.txt";
        run_options traced = under_strace({"-qq", "-y", "-o", trace.string()});
        traced.stdout_path = (dir / "out.txt").string();
        (void)run_imgseal(dir, operands, traced);
        const std::vector<system_call> calls = parse_trace(read_file(trace).value_or(""));
        fs::remove(trace);
        fs::remove(dir / made);
        // The open that creates the file, then the first status query of
        // the descriptor it returned.
        const auto creating = std::find_if(calls.begin(), calls.end(), [&](const system_call& c) {
            return c.name.starts_with("open") &&
                   c.text.find("\"" + target + "\"") != std::string::npos &&
                   c.text.find("O_CREAT") != std::string::npos &&
                   c.text.find(") = -1") == std::string::npos;
        });
        ASSERT_NE(creating, calls.end());
        // strace -y shows the descriptor as 3</path/of/made.img>.
        const std::string returned = creating->text.substr(creating->text.rfind("= ") + 2);
        const std::string fd = returned.substr(0, returned.find('<')) + "<";
        const auto status_query =
            std::find_if(creating + 1, calls.end(), [&](const system_call& c) {
                return c.name.find("stat") != std::string::npos &&
                       first_argument(c).starts_with(fd);
            });
        ASSERT_NE(status_query, calls.end());

        write_file(dir / "out.txt", "");
        run_options failing_status =
            under_strace(failing(*status_query, EIO, {"-qq", "-o", "/dev/null"}));
        failing_status.stdout_path = (dir / "out.txt").string();
        EXPECT_EQ(run_imgseal(dir, operands, failing_status).status, 1);
        EXPECT_EQ(read_file(dir / "out.txt"), "Unable to open file " + target + "\r\n");
        EXPECT_FALSE(fs::exists(dir / made));
    }
}

// From a working folder deeper than PATH_MAX, where no path of the target
// can be resolved as a whole: a failed run into a symbolic link removes the
// file behind it, made or changed by the run, and leaves the links (one of
// them through another).
TEST_F(Cleanup, FileBehindASymbolicLinkGoesFromADeepWorkingFolder)
{
    const std::string script = from_a_deep_working_folder(R"(
head -c 1048576 /dev/zero > payload.bin
mkdir images
ln -s images/made.img made.lnk
head -c 1048600 /dev/zero > images/old.img
ln -s ../images/old.img images/up && ln -s images/up old.lnk
for target in made.lnk old.lnk; do
    (ulimit -f 8; exec imgseal payload.bin 258 "$target" >> "$top/out.txt")
    echo $? >> "$top/status.txt"
done
ls . images > "$top/left.txt"
)");
    ASSERT_EQ(run_shell(dir, script).status, 0);
    EXPECT_EQ(read_file(dir / "status.txt"), "1\n1\n");
    EXPECT_EQ(read_file(dir / "out.txt"),
              write_failure_output(1 << 20U, "made.lnk", "File too large") +
                  write_failure_output(1 << 20U, "old.lnk", "File too large"));
    EXPECT_EQ(read_file(dir / "left.txt"),
              std::string(".:\nimages\nmade.lnk\nold.lnk\npayload.bin\n\nimages:\nup\n"));
}

}  // namespace
