// imgseal <filename> <build-id> <targetname>
//
// Writes <targetname> as a four-byte header (build id, CRC-16 of the payload)
// followed by the payload <filename>, and reports the payload length and CRC.
// Exit status 0 means the image is complete and closed, and the report
// delivered. A run that fails exits with status 1, and one cut short by a
// termination signal dies by that signal; neither leaves a half image in a
// file.

#include <fcntl.h>
#include <poll.h>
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
#include "report.h"
#include "seal_outcome.h"
#include "seal_settings.h"
#include "standard_streams.h"
#include "stream_target.h"
#include "target_file.h"

namespace {

// Started with a standard stream closed, the target could be opened in its
// place and the report would land inside the image. Where the stream can't
// be put back (no /dev/null in a minimal chroot), nothing is opened at all.
// One poll tells which of the three are closed; where it can't, each is
// asked in turn.
bool keep_standard_streams_open()
{
    pollfd streams[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    const bool polled = poll(streams, 3, 0) >= 0;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        const bool closed = polled ? (streams[fd].revents & POLLNVAL) != 0
                                   : fcntl(fd, F_GETFD) == -1 && errno == EBADF;
        if (closed && open("/dev/null", O_RDWR) != fd) {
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

// A payload that another run is still sealing, as its target, is read only
// once that run is done. Its lock is only tried once the target is opened
// and locked, never waited for meanwhile: a run that finds it taken lets
// go of its target, unchanged, before it waits, so two runs sealing each
// other's payload can't wait on each other forever. A stream target is
// kept: it holds no lock, and a FIFO let go of would end for its reader.
failure open_payload_and_target(const char* payload_path, const char* target_path,
                                const standard_streams& streams, payload_file& payload,
                                target_file& target)
{
    failure refused = open_payload(payload_path, payload);
    if (!failed(refused)) {
        refused = open_target(target_path, payload, streams, target);
    }
    while (!failed(refused) && !lock_payload_for_reading(payload)) {
        const bool let_go = target.kind != target_kind::stream;
        if (let_go) {
            discard_target(target);
        }
        refused = open_payload_once_written(payload);
        if (let_go && !failed(refused)) {
            refused = open_target(target_path, payload, streams, target);
        } else if (!let_go && failed(refused)) {
            discard_target(target);
        }
    }
    return refused;
}

// Signals that would end the run half way are held only where a half image
// would stay behind: a target that can be undone.
held_signals hold_signals_for(const target_file& target)
{
    return target_needs_undoing(target) ? hold_termination_signals() : no_held_signals();
}

// The writer for the target's kind: one pass over a regular file opened by
// name; any other target, a standard stream that is a file too, streamed.
seal_outcome seal(const payload_file& payload, target_file& target, const seal_settings& settings,
                  const held_signals& held)
{
    return target.kind == target_kind::regular_file
               ? seal_into_regular_file(payload, target, settings, held)
               : seal_into_stream(payload, target, settings, held);
}

// Success is claimed only once the claim has been delivered, and a signal
// that arrived meanwhile still undoes it.
failure claim_success(message_stream messages, const held_signals& held,
                      const payload_file& payload, const target_file& target, std::uint16_t crc)
{
    if (!report_success(messages, held, payload.length, crc, target.path)) {
        return {failure_kind::unreported, 0};
    }
    return held_signal_pending(held) ? failure{failure_kind::interrupted, 0} : no_failure;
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
    // The files behind the standard streams stay the same for the run:
    // read once, for the messages and the target alike.
    const standard_streams streams = read_standard_streams();
    message_stream messages = message_stream_for(streams, target_path);

    // One buffer for the whole run, in static storage rather than on the
    // stack or the heap.
    static chunk_storage storage;
    const seal_settings settings{build_id_from_text(argv[2]), crc_ccitt_fastest_kernel(),
                                 chunk_buffer(storage)};

    payload_file payload{};
    target_file target{};
    if (const failure refused =
            open_payload_and_target(payload_path, target_path, streams, payload, target);
        failed(refused)) {
        (void)report_refusal(messages, refused, payload_path, target_path);
        close_payload(payload);
        return EXIT_FAILURE;
    }
    messages = message_stream_for(streams, target.status);
    const held_signals held = hold_signals_for(target);

    const seal_outcome sealed = seal(payload, target, settings, held);
    close_payload(payload);
    failure run_failure = sealed.stopped_by;
    if (!failed(run_failure)) {
        // The close reports a write error the file system deferred; a
        // signal held meanwhile is found by the claim, before and after
        // its report.
        run_failure = close_target(target);
    }
    if (!failed(run_failure)) {
        run_failure = claim_success(messages, held, payload, target, sealed.crc);
    }
    if (failed(run_failure)) {
        discard_target(target);
        (void)report_failure(messages, held, run_failure, payload.length, payload_path,
                             target_path);
        // A held signal that cut the run short ends it now, by that signal.
        release_held_signals(held);
        return EXIT_FAILURE;
    }
    release_target(target);
    // The signals stay held: one arriving from here on is discarded at exit,
    // so the status can't contradict the image.
    return EXIT_SUCCESS;
}
