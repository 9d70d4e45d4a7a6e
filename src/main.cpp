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

#include "build_id.h"
#include "chunk_buffer.h"
#include "crc_ccitt_kernels.h"
#include "payload_file.h"
#include "regular_target.h"
#include "report.h"
#include "seal_settings.h"
#include "stream_target.h"
#include "target_file.h"

namespace {

// Started with standard output closed, the target would be opened as
// descriptor 1 and the reports would land inside the image.
void keep_standard_streams_open()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            open("/dev/null", O_RDWR);
        }
    }
}

// A file-size limit or a reader that went away must come back as a failed
// write that is reported, not as a silent kill.
void report_failed_writes_instead_of_dying()
{
    (void)std::signal(SIGXFSZ, SIG_IGN);
    (void)std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv)
{
    keep_standard_streams_open();
    report_failed_writes_instead_of_dying();
    const report_channel standard_output = standard_output_channel();

    if (argc != 4) {
        (void)report_usage(standard_output);
        return EXIT_FAILURE;
    }
    const char* const payload_path = argv[1];
    const char* const target_path = argv[3];

    // One buffer for the whole run, in static storage rather than on the
    // stack or the heap.
    static chunk_storage storage;
    const seal_settings settings{build_id_from_text(argv[2]), crc_ccitt_fastest_kernel(),
                                 chunk_buffer(storage)};

    payload_file payload{};
    if (const failure refused = open_payload(payload_path, payload); failed(refused)) {
        (void)report_failure(standard_output, refused, payload_path, target_path);
        return EXIT_FAILURE;
    }
    target_file target{};
    if (const failure refused = open_target(target_path, payload, target); failed(refused)) {
        (void)report_failure(standard_output, refused, payload_path, target_path);
        close(payload.fd);
        return EXIT_FAILURE;
    }

    const report_channel channel = report_channel_for(target.status);
    const int status = is_regular_file(target)
                           ? seal_into_regular_file(payload, target, settings, channel)
                           : stream_into(payload, target, settings, channel);
    close(payload.fd);
    return status;
}
