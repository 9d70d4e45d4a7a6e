// The least a sealing program can do, as the start-up benchmark's baseline:
// open the payload, read it whole, fold it into the CRC with the tool's own
// fastest kernel, write header and payload in one writev into a new file,
// and print the two report lines in one write. No checks, no locks, no
// signals held, no cleanup; payloads of at most one chunk.
//
//   minimal_seal <filename> <build-id> <targetname>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "build_id.h"
#include "chunk_buffer.h"
#include "crc_ccitt.h"
#include "crc_ccitt_kernels.h"
#include "image_header.h"

int main(int argc, char** argv)
{
    if (argc != 4) {
        return EXIT_FAILURE;
    }
    static chunk_storage storage;
    const std::span<std::uint8_t> buffer = chunk_buffer(storage);
    const int payload = open(argv[1], O_RDONLY | O_CLOEXEC);
    const int target = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (payload < 0 || target < 0) {
        return EXIT_FAILURE;
    }
    const ssize_t length = read(payload, buffer.data(), buffer.size());
    if (length < 0) {
        return EXIT_FAILURE;
    }
    const auto bytes = static_cast<std::size_t>(length);
    const std::uint16_t crc = crc_ccitt_fastest_kernel()(crc_ccitt_seed, buffer.first(bytes));
    image_header header = image_header_encode(build_id_from_text(argv[2]), crc);
    iovec image[2] = {{header.data(), header.size()}, {buffer.data(), bytes}};
    if (writev(target, image, 2) != length + static_cast<ssize_t>(header.size()) ||
        close(target) != 0) {
        return EXIT_FAILURE;
    }
    close(payload);

    char report[4200];
    char* end = report;
    const auto put = [&end](const char* text) {
        const std::size_t size = std::strlen(text);
        std::memcpy(end, text, size);
        end += size;
    };
    put("\r\nPayload length ");
    end = std::to_chars(end, report + 64, length).ptr;
    put("\r\nWritten CRC 0x");
    constexpr char hex[] = "0123456789ABCDEF";
    for (const unsigned shift : {12U, 8U, 4U, 0U}) {
        *end++ = hex[(crc >> shift) & 0xFU];
    }
    put(" to file ");
    put(argv[3]);
    put("\r\n");
    return write(STDOUT_FILENO, report, static_cast<std::size_t>(end - report)) == end - report
               ? EXIT_SUCCESS
               : EXIT_FAILURE;
}
