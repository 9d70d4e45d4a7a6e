# Cross build for 32-bit x86 Linux with Debian's g++-i686-linux-gnu:
#   cmake -S . -B build-i686 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-linux-gnu.cmake -DIMGSEAL_BUILD_TESTS=OFF
# The result runs natively on an x86-64 host (see .ci/steps/cross.sh).

# For CMake and find modules; the CRC kernels are chosen by what the
# compiler targets, not by this name.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(IMGSEAL_CROSS_TRIPLE i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
