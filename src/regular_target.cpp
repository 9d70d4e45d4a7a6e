#include "regular_target.h"

#include <linux/magic.h>

#include <cerrno>
#include <cstdint>

#include "crc_ccitt.h"
#include "image_header.h"
#include "payload_copy.h"

namespace {

// ext4 takes the blocks of a file written chunk by chunk a few at a time;
// asked for the whole length at once, it lays the file out in a few large
// extents, and a full file system fails now, before a byte is written.
// Other file systems are left to allocate as they write: tmpfs measured no
// faster, and btrfs turns compression off for a file with reserved space
// and can then report a false "no space" under compress=zstd.
failure reserve_space(target_file& target, off_t image_length)
{
    if (target_file_system(target) != EXT4_SUPER_MAGIC) {
        return no_failure;
    }
    return reserve_target_space(target, 0, image_length);
}

// An image that grows needs blocks past the old one's end. Where the file
// system sets them aside when asked (ext4, xfs, tmpfs), a shortage shows
// before a byte of the old image is written over, not half way, when the
// old image would be lost. A copy-on-write file system (btrfs) writes even
// the old blocks anew, so a reservation there promises nothing, and it
// would turn compression off: the writes take the space as they go.
failure reserve_growth(target_file& target, off_t image_length)
{
    const long type = target_file_system(target);
    if (type != EXT4_SUPER_MAGIC && type != XFS_SUPER_MAGIC && type != TMPFS_MAGIC) {
        return no_failure;
    }
    return reserve_target_space(target, target.status.st_size, image_length);
}

// What the image needs of the old one's file besides writing, asked before
// the first byte, so that a refusal keeps the old image: a longer old image
// is cut to the new length at the end, a shorter one grows.
failure prepare_old_image(target_file& target, off_t image_length)
{
    const off_t old_length = target.status.st_size;
    if (old_length > image_length) {
        return check_target_can_be_cut(target);
    }
    return old_length < image_length ? reserve_growth(target, image_length) : no_failure;
}

// The image in one pass over the old bytes: placeholder header bytes, then
// each chunk read once, folded into the CRC and written (the placeholder
// with the first); then the old image's tail, if longer, cut off, and the
// real header put over the placeholder, by position. The CRC is of exactly
// the bytes written, and until the last step the file starts with no valid
// header.
seal_outcome write_image(const payload_file& payload, target_file& target,
                         const seal_settings& settings, const held_signals& held, off_t old_length)
{
    constexpr image_header placeholder{};
    std::uint16_t crc = crc_ccitt_seed;
    const failure copied = copy_payload_after(placeholder, payload, target, settings, held, crc);
    if (failed(copied)) {
        return seal_ended(copied, crc);
    }
    if (const failure changed = check_payload_unchanged(payload); failed(changed)) {
        return seal_ended(changed, crc);
    }
    const off_t image_length = off_t{payload.length} + off_t{image_header_size};
    if (old_length > image_length) {
        if (const failure cut = cut_target(target, image_length); failed(cut)) {
            return seal_ended(cut, crc);
        }
    }
    return seal_ended(write_to_target_at(target, image_header_encode(settings.build_id, crc), 0),
                      crc);
}

bool ran_out_of_space(failure f)
{
    return f.kind == failure_kind::write_failed && (f.error == ENOSPC || f.error == EDQUOT);
}

// On a copy-on-write file system (btrfs, or xfs with reflinks) writing over
// the old image takes new blocks while the old ones stay taken until the
// end, so a nearly full disk runs out of space where an emptied file, as
// `cp` or `>` would write it, has room. That is tried once.
seal_outcome write_again_from_empty(const payload_file& payload, target_file& target,
                                    const seal_settings& settings, const held_signals& held,
                                    const seal_outcome& over_old_image)
{
    if (failed(empty_target(target))) {
        return over_old_image;
    }
    return write_image(payload, target, settings, held, 0);
}

}  // namespace

seal_outcome seal_into_regular_file(const payload_file& payload, target_file& target,
                                    const seal_settings& settings, const held_signals& held)
{
    if (target.status.st_size == 0) {
        const failure reserved =
            reserve_space(target, off_t{payload.length} + off_t{image_header_size});
        if (failed(reserved)) {
            return seal_ended(reserved, crc_ccitt_seed);
        }
        return write_image(payload, target, settings, held, 0);
    }
    if (const failure prepared =
            prepare_old_image(target, off_t{payload.length} + off_t{image_header_size});
        failed(prepared)) {
        return seal_ended(prepared, crc_ccitt_seed);
    }
    const seal_outcome over_old_image =
        write_image(payload, target, settings, held, target.status.st_size);
    if (!ran_out_of_space(over_old_image.stopped_by)) {
        return over_old_image;
    }
    return write_again_from_empty(payload, target, settings, held, over_old_image);
}
