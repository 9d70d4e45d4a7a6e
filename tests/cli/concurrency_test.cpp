// Other processes at work beside a seal: other runs sealing the same target,
// a holder of the target's lock, a holder of a lease on the payload, and
// writers that change the payload while it is read.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "imgseal_runner.h"

namespace {

using namespace imgseal_test;

TEST_F(Concurrency, RunsSealingOneTargetAtOnceLeaveOneOfTheirImagesWhole)
{
    const std::size_t sizes[] = {10, 3 * mib, 8 * mib + 1, mib, 5 * mib + 3, 17};
    std::vector<std::string> images;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const std::string payload = random_bytes(sizes[i], static_cast<unsigned>(i));
        write_file(dir / ("payload" + std::to_string(i)), payload);
        images.push_back(image_of(payload));
    }
    std::vector<run_result> results(std::size(sizes));
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        runs.emplace_back([&, i] {
            results[i] = run_imgseal(dir, {"payload" + std::to_string(i), "258", "fw.img"});
        });
    }
    for (std::thread& run : runs) {
        run.join();
    }
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        EXPECT_EQ(results[i].status, 0);
        EXPECT_EQ(results[i].out, success_output(sizes[i], crc_of(images[i].substr(4)), "fw.img"));
    }
    const std::optional<std::string> final_image = read_file(dir / "fw.img");
    ASSERT_TRUE(final_image);
    EXPECT_NE(std::find(images.begin(), images.end(), *final_image), images.end())
        << "fw.img is " << final_image->size() << " bytes, none of the images";
}

// Whether `tool` waits for a lock, as /proc/locks shows a blocked request:
// "1: -> FLOCK  ADVISORY  WRITE <pid> <device>:<inode> 0 EOF".
bool waits_for_a_lock(pid_t tool)
{
    std::istringstream locks(read_file("/proc/locks").value_or(""));
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string number, arrow, kind, mode, access, pid;
        words >> number >> arrow >> kind >> mode >> access >> pid;
        if (arrow == "->" && pid == std::to_string(tool)) {
            return true;
        }
    }
    return false;
}

// Another run holds the target's lock; while it does, the file may be
// removed or replaced under the same name, as a failed or a later run does.
TEST_F(Concurrency, RunWaitsForTheTargetsLockThenWritesTheFileItsPathNames)
{
    write_file(dir / "payload.bin", "123456789");
    const fs::path target = dir / "fw.img";
    enum class meanwhile { kept, removed, replaced };
    for (const meanwhile change : {meanwhile::kept, meanwhile::removed, meanwhile::replaced}) {
        SCOPED_TRACE(static_cast<int>(change));
        write_file(target, "previous image");
        const int holder = open(target.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
        const auto release_once_it_waits = [&](pid_t tool) {
            EXPECT_TRUE(wait_while_running(tool, [tool] { return waits_for_a_lock(tool); }))
                << "the run never waited for the lock";
            EXPECT_EQ(read_file(target), "previous image") << "written while the lock was held";
            if (change != meanwhile::kept) {
                fs::remove(target);
            }
            if (change == meanwhile::replaced) {
                write_file(dir / "new.img", "another run's image");
                fs::rename(dir / "new.img", target);
            }
            close(holder);
        };
        const run_result result = run_imgseal(dir, {"payload.bin", "258", "fw.img"},
                                              {.while_running = release_once_it_waits});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, success_output(9, 0x6F91, "fw.img"));
        EXPECT_EQ(read_file(target), image_of("123456789"));
    }
}

// How far `tool` has written into `file` through a descriptor of its own,
// from /proc/PID/fdinfo; -1 while it holds none.
long long written_into(pid_t tool, const fs::path& file)
{
    const fs::path process = "/proc/" + std::to_string(tool);
    std::error_code gone;
    for (fs::directory_iterator fd(process / "fd", gone); !gone && fd != fs::directory_iterator();
         fd.increment(gone)) {
        std::error_code closed;
        if (fs::read_symlink(fd->path(), closed) != file) {
            continue;
        }
        std::istringstream info(read_file(process / "fdinfo" / fd->path().filename()).value_or(""));
        std::string key;
        long long position = -1;
        info >> key >> position;
        return key == "pos:" ? position : -1;
    }
    return -1;
}

