# Cross build for aarch64 Linux with Debian's g++-aarch64-linux-gnu:
#   cmake -S . -B build-aarch64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake -DIMGSEAL_BUILD_TESTS=OFF
# The result runs under qemu-aarch64 (see .ci/cross.sh).
set(CMAKE_SYSTEM_NAME Linux)
# The root CMakeLists.txt picks the CRC kernels by this name.
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(IMGSEAL_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${IMGSEAL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${IMGSEAL_CROSS_TRIPLE}-g++)

# Headers, libraries and packages come from the target's tree only; build
# tools run on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${IMGSEAL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
