// Prints the CRC-16/MCRF4XX of standard input as four upper-case hex digits.
// It folds through the tests' reference table, not the tool's code, so that
// the shell checks (the cross builds' 2 GiB image, the build rules, the CMake
// consumer project) compare images against a CRC the tool had no part in.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "crc_reference.h"

namespace {

std::array<std::uint8_t, std::size_t{1} << 20U> buffer;

}  // namespace

int main()
{
    std::uint16_t crc = 0xFFFF;
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // The status says it failed, whether or not this line gets out.
            (void)std::fprintf(stderr, "crc_of_stdin: %s\n", std::strerror(errno));
            return 1;
        }
        if (got == 0) {
            break;
        }
        crc = crc_by_table(crc, std::span(buffer).first(static_cast<std::size_t>(got)));
    }
    // A CRC that did not reach the check must not pass for one that did.
    if (std::printf("%04X\n", crc) < 0 || std::fflush(stdout) != 0) {
        return 1;
    }
    return 0;
}
