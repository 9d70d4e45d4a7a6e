#include "regular_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "crc_ccitt.h"
#include "file_io.h"
#include "held_signals.h"
#include "image_header.h"

namespace {

// The image in one pass: placeholder header bytes, then each chunk read
// once, folded into the CRC and written; then the real header over the
// placeholder, by position. The CRC is of exactly the bytes written.
failure write_image(const payload_file& payload, const target_file& target,
                    const seal_settings& settings, const held_signals& held, std::uint16_t& crc)
{
    constexpr image_header placeholder{};
    if (const failure written = write_outcome(write_fully(target.fd, placeholder));
        failed(written)) {
        return written;
    }
    crc = crc_ccitt_seed;
    const failure copied = for_each_payload_chunk(
        payload, settings.buffer, [&](std::span<const std::uint8_t> chunk) -> failure {
            if (held_signal_pending(held)) {
                return {failure_kind::interrupted, 0};
            }
            crc = settings.crc(crc, chunk);
            return write_outcome(write_fully(target.fd, chunk));
        });
    if (failed(copied)) {
        return copied;
    }
    return write_outcome(write_fully_at(target.fd, image_header_encode(settings.build_id, crc), 0));
}

// The close is what reports a write error the file system deferred, so it
// comes before success is claimed. A duplicate keeps the file open, and so
// locked against other runs, until the success report is out or the image
// is cleaned up.
failure close_target(target_file& target)
{
    const int kept = fcntl(target.fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) {
        return write_outcome(errno);
    }
    const int closed = close(target.fd);
    target.fd = kept;
    return write_outcome(closed == 0 ? 0 : errno);
}

// A half-written image would pass for a finished one by its name and time
// stamp. Emptying it through the descriptor reaches every name it has (hard
// links, /dev/fd/N, a directory we may not remove from); removing the file
// the path resolves to leaves a symbolic link dangling rather than pointing
// at an empty file. The lock goes with the last close, after the removal,
// so a run waiting for it sees the path no longer names this file.
void discard_half_image(target_file& target)
{
    (void)ftruncate(target.fd, 0);
    char resolved[PATH_MAX];
    struct stat now;
    if (realpath(target.path, resolved) != nullptr && stat(resolved, &now) == 0 &&
        same_file(now, target.status)) {
        (void)unlink(resolved);
    }
    close(target.fd);
    target.fd = -1;
}

// Cleans up after `what`, reports it, and ends the run: by the held signal
// if one arrived, otherwise with status 1.
int fail(failure what, const payload_file& payload, target_file& target,
         const report_channel& channel)
{
    discard_half_image(target);
    (void)report_failure(channel, what, payload.path, target.path);
    release_held_signals(channel.held);
    return EXIT_FAILURE;
}

}  // namespace

int seal_into_regular_file(const payload_file& payload, target_file& target,
                           const seal_settings& settings, report_channel channel)
{
    channel.held = hold_termination_signals();
    // A new or empty target is left as it is: emptying one anyway makes ext4
    // write the whole image out at close, as it does for a file rewritten in
    // place.
    if (target.status.st_size > 0 && ftruncate(target.fd, 0) != 0) {
        close(target.fd);
        (void)report_failure(channel, {failure_kind::target_unopenable, 0}, payload.path,
                             target.path);
        release_held_signals(channel.held);
        return EXIT_FAILURE;
    }
    if (!report_payload_length(channel, payload.length)) {
        return fail({failure_kind::unreported, 0}, payload, target, channel);
    }
    std::uint16_t crc = crc_ccitt_seed;
    failure sealed = write_image(payload, target, settings, channel.held, crc);
    if (!failed(sealed)) {
        sealed = close_target(target);
    }
    if (!failed(sealed) && held_signal_pending(channel.held)) {
        sealed = {failure_kind::interrupted, 0};
    }
    if (failed(sealed)) {
        return fail(sealed, payload, target, channel);
    }
    // Success is claimed only once the claim itself has been delivered, and
    // a signal that arrived meanwhile still undoes it.
    if (!report_written(channel, crc, target.path)) {
        return fail({failure_kind::unreported, 0}, payload, target, channel);
    }
    if (held_signal_pending(channel.held)) {
        return fail({failure_kind::interrupted, 0}, payload, target, channel);
    }
    // Still held: one arriving from here on is discarded at exit, so the
    // status can't contradict the image.
    close(target.fd);
    return EXIT_SUCCESS;
}
