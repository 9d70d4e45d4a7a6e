// Runs the built imgseal as its own process in a fresh temporary folder and
// checks the exact bytes it prints, its exit status and the image it leaves.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "imgseal_runner.h"

namespace {

using namespace imgseal_test;

// The payload exists here, so a refusal can only come from the number of operands. The
// four-operand case also names a usable target, and the missing image.bin shows that the count is
// judged before any file is created.
TEST_F(EndToEnd, WrongOperandCountPrintsUsageAndOpensNothing)
{
    write_file(dir / "payload.bin", "123456789");
    const std::vector<std::vector<std::string>> operand_lists = {
        {},
        {"payload.bin"},
        {"payload.bin", "258"},
        {"payload.bin", "258", "image.bin", "extra"},
    };
    for (const auto& operands : operand_lists) {
        SCOPED_TRACE(testing::Message() << operands.size() << " operands");
        const run_result result = run_imgseal(dir, operands);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, usage_line);
        EXPECT_FALSE(fs::exists(dir / "image.bin"));
    }
}

TEST_F(EndToEnd, SealsKnownPayloadsByteForByte)
{
    // One run and its expected outcome: `out` is the exact text printed, `image` the target's
    // whole content afterwards.
    struct known_image {
        std::string payload;
        std::string build_id;
        std::string target;
        std::string out;
        std::string image;
    };
    // An image is the build id, then the CRC, each two bytes with the low byte first, then the
    // payload. So 258 = 0x0102 gives 02 01, and CRC 0x6F91 gives 91 6F. The CRC covers the payload
    // alone and starts at 0xFFFF, which is why an empty payload yields FF FF. The one-zero-byte
    // payload needs the explicit length, since a plain "\0" literal would convert to an empty
    // string.
    const known_image cases[] = {
        {"", "258", "image.bin", "\r\nPayload length 0\r\nWritten CRC 0xFFFF to file image.bin\r\n",
         bytes({0x02, 0x01, 0xFF, 0xFF})},
        {"123456789", "258", "image.bin",
         "\r\nPayload length 9\r\nWritten CRC 0x6F91 to file image.bin\r\n",
         bytes({0x02, 0x01, 0x91, 0x6F}) + "123456789"},
        {std::string(1, '\0'), "258", "image.bin",
         "\r\nPayload length 1\r\nWritten CRC 0x0F87 to file image.bin\r\n",
         bytes({0x02, 0x01, 0x87, 0x0F, 0x00})},
        {"", "-1", "image.bin", "\r\nPayload length 0\r\nWritten CRC 0xFFFF to file image.bin\r\n",
         bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        // The target's name is echoed as given, never read as a format.
        {"abc", "1", "./odd %s %n name.bin",
         "\r\nPayload length 3\r\nWritten CRC 0x61DA to file ./odd %s %n name.bin\r\n",
         bytes({0x01, 0x00, 0xDA, 0x61}) + "abc"},
    };
    for (const known_image& expected : cases) {
        SCOPED_TRACE(expected.out);
        write_file(dir / "payload.bin", expected.payload);
        // A longer image already there must be replaced, not overwritten in place.
        write_file(dir / expected.target, std::string(100, 'x'));
        const run_result result =
            run_imgseal(dir, {"payload.bin", expected.build_id, expected.target});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, expected.out);
        // Comparing the whole file catches leftovers: the longest image here is 13 bytes, so any
        // surviving part of the 100 x's would show.
        EXPECT_EQ(read_file(dir / expected.target), expected.image);
    }
}