bool is_stopped(pid_t tool)
{
    const std::optional<std::string> stat = read_file("/proc/" + std::to_string(tool) + "/stat");
    const std::size_t name_end = stat ? stat->rfind(')') : std::string::npos;
    return name_end != std::string::npos && name_end + 2 < stat->size() &&
           (*stat)[name_end + 2] == 'T';
}

// Stops `writer` by SIGSTOP once it has written part of its image of
// `image_length` bytes into `target`; false if it had written it all by
// then.
bool stop_mid_image(pid_t writer, const fs::path& target, long long image_length)
{
    const fs::path file = fs::weakly_canonical(target);
    (void)wait_while_running(writer, [&] { return written_into(writer, file) > 4; });
    kill(writer, SIGSTOP);
    (void)wait_until([&] { return is_stopped(writer) || tool_has_ended(writer); });
    const long long written = written_into(writer, file);
    return written > 4 && written < image_length;
}

// A run whose payload another run is still sealing, as its target, waits
// for that run and seals the image it finished; meanwhile it leaves its
// own target as it was. Its lock is waited for with the writer stopped half
// way through the image, which today's run would take as it stands.
TEST_F(Concurrency, PayloadAnotherRunIsSealingIsSealedOnceThatRunIsDone)
{
    const std::uintmax_t size = 64 * mib;
    make_sparse_file(dir / "payload.bin", size);
    const long long image_length = static_cast<long long>(size) + 4;
    ASSERT_EQ(mkfifo((dir / "image.fifo").c_str(), 0600), 0);
    struct reader_target {
        const char* name;
        std::optional<std::string> before;  // a file's bytes as the reader starts
    };
    // A FIFO is kept open while the run waits: let go of, it would end.
    const reader_target targets[] = {
        {"new.img", std::nullopt},
        {"old.img", "an older image of fw.img"},
        {"image.fifo", std::nullopt},
    };
    for (const reader_target& target : targets) {
        SCOPED_TRACE(target.name);
        const fs::path target_path = dir / target.name;
        const bool streamed = fs::is_fifo(target_path);
        run_result reader{};
        std::string received;
        bool stopped_mid_image = false;
        for (int attempt = 0; attempt < 5 && !stopped_mid_image; ++attempt) {
            fs::remove(dir / "fw.img");
            if (!streamed) {
                fs::remove(target_path);
            }
            if (target.before) {
                write_file(target_path, *target.before);
            }
            const auto check_it_waits = [&](pid_t tool) {
                EXPECT_TRUE(wait_while_running(tool, [tool] { return waits_for_a_lock(tool); }))
                    << "the run did not wait for the payload's writer";
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                EXPECT_FALSE(tool_has_ended(tool)) << "the run ended while the writer was stopped";
                if (!streamed) {
                    EXPECT_TRUE(read_file(target_path) == target.before)
                        << "the target was changed while the run waited: it is "
                        << size_or_zero(target_path) << " bytes";
                }
            };
            const auto read_while_stopped = [&](pid_t writer) {
                stopped_mid_image = stop_mid_image(writer, dir / "fw.img", image_length);
                if (stopped_mid_image) {
                    std::jthread fifo_reader;
                    if (streamed) {
                        fifo_reader = read_fifo(target_path, received);
                    }
                    reader = run_imgseal(dir, {"fw.img", "258", target.name},
                                         {.while_running = [&](pid_t tool) {
                                             check_it_waits(tool);
                                             kill(writer, SIGCONT);
                                         }});
                    if (streamed) {
                        finish_fifo_read(fifo_reader, target_path);
                    }
                }
                kill(writer, SIGCONT);  // if caught too late, once it had written its image
            };
            const run_result writer = run_imgseal(dir, {"payload.bin", "258", "fw.img"},
                                                  {.while_running = read_while_stopped});
            EXPECT_EQ(writer.status, 0);
            EXPECT_EQ(writer.out, success_output(size, crc_of_zeros(size), "fw.img"));
        }
        ASSERT_TRUE(stopped_mid_image) << "the writer was never caught half way";
        const std::optional<std::string> sealed = read_file(dir / "fw.img");
        ASSERT_TRUE(sealed);
        EXPECT_EQ(reader.status, 0);
        EXPECT_EQ(reader.out, success_output(sealed->size(), crc_of(*sealed), target.name));
        const std::string image = streamed ? received : read_file(target_path).value_or("");
        EXPECT_TRUE(image == image_of(*sealed))
            << "the image is " << image.size() << " bytes, not the image of the finished fw.img";
    }
}

