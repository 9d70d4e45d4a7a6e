// The interchangeable bulk CRC kernels, and the list of those this build
// has. Each kernel folds `data` into the running `crc` and returns the same
// value as crc_ccitt_update applied to every byte in turn, so chunks may be
// fed one after another.
#pragma once

#include <cstdint>
#include <span>

using crc_ccitt_kernel = std::uint16_t (*)(std::uint16_t crc, std::span<const std::uint8_t> data);

// One row of the list: a kernel and what it needs of the CPU.
struct crc_ccitt_kernel_entry {
    const char* name;
    crc_ccitt_kernel kernel;
    // Whether this CPU (and its operating system) runs the kernel's
    // instructions; the kernel is only called once this says yes.
    bool (*runs_here)();
    // The same instructions as the flags of /proc/cpuinfo name them, space
    // separated: the tests' own view of the CPU, apart from runs_here.
    const char* cpuinfo_flags;
};

// Every kernel this build has, fastest first. The last, the portable
// kernel, runs on any CPU.
std::span<const crc_ccitt_kernel_entry> crc_ccitt_kernels_of_this_build();

// The first kernel of the list that this CPU runs. Chosen once per run and
// handed down.
crc_ccitt_kernel crc_ccitt_fastest_kernel();

// The kernels, each in its file of the same name. Only the portable one is
// in every build; the list says which others are.
std::uint16_t crc_ccitt_portable(std::uint16_t crc, std::span<const std::uint8_t> data);
// Carry-less multiply folding with x86-64's PCLMULQDQ.
std::uint16_t crc_ccitt_clmul(std::uint16_t crc, std::span<const std::uint8_t> data);
// The same, two blocks to a register with VPCLMULQDQ on AVX2.
std::uint16_t crc_ccitt_vpclmul(std::uint16_t crc, std::span<const std::uint8_t> data);
// Carry-less multiply folding with AArch64's PMULL.
std::uint16_t crc_ccitt_pmull(std::uint16_t crc, std::span<const std::uint8_t> data);
