// The build id operand: decimal text read the way C's atoi reads it (leading
// white space, one optional sign, digits up to the first non-digit), clamped
// to the signed 32-bit range, then cut to its low 16 bits. Malformed text is
// not an error: no digits means 0.
#pragma once

#include <cstdint>
#include <string_view>

std::uint16_t build_id_from_text(std::string_view text);