// The wait for the payload's writer comes before any signal is held: a run
// waiting there ends by the signal at once, with its target as it found it.
TEST_F(Concurrency, RunWaitingForThePayloadsWriterEndsAtOnceByASignal)
{
    write_file(dir / "fw.img", image_of("123456789"));
    const int writer = open((dir / "fw.img").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(writer, LOCK_EX), 0);
    bool ended_at_once = false;
    const run_result result = run_imgseal(
        dir, {"fw.img", "258", "copy.img"}, {.while_running = [&](pid_t tool) {
            EXPECT_TRUE(wait_while_running(tool, [tool] { return waits_for_a_lock(tool); }))
                << "the run did not wait for the payload's writer";
            kill(tool, SIGTERM);
            ended_at_once = wait_until([tool] { return tool_has_ended(tool); });
        }});
    close(writer);
    EXPECT_TRUE(ended_at_once) << "the run went on waiting after SIGTERM";
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(dir / "copy.img"));
}

// Two runs each sealing the other's payload, started at once: neither
// waits for the other forever, and the two images are exactly what running
// them one after the other gives, in one order or the other.
TEST_F(Concurrency, RunsSealingEachOthersPayloadAtOnceSealInOneOrder)
{
    int first_a = 0;
    int first_b = 0;
    for (unsigned pair = 0; pair < 100; ++pair) {
        SCOPED_TRACE(pair);
        // Large enough that the runs overlap; the lengths tell the orders apart.
        const std::string a = random_bytes(4 * mib, 2 * pair);
        const std::string b = random_bytes(3 * mib + 1, 2 * pair + 1);
        write_file(dir / "a.img", a);
        write_file(dir / "b.img", b);
        run_result a_into_b{};
        std::thread beside([&] { a_into_b = run_imgseal(dir, {"a.img", "258", "b.img"}); });
        const run_result b_into_a = run_imgseal(dir, {"b.img", "258", "a.img"});
        beside.join();
        ASSERT_EQ(a_into_b.status, 0) << a_into_b.out;
        ASSERT_EQ(b_into_a.status, 0) << b_into_a.out;
        const std::string now_a = read_file(dir / "a.img").value_or("");
        const std::string now_b = read_file(dir / "b.img").value_or("");
        if (now_b == image_of(a) && now_a == image_of(now_b)) {
            ++first_a;
            EXPECT_EQ(a_into_b.out, success_output(a.size(), crc_of(a), "b.img"));
            EXPECT_EQ(b_into_a.out, success_output(now_b.size(), crc_of(now_b), "a.img"));
        } else if (now_a == image_of(b) && now_b == image_of(now_a)) {
            ++first_b;
            EXPECT_EQ(b_into_a.out, success_output(b.size(), crc_of(b), "a.img"));
            EXPECT_EQ(a_into_b.out, success_output(now_a.size(), crc_of(now_a), "b.img"));
        } else {
            ADD_FAILURE() << "a.img is " << now_a.size() << " bytes, b.img " << now_b.size()
                          << ", the images of neither order";
        }
    }
    RecordProperty("a_sealed_first", first_a);
    RecordProperty("b_sealed_first", first_b);
}

