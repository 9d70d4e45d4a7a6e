// The image a seal writes into a regular file: the header's bytes, the
// payload byte for byte whatever its size, and the report that names it.

#include <cstdint>
#include <string>

#include "imgseal_runner.h"

namespace {

using namespace imgseal_test;

// Expected reports and images are spelled out as literals, not computed with crc_of or image_of,
// so a mistake in those helpers cannot hide one in the tool.
TEST_F(ImageBytes, KnownPayloadsAreSealedByteForByte)
{
    struct known_image {
        std::string payload;
        std::string build_id;
        std::string target;
        std::string out;
        std::string image;
    };
    // An image is the build id, then the CRC of the payload alone, two bytes each with the low
    // byte first, then the payload. Build id 258 is 0x0102, stored as 02 01, and CRC 0x6F91 is
    // stored as 91 6F. An empty payload still gives a four-byte image, and build id -1 is stored
    // as FF FF.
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
        // A longer image already there is written over and cut to the new
        // image's length (the Reseal suite checks that in depth).
        write_file(dir / expected.target, std::string(100, 'x'));
        const run_result result =
            run_imgseal(dir, {"payload.bin", expected.build_id, expected.target});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, expected.out);
        // The whole file is compared, so any leftover of the 100 bytes written above fails the
        // check, as does a missing file.
        EXPECT_EQ(read_file(dir / expected.target), expected.image);
    }
}

TEST_F(ImageBytes, LargePayloadsAreCopiedWholeAcrossBufferBoundaries)
{
    // Sizes one byte below or above a power of two, such as 262143 and 262145 around 256 KiB,
    // leave a short last piece when copied in blocks of such a size.
    const std::size_t sizes[] = {4095, 4097, 65537, 262143, 262145, 1048577, 4194305};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(testing::Message() << "payload of " << size << " bytes");
        const std::string payload = random_bytes(size, static_cast<unsigned>(size));
        write_file(dir / "payload.bin", payload);
        // 4660 is 0x1234, the build id the expected header is made from.
        const run_result result = run_imgseal(dir, {"payload.bin", "4660", "image.bin"});
        const std::uint16_t crc = crc_of(payload);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, success_output(size, crc, "image.bin"));
        const std::string header = header_bytes(0x1234, crc);
        // EXPECT_TRUE keeps a failure from printing two strings of up to 4 MiB.
        EXPECT_TRUE(read_file(dir / "image.bin") == header + payload);
    }
}

TEST_F(ImageBytes, SealUnderSmallStackLimitsIsWhole)
{
    const std::string payload = random_bytes(3 * mib + 5, 8);
    write_file(dir / "payload.bin", payload);
    // The payload is far larger than either limit, so it cannot be held on the stack.
    for (const rlim_t limit : {rlim_t{256} * 1024, rlim_t{64} * 1024}) {
        SCOPED_TRACE(testing::Message() << "stack limit " << limit / 1024 << " KiB");
        // Both passes expect the same bytes, so an image left by the first could pass for the
        // second's.
        fs::remove(dir / "image.bin");
        const run_result result =
            run_imgseal(dir, {"payload.bin", "258", "image.bin"}, {.stack_limit = limit});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, success_output(payload.size(), crc_of(payload), "image.bin"));
        EXPECT_TRUE(read_file(dir / "image.bin") == image_of(payload));
    }
}

}  // namespace
