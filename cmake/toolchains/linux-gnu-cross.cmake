# Shared by the per-architecture toolchain files, which set
# CMAKE_SYSTEM_PROCESSOR and IMGSEAL_CROSS_TRIPLE first: Debian's
# <triple>-g++ cross compiler, with the target's tree under /usr/<triple>.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${IMGSEAL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${IMGSEAL_CROSS_TRIPLE}-g++)

# Headers, libraries and packages come from the target's tree only; build
# tools run on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${IMGSEAL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
