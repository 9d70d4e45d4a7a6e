# Cross build for s390x Linux with Debian's g++-s390x-linux-gnu:
#   cmake -S . -B build-s390x \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x-linux-gnu.cmake -DIMGSEAL_BUILD_TESTS=OFF
# The result runs under qemu-s390x (see .ci/steps/cross.sh).

# For CMake and find modules; the CRC kernels are chosen by what the
# compiler targets, not by this name.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(IMGSEAL_CROSS_TRIPLE s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
