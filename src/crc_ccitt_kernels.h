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

// Every kernel this build has, fastest first: those of
// crc_ccitt_kernel_list.h for the architecture the compiler targets, then
// the portable kernel, which runs on any CPU.
std::span<const crc_ccitt_kernel_entry> crc_ccitt_kernels_of_this_build();

// The first kernel of the list that this CPU runs. Chosen once per run and
// handed down.
crc_ccitt_kernel crc_ccitt_fastest_kernel();

// The update in a loop, in every build (crc_ccitt_portable.cpp).
std::uint16_t crc_ccitt_portable(std::uint16_t crc, std::span<const std::uint8_t> data);

// Each row's kernel and CPU check, in the files the list names; only the
// rows of the architecture the compiler targets are built.
#define CRC_CCITT_KERNEL(name, architecture, instruction_set_flags, cpuinfo_flags)         \
    std::uint16_t crc_ccitt_##name(std::uint16_t crc, std::span<const std::uint8_t> data); \
    bool crc_ccitt_##name##_runs_here();
#include "crc_ccitt_kernel_list.h"
#undef CRC_CCITT_KERNEL