// The operand is read as decimal after optional white space and one sign, up to the first
// character that doesn't fit; with no digits it counts as 0. The value is clamped to the signed
// 32-bit range and then its low 16 bits are kept.
TEST_F(EndToEnd, BuildIdIsClampedDecimalCutToSixteenBits)
{
    struct conversion {
        std::string operand;
        std::string header_start;
    };
    // Worked cases: "12abc" stops at 12 = 0x0C, and "0x10" stops at the x, leaving 0. -65535 is
    // 0xFFFF0001, so 01 00 remains. 2147483648 clamps to 0x7FFFFFFF, giving FF FF, and -2147483649
    // clamps to 0x80000000, giving 00 00. -4294967295 would give 01 00 if it were cut without the
    // clamp.
    const conversion conversions[] = {
        {"258", bytes({0x02, 0x01})},
        {"+258", bytes({0x02, 0x01})},
        {"000000000000000000000258", bytes({0x02, 0x01})},
        {"-1", bytes({0xFF, 0xFF})},
        {"12abc", bytes({0x0C, 0x00})},
        {"   7", bytes({0x07, 0x00})},
        {" \t\n\v\f\r7", bytes({0x07, 0x00})},
        {"0x10", bytes({0x00, 0x00})},
        {"abc", bytes({0x00, 0x00})},
        {"", bytes({0x00, 0x00})},
        {"-", bytes({0x00, 0x00})},
        {"- 5", bytes({0x00, 0x00})},
        {"+-5", bytes({0x00, 0x00})},
        {"65537", bytes({0x01, 0x00})},
        {"-32768", bytes({0x00, 0x80})},
        {"-65535", bytes({0x01, 0x00})},
        {"2147483647", bytes({0xFF, 0xFF})},
        {"2147483648", bytes({0xFF, 0xFF})},
        // 2^32 + 1: a 64-bit conversion without the clamp would give 01 00.
        {"4294967297", bytes({0xFF, 0xFF})},
        {"99999999999999999999999999", bytes({0xFF, 0xFF})},
        {"-2147483648", bytes({0x00, 0x00})},
        {"-2147483649", bytes({0x00, 0x00})},
        {"-4294967295", bytes({0x00, 0x00})},
        {"-99999999999999999999999999", bytes({0x00, 0x00})},
    };
    // With an empty payload the image is just the four header bytes, and the CRC part stays FF FF
    // whatever the build id.
    write_file(dir / "payload.bin", "");
    for (const conversion& expected : conversions) {
        SCOPED_TRACE("build id operand \"" + expected.operand + "\"");
        const run_result result = run_imgseal(dir, {"payload.bin", expected.operand, "image.bin"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_file(dir / "image.bin"), expected.header_start + bytes({0xFF, 0xFF}));
    }
}

TEST_F(EndToEnd, LargePayloadsAreCopiedWholeAcrossBufferBoundaries)
{
    // The sizes sit one byte to either side of 4 KiB and 256 KiB, and one past 64 KiB, 1 MiB and 4
    // MiB, so a copy loop that loses or repeats a short last block at such a size is caught.
    const std::size_t sizes[] = {4095, 4097, 65537, 262143, 262145, 1048577, 4194305};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(testing::Message() << "payload of " << size << " bytes");
        const std::string payload = random_bytes(size, static_cast<unsigned>(size));
        write_file(dir / "payload.bin", payload);
        // 4660 is 0x1234, two different bytes, so a swapped byte order would show in the header.
        const run_result result = run_imgseal(dir, {"payload.bin", "4660", "image.bin"});
        const std::uint16_t crc = crc_of(payload);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, success_output(size, crc, "image.bin"));
        const std::string header = header_bytes(0x1234, crc);
        // Comparing inside EXPECT_TRUE keeps a mismatch from dumping megabytes of binary data into
        // the test log, as EXPECT_EQ would.
        EXPECT_TRUE(read_file(dir / "image.bin") == header + payload);
    }
}

