# Cross build for 32-bit ARM Linux, hard-float EABI (Debian's armhf), with
# Debian's g++-arm-linux-gnueabihf:
#   cmake -S . -B build-armhf \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake -DIMGSEAL_BUILD_TESTS=OFF
# The result runs under qemu-arm (see .ci/steps/cross.sh).

# For CMake and find modules; the CRC kernels are chosen by what the
# compiler targets, not by this name.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(IMGSEAL_CROSS_TRIPLE arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
