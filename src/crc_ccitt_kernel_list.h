// The CRC kernels beyond the portable one, fastest first: the one list of
// them. The compiler reads it where CRC_CCITT_KERNEL is defined:
// crc_ccitt_kernels.h declares each row's two functions, and
// crc_ccitt_kernels.cpp lists those of the architecture it targets for the
// start-up choice, the tests, the benchmark and the fuzzer. CMake
// (CMakeLists.txt) and GN (gn/BUILD.gn) read it to build the files of the
// rows of that architecture, and CI to know which kernels a build must
// hold. BUILD.bazel, which can't read it, mirrors it, and the Bazel check
// (tests/bazel_consumer/check.sh) holds the mirror to it.
//
// CRC_CCITT_KERNEL(name, architecture, instruction-set flags, /proc/cpuinfo flags)
// - The kernel crc_ccitt_<name> is in src/crc_ccitt_<name>.cpp, the one
//   file built with the instruction-set flags. Its CPU check,
//   crc_ccitt_<name>_runs_here, says whether this CPU and its operating
//   system run those instructions; it is in
//   src/crc_ccitt_<name>_runs_here.cpp, built without them, and the kernel
//   is only called once it says yes.
// - The architecture as the compiler's macro names it: x86_64 for
//   __x86_64__.
// - The /proc/cpuinfo flags name the kernel's instructions as that file
//   does, space separated: the tests' own view of the CPU, apart from the
//   check.
// One row to a line, as CMake and the shell read them.

// clang-format off
CRC_CCITT_KERNEL(vpclmul, x86_64, "-mpclmul -mavx2 -mvpclmulqdq", "pclmulqdq avx2 vpclmulqdq")
CRC_CCITT_KERNEL(clmul, x86_64, "-mpclmul", "pclmulqdq")
CRC_CCITT_KERNEL(pmull, aarch64, "-march=armv8-a+crypto", "pmull")
// clang-format on
