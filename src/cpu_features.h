// What the running CPU offers beyond the baseline of its architecture.
#pragma once

// True when the CPU runs the carry-less multiply CRC kernel (PCLMULQDQ on top
// of x86-64's baseline SSE2); always false on other architectures.
bool cpu_has_clmul();

// True when the CPU runs the 256-bit carry-less multiply kernel (VPCLMULQDQ
// with AVX2, and an operating system that saves the AVX registers); always
// false on other architectures.
bool cpu_has_vpclmul();