TEST_F(EndToEnd, FifoTargetReceivesTheWholeImageInOrder)
{
    // 3145735 bytes, far more than a pipe holds by default, so the image can only get through
    // while the reader is draining it.
    const std::string payload = random_bytes(3 * 1048576 + 7, 1);
    write_file(dir / "payload.bin", payload);
    ASSERT_EQ(mkfifo((dir / "image.fifo").c_str(), 0600), 0);
    // Declared before the reader thread, so that it outlives it: locals are destroyed in reverse
    // order, and a jthread joins in its destructor.
    std::string received;
    std::jthread reader = read_fifo(dir / "image.fifo", received);
    const run_result result = run_imgseal(dir, {"payload.bin", "258", "image.fifo"});
    // The reader has to be finished before `received` is looked at, because another thread fills
    // it until then.
    finish_fifo_read(reader, dir / "image.fifo");
    const std::uint16_t crc = crc_of(payload);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, success_output(payload.size(), crc, "image.fifo"));
    EXPECT_TRUE(received == header_bytes(0x0102, crc) + payload);
}

TEST_F(EndToEnd, UnopenableTargetIsNamed)
{
    write_file(dir / "payload.bin", "123456789");
    fs::create_directory(dir / "folder");
    // Two ways an open can fail: a parent directory that doesn't exist, and a target that is
    // itself a directory.
    for (const std::string target : {"no/such/folder/image.bin", "folder"}) {
        const run_result result = run_imgseal(dir, {"payload.bin", "258", target});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "Unable to open file " + target + "\r\n");
    }
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

// A payload that can't be sealed is refused before the target is created,
// opened or emptied.
TEST_F(EndToEnd, RefusedPayloadLeavesTargetUntouched)
{
    fs::create_directory(dir / "folder");
    // A plain blocking open for reading would wait here for a writer that never comes, so this
    // payload also checks that the refusal arrives without one.
    ASSERT_EQ(mkfifo((dir / "writerless.fifo").c_str(), 0600), 0);
    // 2^31 = 2147483648 bytes, one more than the largest signed 32-bit value.
    make_sparse_file(dir / "big.bin", std::uintmax_t{1} << 31U);

    struct refusal {
        std::string payload;
        std::string out;
    };
    // A directory, a FIFO and a device get the same message as a missing file; only the oversized
    // regular file has a message of its own.
    const refusal refusals[] = {
        {"missing.bin", "Unable to open file missing.bin\r\n"},
        {"folder", "Unable to open file folder\r\n"},
        {"writerless.fifo", "Unable to open file writerless.fifo\r\n"},
        {"/dev/null", "Unable to open file /dev/null\r\n"},
        {"big.bin", "Payload file big.bin is too large\r\n"},
    };
    for (const refusal& expected : refusals) {
        SCOPED_TRACE(expected.payload);
        // Each refusal is tried without a target, where none may appear, and with one, whose
        // content must survive.
        for (const bool target_existed : {false, true}) {
            // Clears what the previous round left; removing a file that isn't there is not an
            // error.
            fs::remove(dir / "image.bin");
            if (target_existed) {
                write_file(dir / "image.bin", "previous image");
            }
            const run_result result = run_imgseal(dir, {expected.payload, "258", "image.bin"});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.out, expected.out);
            // An absent file reads as nullopt, which differs from an empty string, so a target
            // that was created but left empty fails the check too.
            EXPECT_EQ(read_file(dir / "image.bin"),
                      target_existed ? std::optional<std::string>("previous image") : std::nullopt);
        }
    }
}

// The four targets all lead to the payload: the same name, another spelling of the path, a hard
// link and a symbolic link. Comparing path strings would miss the last three.
TEST_F(EndToEnd, TargetThatIsThePayloadIsRefusedAndPayloadKept)
{
    write_file(dir / "payload.bin", "123456789");
    ASSERT_EQ(link((dir / "payload.bin").c_str(), (dir / "hard.bin").c_str()), 0);
    // The link text is relative and is resolved from the link's own directory, so it points at the
    // payload beside it.
    fs::create_symlink("payload.bin", dir / "soft.bin");
    for (const std::string target : {"payload.bin", "./payload.bin", "hard.bin", "soft.bin"}) {
        const run_result result = run_imgseal(dir, {"payload.bin", "258", target});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "Target file " + target + " is the payload file\r\n");
        EXPECT_EQ(read_file(dir / target), "123456789");
    }
    EXPECT_TRUE(fs::is_symlink(dir / "soft.bin"));
    // payload.bin and hard.bin must still share one file. Replacing either with a new file would
    // keep the content checks passing but drop the count to 1.
    EXPECT_EQ(fs::hard_link_count(dir / "payload.bin"), 2U);
}

