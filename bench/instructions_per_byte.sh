#!/usr/bin/env bash
# Counts the instructions an aarch64 build of imgseal executes per payload
# byte, under qemu-aarch64: with -singlestep every translation block is one
# instruction, and -d nochain,exec logs each block every time it runs. Two
# seals, of a 4 KiB and a 64 KiB payload, are counted; the slope between
# them is what each further byte costs, start-up and the fixed work left
# out. This is an instruction count, not a speed: qemu's emulated PMULL is
# slower than the byte loop there, and real hardware runs several
# instructions a cycle.
#
#   bench/instructions_per_byte.sh [IMGSEAL]
#
# IMGSEAL defaults to build-aarch64/imgseal (cmake --workflow --preset
# aarch64), a static build that qemu runs without the target's libraries;
# QEMU in the environment names the emulator, qemu-aarch64 by default.
set -euo pipefail

imgseal=$(realpath "${1:-build-aarch64/imgseal}")
qemu=${QEMU:-qemu-aarch64}
small_bytes=4096
large_bytes=65536

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# instructions BYTES: those of one seal of a random payload of BYTES bytes.
instructions() {
    head -c "$1" /dev/urandom >"$work/payload"
    "$qemu" -singlestep -d nochain,exec -D "$work/log" "$imgseal" "$work/payload" 258 "$work/image" >/dev/null
    grep -c '^Trace ' "$work/log"
}

small=$(instructions $small_bytes)
large=$(instructions $large_bytes)
printf 'instructions for a %d-byte payload: %d\n' $small_bytes "$small"
printf 'instructions for a %d-byte payload: %d\n' $large_bytes "$large"
awk -v s="$small" -v l="$large" -v sb=$small_bytes -v lb=$large_bytes \
    'BEGIN { printf "instructions per payload byte: %.2f\n", (l - s) / (lb - sb) }'
