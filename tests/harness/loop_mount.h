// A small file system of a chosen kind for one test: made in a file of the
// test's folder and mounted on a loop device, so that a test can fill it or
// rely on how that kind of file system stores a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace imgseal_test {

struct loop_file_system {
    std::string type;     // as mkfs.<type> and mount -t name it, such as "ext4"
    std::string package;  // the Debian package that holds mkfs.<type>
    std::uintmax_t size;  // of the file that holds it
    std::string mount_options = {};
};

// Mounted at `folder`/mnt once made, and unmounted when it goes. `problem`
// says why there is none, for the test to skip with: it takes root (and a
// test named for it, test_needs.h), mkfs.<type>, a free loop device and the
// kernel's driver.
struct loop_mount {
    std::filesystem::path mount_point;
    std::string problem;

    loop_mount(const std::filesystem::path& folder, const loop_file_system& kind);
    ~loop_mount();
    loop_mount(const loop_mount&) = delete;
    loop_mount& operator=(const loop_mount&) = delete;
};

}  // namespace imgseal_test