// Three kinds of failed write: a full device, a file size limit and a closed pipe. In each the
// payload length has already been printed when the error line follows, and the status is 1.
TEST_F(EndToEnd, FailedWritesAreReportedAndLeaveNoImage)
{
    // 1 MiB is well over both the file size limit and a pipe's default capacity used below, so
    // neither write can finish by fitting in.
    const std::string payload = random_bytes(1048576, 2);
    write_file(dir / "payload.bin", payload);
    const std::string length_line = "\r\nPayload length 1048576";

    // The device is full from the first byte; it is not a file to remove.
    run_result result = run_imgseal(dir, {"payload.bin", "258", "/dev/full"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              length_line + "\r\nUnable to write file /dev/full: No space left on device\r\n");
    // Cleaning up after a failure must not unlink a device node, which a run with enough
    // privileges could do.
    EXPECT_TRUE(fs::exists("/dev/full"));

    // `ulimit -f 8`: the image outgrows the limit partway through.
    result = run_imgseal(dir, {"payload.bin", "258", "image.bin"}, {.file_size_limit = 8 * 512});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, length_line + "\r\nUnable to write file image.bin: File too large\r\n");
    EXPECT_FALSE(fs::exists(dir / "image.bin"));

    // A reader that stops early; the image can't all be delivered.
    ASSERT_EQ(mkfifo((dir / "image.fifo").c_str(), 0600), 0);
    std::string first_byte;
    // The final argument stops the reader after one byte. Later writes then meet a pipe with no
    // reader, and SIGPIPE must not kill the tool before it can report the error.
    std::jthread reader = read_fifo(dir / "image.fifo", first_byte, 1);
    result = run_imgseal(dir, {"payload.bin", "258", "image.fifo"});
    finish_fifo_read(reader, dir / "image.fifo");
    EXPECT_EQ(first_byte, bytes({0x02})) << "the reader's one byte: the build id's low byte";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, length_line + "\r\nUnable to write file image.fifo: Broken pipe\r\n");
}

// The image itself can be written here; only the report on standard output fails. The status is
// the one sign left to the caller, so no output is compared, and the finished image must be gone.
TEST_F(EndToEnd, UndeliveredReportIsAFailureAndLeavesNoImage)
{
    write_file(dir / "payload.bin", "123456789");
    const run_result result =
        run_imgseal(dir, {"payload.bin", "258", "image.bin"}, {.stdout_path = "/dev/full"});
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(fs::exists(dir / "image.bin"));
}

// With descriptors 0 and 1 closed, the files the tool opens must not take
// their places, or the report would be written into the image.
TEST_F(EndToEnd, ClosedStandardStreamsKeepTheReportOutOfTheImage)
{
    write_file(dir / "payload.bin", "123456789");
    const run_result result = run_imgseal(dir, {"payload.bin", "258", "image.bin"},
                                          {.start_without_stdin_and_stdout = true});
    // Success is expected although standard output is closed, unlike the full device in the test
    // before, where the report fails.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(dir / "image.bin"), header_bytes(0x0102, 0x6F91) + "123456789");
}