TEST_F(Concurrency, PayloadUnderAWriteLeaseIsSealedOnceTheHolderLetsGo)
{
    write_file(dir / "payload.bin", "123456789");
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const std::string payload_path = (dir / "payload.bin").string();
    const pid_t holder = fork();
    if (holder == 0) {
        // The holder is told of the tool's open by SIGIO, kept pending here
        // and waited for: the lease is let go only once the tool waits for it.
        sigset_t lease_break;
        sigemptyset(&lease_break);
        sigaddset(&lease_break, SIGIO);
        const int fd = open(payload_path.c_str(), O_RDONLY);
        const bool taken = sigprocmask(SIG_BLOCK, &lease_break, nullptr) == 0 && fd >= 0 &&
                           fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
        char news = taken ? 'y' : 'n';
        if (write(ready[1], &news, 1) != 1 || !taken) {
            _exit(1);
        }
        const timespec limit{60, 0};
        news = sigtimedwait(&lease_break, nullptr, &limit) == SIGIO ? 'b' : 't';
        fcntl(fd, F_SETLEASE, F_UNLCK);
        _exit(write(ready[1], &news, 1) == 1 ? 0 : 1);
    }
    close(ready[1]);
    char taken = 'n';
    if (read(ready[0], &taken, 1) != 1 || taken != 'y') {
        close(ready[0]);
        waitpid(holder, nullptr, 0);
        GTEST_SKIP() << "no write lease can be taken here";
    }
    const run_result result = run_imgseal(dir, {"payload.bin", "258", "image.bin"});
    char broken = 'n';
    EXPECT_EQ(read(ready[0], &broken, 1), 1);
    EXPECT_EQ(broken, 'b') << "the lease holder was never told of the tool's open";
    close(ready[0]);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, success_output(9, 0x6F91, "image.bin"));
    EXPECT_EQ(read_file(dir / "image.bin"), image_of("123456789"));
}

