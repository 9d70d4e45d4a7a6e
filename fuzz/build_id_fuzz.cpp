// Checks build_id_from_text against a second reading of the same rule built
// on the C library's strtoll, so a slip in either shows up as a mismatch.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "build_id.h"

namespace {

// strtoll in the C locale skips the same white space, takes the same sign and
// stops at the same first non-digit; it stops at a NUL too, which
// build_id_from_text treats as any other non-digit. Out of range it saturates
// at the 64-bit ends, which the 32-bit clamp below maps to the same ends.
std::uint16_t model_build_id(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    constexpr long long low = std::numeric_limits<std::int32_t>::min();
    constexpr long long high = std::numeric_limits<std::int32_t>::max();
    const long long clamped = parsed < low ? low : (parsed > high ? high : parsed);
    // The low 16 bits of the two's complement value, by arithmetic alone.
    return static_cast<std::uint16_t>(((clamped % 65536) + 65536) % 65536);
}

void print_escaped(std::string_view text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '"') {
            (void)std::fputc(c, stderr);
        } else {
            (void)std::fprintf(stderr, "\\x%02X", unsigned{byte});
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::uint16_t got = build_id_from_text(text);
    const std::uint16_t want = model_build_id(text);
    if (got != want) {
        (void)std::fputs("build_id_from_text(\"", stderr);
        print_escaped(text);
        (void)std::fprintf(stderr, "\") = 0x%04X, expected 0x%04X\n", unsigned{got},
                           unsigned{want});
        std::abort();
    }
    return 0;
}