// sysfs reports a size of a page for attributes that hold a few bytes: a
// real payload that ends before its stated size.
TEST_F(EndToEnd, PayloadShorterThanItsSizeIsAFailure)
{
    std::optional<fs::path> short_file;
    off_t stated_size = 0;  // a page, whatever this system's page size
    // Takes the first candidate that is a regular file, can be read, and holds fewer bytes than
    // stat reports. Which of them exist depends on the kernel and on how sysfs is mounted, so
    // finding none skips the test.
    for (const char* candidate :
         {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/profiling",
          "/sys/power/state", "/sys/kernel/uevent_seqnum"}) {
        struct stat status;
        const std::optional<std::string> content = read_file(candidate);
        if (stat(candidate, &status) == 0 && S_ISREG(status.st_mode) && content &&
            static_cast<off_t>(content->size()) < status.st_size) {
            short_file = candidate;
            stated_size = status.st_size;
            break;
        }
    }
    if (!short_file) {
        GTEST_SKIP() << "no sysfs attribute larger than its content here";
    }
    const run_result result = run_imgseal(dir, {short_file->string(), "258", "image.bin"});
    EXPECT_EQ(result.status, 1);
    // The length line shows the stated size, not the number of bytes that could be read, because
    // it is printed before the shortfall is reported.
    EXPECT_EQ(result.out, "\r\nPayload length " + std::to_string(stated_size) +
                              "\r\nPayload file " + short_file->string() +
                              " shrank while being read\r\n");
    EXPECT_FALSE(fs::exists(dir / "image.bin"));
}

// While another process rewrites the payload, every run either seals an
// image whose header matches its payload or fails, and then leaves no
// regular-file image. A stream is written in two passes, which can differ.
TEST_F(EndToEnd, PayloadRewrittenDuringTheRunNeverYieldsAMismatchedImage)
{
    // 32 MiB keeps each run busy long enough for the rewriter's small writes to land in the middle
    // of it.
    const std::size_t size = std::size_t{32} * 1048576;
    write_file(dir / "payload.bin", random_bytes(size, 3));
    ASSERT_EQ(mkfifo((dir / "image.fifo").c_str(), 0600), 0);
    // Opened without O_TRUNC, so the payload keeps its size and only its content changes.
    const int fd = open((dir / "payload.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // A jthread: a failed check below ends the test, and with it this thread.
    std::jthread rewriter([&](const std::stop_token& stop) {
        std::mt19937 generator(4);
        while (!stop.stop_requested()) {
            const auto word = static_cast<std::uint32_t>(generator());
            // The remainder is at most size - 5, so a four-byte write ends inside the file and
            // never makes it grow.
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
            // Declared after `received`, which the reader thread fills, so it is joined before
            // that string is destroyed.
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
                // Both a missing image and a wrong size stop here, before substr(4), which throws
                // on a string shorter than four bytes. A whole image is 33554436 bytes.
                if (!image || image->size() != size + 4) {
                    ADD_FAILURE() << "run " << run << " sealed, but the image is "
                                  << (image ? std::to_string(image->size()) + " bytes" : "missing");
                    continue;
                }
                // The CRC is taken from the payload inside the image, since the file on disk has
                // moved on and can't serve as the reference.
                const std::uint16_t crc = crc_of(image->substr(4));
                EXPECT_EQ(image->substr(0, 4), header_bytes(0x0102, crc));
                EXPECT_EQ(result.out, success_output(size, crc, target));
            } else {
                ++refused;
                EXPECT_EQ(result.status, 1);
                EXPECT_EQ(result.out,
                          "\r\nPayload length " + std::to_string(size) +
                              "\r\nPayload file payload.bin changed while being read\r\n");
                // Bytes already sent into a FIFO can't be taken back, so only the regular file has
                // to be absent after a refusal.
                EXPECT_TRUE(streamed || !image);
            }
        }
        // How many runs are refused depends on timing, so the number is recorded in the test
        // report rather than checked.
        RecordProperty(streamed ? "refused_streamed_runs" : "refused_runs", refused);
    }
    // The thread has to be joined before the descriptor is closed, or a late pwrite would hit a
    // closed or reused one.
    rewriter.request_stop();
    rewriter.join();
    close(fd);
}

}  // namespace
