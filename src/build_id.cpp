#include "build_id.h"

#include <algorithm>
#include <limits>

namespace {

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

std::uint16_t build_id_from_text(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && is_c_space(text[at])) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }

    // Past this the value is clamped anyway; stopping here keeps any number
    // of digits from overflowing.
    constexpr std::int64_t saturation = std::int64_t{1} << 32;
    std::int64_t magnitude = 0;
    for (; at < text.size() && is_digit(text[at]); ++at) {
        magnitude = std::min(magnitude * 10 + (text[at] - '0'), saturation);
    }

    const std::int64_t value = std::clamp(negative ? -magnitude : magnitude,
                                          std::int64_t{std::numeric_limits<std::int32_t>::min()},
                                          std::int64_t{std::numeric_limits<std::int32_t>::max()});
    // The low 16 bits of the two's complement value.
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(value) & 0xFFFFU);
}
