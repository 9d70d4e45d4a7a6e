/*
 * Drives the chunk loop with a callback that shares the caller's CRC and the still unwritten lead,
 * so one read of each chunk serves both checksum and write.
 */
#include "payload_copy.h"

failure copy_payload_after(std::span<const std::uint8_t> lead, const payload_file& payload,
                           target_file& target, const seal_settings& settings,
                           const held_signals& held, std::uint16_t& crc)
{
    std::span<const std::uint8_t> unwritten_lead = lead;
    const failure copied = for_each_payload_chunk(
        payload, settings.buffer, [&](std::span<const std::uint8_t> chunk) -> failure {
            if (held_signal_pending(held)) {
                return {failure_kind::interrupted, 0};
            }
            crc = settings.crc(crc, chunk);
            const failure written = write_to_target(target, unwritten_lead, chunk);
            // Later chunks then go out alone, and the emptied span tells the check after the loop
            // that the lead was already handed over.
            unwritten_lead = {};
            return written;
        });
    // An empty payload has no chunk to take the lead along.
    if (failed(copied) || unwritten_lead.empty()) {
        return copied;
    }
    return write_to_target(target, unwritten_lead);
}
