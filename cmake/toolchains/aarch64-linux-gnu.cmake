# Cross build for aarch64 Linux with Debian's g++-aarch64-linux-gnu:
#   cmake -S . -B build-aarch64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake -DIMGSEAL_BUILD_TESTS=OFF
# The result runs under qemu-aarch64 (see .ci/steps/cross.sh).

# For CMake and find modules; the CRC kernels are chosen by what the
# compiler targets, not by this name.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(IMGSEAL_CROSS_TRIPLE aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