// While another process rewrites the payload, every run either seals an
// image whose header matches its payload or fails, and then leaves no
// regular-file image. A stream is written in two passes, which can differ.
TEST_F(Concurrency, PayloadRewrittenDuringTheRunNeverYieldsAMismatchedImage)
{
    const std::size_t size = 32 * mib;
    write_file(dir / "payload.bin", random_bytes(size, 3));
    ASSERT_EQ(mkfifo((dir / "image.fifo").c_str(), 0600), 0);
    const int fd = open((dir / "payload.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // A jthread: a failed check below ends the test, and with it this thread.
    std::jthread rewriter([&](const std::stop_token& stop) {
        std::mt19937 generator(4);
        while (!stop.stop_requested()) {
            const auto word = static_cast<std::uint32_t>(generator());
            const off_t at = static_cast<off_t>(generator() % (size - sizeof word));
            EXPECT_EQ(pwrite(fd, &word, sizeof word, at), static_cast<ssize_t>(sizeof word));
        }
    });
    for (const std::string target : {"image.bin", "image.fifo"}) {
        SCOPED_TRACE(target);
        const bool streamed = target == "image.fifo";
        int refused = 0;
        for (int run = 0; run < 4; ++run) {
            std::optional<std::string> image;
            std::string received;
            std::jthread reader;
            if (streamed) {
                reader = read_fifo(dir / target, received);
            }
            const run_result result = run_imgseal(dir, {"payload.bin", "258", target});
            if (streamed) {
                finish_fifo_read(reader, dir / target);
                image = received;
            } else {
                image = read_file(dir / target);
            }
            if (result.status == 0) {
                if (!image || image->size() != size + 4) {
                    ADD_FAILURE() << "run " << run << " sealed, but the image is "
                                  << (image ? std::to_string(image->size()) + " bytes" : "missing");
                    continue;
                }
                const std::uint16_t crc = crc_of(image->substr(4));
                EXPECT_EQ(image->substr(0, 4), header_bytes(0x0102, crc));
                EXPECT_EQ(result.out, success_output(size, crc, target));
            } else {
                ++refused;
                EXPECT_EQ(result.status, 1);
                EXPECT_EQ(result.out, changed_output(size, "payload.bin"));
                EXPECT_TRUE(streamed || !image);
            }
        }
        RecordProperty(streamed ? "refused_streamed_runs" : "refused_runs", refused);
    }
    rewriter.request_stop();
    rewriter.join();
    close(fd);
}

// A payload a generator is still appending to.
TEST_F(Concurrency, PayloadAppendedToDuringTheRunIsRefusedAndLeavesNoImage)
{
    make_sparse_file(dir / "payload.bin", 512 * mib);
    const fs::path image = dir / "image.bin";
    const run_result result = run_imgseal(
        dir, {"payload.bin", "258", "image.bin"}, {.while_running = [&](pid_t tool) {
            // Once the image has bytes, the run has measured the payload
            // under its lock; an append before that is simply sealed.
            wait_while_running(tool, [&] {
                std::error_code missing;
                return fs::exists(image, missing) && fs::file_size(image, missing) > 0;
            });
            const int appender = open((dir / "payload.bin").c_str(), O_WRONLY | O_APPEND);
            EXPECT_EQ(write(appender, "x", 1), 1);
            close(appender);
        }});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, changed_output(512 * mib, "payload.bin"));
    EXPECT_FALSE(fs::exists(image));
}

// What counts as the payload changing during a seal: only its bytes (its
// size, its modification time, a read past its end), never a change of its
// metadata alone.

constexpr std::uintmax_t payload_size = std::uintmax_t{512} << 20U;

// Each change is made while the seal is still reading the payload, once
// the image exists; the seal must still succeed with the whole image.
TEST_F(Concurrency, MetadataChangedDuringTheSealLeavesItWhole)
{
    struct metadata_change {
        const char* what;
        std::function<int(const fs::path&)> make;
    };
    const metadata_change changes[] = {
        {"chmod to the same mode", [](const fs::path& p) { return chmod(p.c_str(), 0644); }},
        {"a new hard link",
         [](const fs::path& p) { return link(p.c_str(), (p.string() + ".link").c_str()); }},
        {"a rename",
         [](const fs::path& p) { return rename(p.c_str(), (p.string() + ".moved").c_str()); }},
        {"an extended attribute",
         [](const fs::path& p) { return setxattr(p.c_str(), "user.built_by", "ci", 2, 0); }},
        {"touch -a",
         [](const fs::path& p) {
             const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
             return utimensat(AT_FDCWD, p.c_str(), times, 0);
         }},
    };
    for (const metadata_change& change : changes) {
        SCOPED_TRACE(change.what);
        fs::remove(dir / "payload.bin");
        fs::remove(dir / "image.bin");
        make_sparse_file(dir / "payload.bin", payload_size);
        ASSERT_EQ(chmod((dir / "payload.bin").c_str(), 0644), 0);
        int made = 0;
        int error = 0;
        const run_result result = run_imgseal(
            dir, {"payload.bin", "258", "image.bin"}, {.while_running = [&](pid_t tool) {
                wait_while_running(tool, [&] {
                    std::error_code missing;
                    return fs::exists(dir / "image.bin", missing);
                });
                made = change.make(dir / "payload.bin");
                error = errno;
                EXPECT_FALSE(tool_has_ended(tool)) << "the seal ended before the change";
            }});
        if (made != 0 && error == ENOTSUP) {
            continue;  // no user extended attributes on this file system
        }
        EXPECT_EQ(made, 0);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out.substr(0, result.out.find("\r\nWritten CRC 0x")),
                  "\r\nPayload length " + std::to_string(payload_size));
        std::error_code missing;
        EXPECT_EQ(fs::file_size(dir / "image.bin", missing), payload_size + 4);
        fs::remove(dir / "payload.bin.link");
        fs::remove(dir / "payload.bin.moved");
    }
}

}  // namespace
