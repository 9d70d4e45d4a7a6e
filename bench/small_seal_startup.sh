#!/usr/bin/env bash
# Times the seal of a small payload into a new image, where start-up is
# almost the whole run, against a minimal sealing program
# (bench/minimal_seal.cpp: open, read, one writev, the two report lines)
# linked static-pie, which is the baseline. Each IMGSEAL build runs in
# turn with the baseline and with the same minimal program linked
# dynamically, whole processes timed by bench/alternate_runs.cpp: the
# order rotates from round to round, the target is removed and `sync`
# called, untimed, before every run, and a warm-up round comes first. The
# medians of the per-round ratios to the baseline are the figures to read.
# Then each build's system calls for one such seal are counted under
# strace, with standard output a pipe and a file.
#
#   bench/small_seal_startup.sh [-n ROUNDS] [-k PAYLOAD_KIB] FOLDER IMGSEAL...
#
# FOLDER holds the payload and the images (a tmpfs, to leave the disk out),
# in a temporary folder of its own that is removed at the end. Each IMGSEAL
# is a tool built by CMake: its build folder's libimgseal_core.a gives the
# minimal programs the tool's own CRC kernels, the first one's for both.
# ROUNDS defaults to 301, PAYLOAD_KIB to 4. Needs a C++20 compiler (CXX,
# default c++) with the static C library (on Debian: apt-get install g++),
# and strace for the counts (they are left out without it).
set -euo pipefail

usage() {
    echo "usage: $0 [-n ROUNDS] [-k PAYLOAD_KIB] FOLDER IMGSEAL..." >&2
    exit 2
}

rounds=301
payload_kib=4
while getopts n:k: option; do
    case $option in
    n) rounds=$OPTARG ;;
    k) payload_kib=$OPTARG ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
(($# >= 2)) || usage
folder=$(realpath "$1")
shift
tools=()
for tool in "$@"; do
    tools+=("$(realpath "$tool")")
done
source_dir=$(realpath "$(dirname "$0")/..")
cxx=${CXX:-c++}

work=$(mktemp -d "$folder/imgseal-startup-XXXXXX")
trap 'rm -rf "$work"' EXIT

core=$(dirname "${tools[0]}")/libimgseal_core.a
minimal() { # output, link flags...
    local output=$1
    shift
    "$cxx" -std=c++20 -O2 -fno-exceptions -fno-rtti -I "$source_dir/src" \
        -o "$work/$output" "$source_dir/bench/minimal_seal.cpp" "$core" "$@"
}
"$cxx" -std=c++20 -O2 -o "$work/alternate_runs" "$source_dir/bench/alternate_runs.cpp"
minimal minimal_static -static-pie -Wl,-z,relro -Wl,-z,now
minimal minimal_dynamic -Wl,--as-needed

head -c "$((payload_kib * 1024))" /dev/urandom >"$work/payload"
seal() { echo "$1 $work/payload 258 $work/image"; }

printf 'a %d KiB payload into a new image, %d rounds, in %s (%s)\n' "$payload_kib" "$rounds" \
    "$folder" "$(stat -f -c %T "$work")"
printf 'CPU: %s\n' "$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)"
printf 'commit: %s\n' "$(git -C "$source_dir" describe --always --dirty 2>/dev/null || echo unknown)"
# Every program runs from the work folder, so that where a binary lies
# (and its file system's page cache) is the same for all.
commands=("$(seal "$work/minimal_static")")
programs=("$work/minimal_static")
for ((i = 0; i < ${#tools[@]}; i++)); do
    cp "${tools[i]}" "$work/imgseal-$((i + 1))"
    printf 'imgseal-%d: %s\n' "$((i + 1))" "${tools[i]}"
    commands+=("$(seal "$work/imgseal-$((i + 1))")")
    programs+=("$work/imgseal-$((i + 1))")
done
commands+=("$(seal "$work/minimal_dynamic")")
programs+=("$work/minimal_dynamic")
"$work/alternate_runs" "$rounds" "$work/image" "$work/reports" "${commands[@]}"

if ! command -v strace >/dev/null; then
    echo "no strace: system calls not counted"
    exit 0
fi
# calls_of COMMAND...: the system calls of one run, execve and exit
# included, its standard output a pipe.
calls_of() {
    rm -f "$work/image"
    strace -f -c -o "$work/calls" "$@" | cat >/dev/null
    awk '$NF == "total" { print $4 }' "$work/calls"
}
calls_into_file() {
    rm -f "$work/image"
    strace -f -c -o "$work/calls" "$@" >>"$work/reports"
    awk '$NF == "total" { print $4 }' "$work/calls"
}
echo "system calls of one seal: standard output a pipe, a file"
for tool in "${programs[@]}"; do
    # shellcheck disable=SC2046 # the command is split at spaces
    printf '%-16s %4s %4s\n' "${tool##*/}" "$(calls_of $(seal "$tool"))" "$(calls_into_file $(seal "$tool"))"
done
