// What the running CPU offers beyond the baseline of its architecture: the
// checks of the kernel list (crc_ccitt_kernels.cpp), each built only for the
// architecture of its kernels.
#pragma once

// x86-64 (cpu_features_x86_64.cpp): the carry-less multiply kernel needs
// PCLMULQDQ on top of the baseline SSE2.
bool cpu_has_clmul();

// x86-64: the 256-bit carry-less multiply kernel needs VPCLMULQDQ with AVX2,
// and an operating system that saves the AVX registers.
bool cpu_has_vpclmul();

// AArch64 (cpu_features_aarch64.cpp): the carry-less multiply kernel needs
// PMULL, of the cryptographic extension, which the operating system reports
// in the auxiliary vector.
bool cpu_has_pmull();
