#include "stream_target.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "crc_ccitt.h"
#include "file_io.h"
#include "image_header.h"

namespace {

failure write_bytes(const target_file& target, std::span<const std::uint8_t> bytes)
{
    return write_outcome(write_fully(target.fd, bytes));
}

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
failure copy_pass(const payload_file& payload, const target_file& target,
                  const seal_settings& settings, std::uint16_t crc)
{
    if (const failure f = write_bytes(target, image_header_encode(settings.build_id, crc));
        failed(f)) {
        return f;
    }
    std::uint16_t written_crc = crc_ccitt_seed;
    const failure copied =
        for_each_payload_chunk(payload, settings.buffer, [&](std::span<const std::uint8_t> chunk) {
            written_crc = settings.crc(written_crc, chunk);
            return write_bytes(target, chunk);
        });
    if (failed(copied)) {
        return copied;
    }
    return written_crc == crc ? no_failure : failure{failure_kind::payload_changed, 0};
}

// A block device takes writes into its cache and reports a failed write-back
// only to a sync, so success waits for the bytes to reach it.
failure flush_and_close(target_file& target)
{
    const int synced = S_ISBLK(target.status.st_mode) && fdatasync(target.fd) != 0 ? errno : 0;
    const int closed = close(target.fd) != 0 ? errno : 0;
    target.fd = -1;
    return write_outcome(synced != 0 ? synced : closed);
}

}  // namespace

int stream_into(const payload_file& payload, target_file& target, const seal_settings& settings,
                const report_channel& channel)
{
    if (!report_payload_length(channel, payload.length)) {
        close(target.fd);
        return EXIT_FAILURE;
    }
    std::uint16_t crc = crc_ccitt_seed;
    failure streamed = crc_pass(payload, settings, crc);
    if (!failed(streamed)) {
        streamed = copy_pass(payload, target, settings, crc);
    }
    if (failed(streamed)) {
        close(target.fd);
        target.fd = -1;
    } else {
        streamed = flush_and_close(target);
    }
    if (failed(streamed)) {
        (void)report_failure(channel, streamed, payload.path, target.path);
        return EXIT_FAILURE;
    }
    return report_written(channel, crc, target.path) ? EXIT_SUCCESS : EXIT_FAILURE;
}
