#include "stream_target.h"

#include <cstdint>

#include "crc_ccitt.h"
#include "image_header.h"
#include "payload_copy.h"

namespace {

failure crc_pass(const payload_file& payload, const seal_settings& settings, std::uint16_t& crc)
{
    crc = crc_ccitt_seed;
    return for_each_payload_chunk(payload, settings.buffer,
                                  [&](std::span<const std::uint8_t> chunk) {
                                      crc = settings.crc(crc, chunk);
                                      return no_failure;
                                  });
}

// The header, then the payload again. The CRC of what is written must equal
// the header's, or the payload changed between the passes.
failure copy_pass(const payload_file& payload, target_file& target, const seal_settings& settings,
                  const held_signals& held, std::uint16_t crc)
{
    std::uint16_t written_crc = crc_ccitt_seed;
    const failure copied = copy_payload_after(image_header_encode(settings.build_id, crc), payload,
                                              target, settings, held, written_crc);
    if (failed(copied)) {
        return copied;
    }
    return written_crc == crc ? check_payload_unchanged(payload)
                              : failure{failure_kind::payload_changed, 0};
}

}  // namespace

seal_outcome seal_into_stream(const payload_file& payload, target_file& target,
                              const seal_settings& settings, const held_signals& held)
{
    // A pipe's default buffer takes a chunk in many small pieces, each
    // waking the reader.
    widen_target_pipe(target, settings.buffer.size());
    std::uint16_t crc = crc_ccitt_seed;
    if (const failure read = crc_pass(payload, settings, crc); failed(read)) {
        return seal_ended(read, crc);
    }
    return seal_ended(copy_pass(payload, target, settings, held, crc), crc);
}
