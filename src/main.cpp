// imgseal <filename> <build-id> <targetname>
//
// Writes <targetname> as a four-byte header (build id, CRC-16 of the payload)
// followed by the payload <filename>, and reports the payload length and CRC.
// Exit status 0 means the image is complete and closed; after any failure
// the status is 1 and no regular-file image is left behind.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "build_id.h"
#include "chunk_buffer.h"
#include "crc_ccitt_kernels.h"
#include "held_signals.h"
#include "payload_file.h"
#include "regular_target.h"
#include "regular_target_cleanup.h"
#include "report.h"
#include "seal_outcome.h"
#include "seal_settings.h"
#include "stream_target.h"
#include "target_file.h"

namespace {

// Started with a standard stream closed, the target could be opened in its
// place and the report would land inside the image. Where the stream can't
// be put back (no /dev/null in a minimal chroot), nothing is opened at all.
bool keep_standard_streams_open()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != fd) {
            return false;
        }
    }
    return true;
}

// A file-size limit or a reader that went away must come back as a failed
// write that is reported, not as a silent kill.
void report_failed_writes_instead_of_dying()
{
    (void)std::signal(SIGXFSZ, SIG_IGN);
    (void)std::signal(SIGPIPE, SIG_IGN);
}

// --help and --version, as the only operand; anything else is for the seal.
bool answered_option(int argc, char** argv, int& status)
{
    if (argc != 2) {
        return false;
    }
    const std::string_view option = argv[1];
    if (option != "--help" && option != "--version") {
        return false;
    }
    const message_stream messages = standard_output_messages();
    const bool delivered = option == "--help" ? report_help(messages) : report_version(messages);
    status = delivered ? EXIT_SUCCESS : EXIT_FAILURE;
    return true;
}

// Only a regular file can be cleaned up, so only its seal holds off the
// signals that would end the run half way.
held_signals hold_signals_for(const target_file& target)
{
    return is_regular_file(target) ? hold_termination_signals() : no_held_signals();
}

seal_outcome seal(const payload_file& payload, const target_file& target,
                  const seal_settings& settings, const held_signals& held)
{
    return is_regular_file(target) ? seal_into_regular_file(payload, target, settings, held)
                                   : stream_into(payload, target, settings);
}

// Closes the target: the close reports a write error the file system
// deferred, and a signal held meanwhile undoes the seal.
failure finish(target_file& target, const seal_outcome& sealed, const held_signals& held)
{
    if (failed(sealed.what)) {
        return sealed.what;
    }
    const failure closed =
        is_regular_file(target) ? close_regular_target(target) : finish_stream(target);
    if (!failed(closed) && held_signal_pending(held)) {
        return {failure_kind::interrupted, 0};
    }
    return closed;
}

// Success is claimed only once the claim has been delivered, and a signal
// that arrived meanwhile still undoes it.
failure claim_success(message_stream messages, const held_signals& held,
                      const payload_file& payload, const target_file& target, std::uint16_t crc)
{
    if (!report_seal(messages, held, no_failure, payload.length, crc, payload.path, target.path)) {
        return {failure_kind::unreported, 0};
    }
    return held_signal_pending(held) ? failure{failure_kind::interrupted, 0} : no_failure;
}

// After a failure: a regular file loses its half image; a stream keeps
// what it was sent, which can't be taken back.
void clean_up(target_file& target, const seal_outcome& sealed)
{
    if (is_regular_file(target)) {
        discard_regular_target(target, sealed.target_changed);
    } else if (target.fd >= 0) {
        close(target.fd);
        target.fd = -1;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (!keep_standard_streams_open()) {
        return EXIT_FAILURE;
    }
    report_failed_writes_instead_of_dying();
    if (int status = EXIT_SUCCESS; answered_option(argc, argv, status)) {
        return status;
    }
    if (argc != 4) {
        (void)report_usage(standard_output_messages());
        return EXIT_FAILURE;
    }
    const char* const payload_path = argv[1];
    const char* const target_path = argv[3];
    message_stream messages = message_stream_for(target_path);

    // One buffer for the whole run, in static storage rather than on the
    // stack or the heap.
    static chunk_storage storage;
    const seal_settings settings{build_id_from_text(argv[2]), crc_ccitt_fastest_kernel(),
                                 chunk_buffer(storage)};

    payload_file payload{};
    if (const failure refused = open_payload(payload_path, payload); failed(refused)) {
        (void)report_refusal(messages, refused, payload_path, target_path);
        return EXIT_FAILURE;
    }
    target_file target{};
    if (const failure refused = open_target(target_path, payload, target); failed(refused)) {
        (void)report_refusal(messages, refused, payload_path, target_path);
        close(payload.fd);
        return EXIT_FAILURE;
    }
    messages = message_stream_for(target.status);
    const held_signals held = hold_signals_for(target);

    seal_outcome sealed = seal(payload, target, settings, held);
    close(payload.fd);
    sealed.what = finish(target, sealed, held);
    if (!failed(sealed.what)) {
        sealed.what = claim_success(messages, held, payload, target, sealed.crc);
    }
    if (failed(sealed.what)) {
        clean_up(target, sealed);
        (void)report_seal(messages, held, sealed.what, payload.length, sealed.crc, payload_path,
                          target_path);
        // A held signal that cut the run short ends it now, by that signal.
        release_held_signals(held);
        return EXIT_FAILURE;
    }
    if (is_regular_file(target)) {
        release_regular_target(target);
    }
    // The signals stay held: one arriving from here on is discarded at exit,
    // so the status can't contradict the image.
    return EXIT_SUCCESS;
}
