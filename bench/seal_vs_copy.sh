#!/usr/bin/env bash
# Times imgseal against a plain copy of the same page-cached random payload,
# and against BASELINE (an earlier build of imgseal) doing what imgseal does.
# The three commands run in turn, in an order that rotates from one round to
# the next, with an untimed `sync` before every timed run; each case prints
# the median times and the medians of the per-round ratios
# imgseal / copy and imgseal / baseline.
#
# On xfs and btrfs `cat large > target` makes a reflink rather than a copy,
# so there only the ratio to the baseline says anything.
#
#   new       imgseal large 258 new                   cat large > new
#   same      into an existing image of the payload's size:
#             imgseal large 258 existing              cat large > existing
#   twice     the same, the existing image twice the payload's size
#   half      the same, the existing image half the payload's size
#   same+sync the same-size case with `sync` inside the timing
#   pipe      imgseal large 258 /dev/stdout | cat     cat large | cat
#   small     100 seals of a 64 KiB payload           100 of cp small new
#   rss       imgseal's peak RSS for a 1 MiB and the large payload
#
#   bench/seal_vs_copy.sh [-b BASELINE] [-m LARGE_MIB] [-n ROUNDS] [-c CASES] FOLDER [IMGSEAL]
#
# FOLDER holds the payloads and targets, in a temporary folder of its own
# that is removed at the end: point it at the file system to measure (a
# tmpfs, or an xfs or btrfs image mounted on a loop device). It needs room
# for three times the large payload. IMGSEAL defaults to build/imgseal,
# LARGE_MIB to 1024, ROUNDS to 7; CASES is a comma-separated list of the
# names above, all of them by default. Without BASELINE only the copy is
# compared. The peak RSS is measured by GNU time, /usr/bin/time (on Debian:
# apt-get install time).
set -euo pipefail

if [[ ! -x /usr/bin/time ]]; then
    echo "seal_vs_copy.sh needs /usr/bin/time for the peak RSS; on Debian: apt-get install time" >&2
    exit 1
fi

usage() {
    echo "usage: $0 [-b BASELINE] [-m LARGE_MIB] [-n ROUNDS] [-c CASES] FOLDER [IMGSEAL]" >&2
    exit 2
}

baseline=
large_mib=1024
rounds=7
cases=new,same,twice,half,same+sync,pipe,small,rss
while getopts b:m:n:c: option; do
    case $option in
    b) baseline=$(realpath "$OPTARG") ;;
    m) large_mib=$OPTARG ;;
    n) rounds=$OPTARG ;;
    c) cases=$OPTARG ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
(($# >= 1 && $# <= 2)) || usage
folder=$(realpath "$1")
imgseal=$(realpath "${2:-build/imgseal}")
small_runs=100

work=$(mktemp -d "$folder/imgseal-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

make_payload() { # name, KiB
    head -c "$(($2 * 1024))" /dev/urandom >"$work/$1"
}

# Wall time of a command in microseconds, after an untimed sync so that the
# dirty pages of the run before don't slow this one.
time_us() {
    local start end
    sync
    start=$EPOCHREALTIME
    "$@"
    end=$EPOCHREALTIME
    echo $((${end/./} - ${start/./}))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
seconds() { awk -v t="$1" 'BEGIN { printf "%.4f", t / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median_seconds() { seconds "$(printf '%s\n' "$@" | median)"; }
median_ratio() { printf '%s\n' "$@" | median; }

# compare NAME PREPARE COPY SEAL: ROUNDS rounds of the commands COPY, SEAL
# and, given a baseline, SEAL run with it (PREPARE, untimed, before each),
# then the medians.
compare() {
    local name=$1 prepare=$2 copy=$3 seal=$4 round turn t
    [[ ,$cases, == *,$name,* ]] || return 0
    local commands=(copy imgseal)
    [[ -n $baseline ]] && commands+=(baseline)
    local copy_t=() imgseal_t=() baseline_t=() to_copy=() to_baseline=()
    for ((round = 0; round < rounds; round++)); do
        for ((turn = 0; turn < ${#commands[@]}; turn++)); do
            case ${commands[(round + turn) % ${#commands[@]}]} in
            copy) $prepare && t=$(time_us $copy) && copy_t+=("$t") ;;
            imgseal) $prepare && t=$(time_us $seal "$imgseal") && imgseal_t+=("$t") ;;
            baseline) $prepare && t=$(time_us $seal "$baseline") && baseline_t+=("$t") ;;
            esac
        done
        to_copy+=("$(ratio "${imgseal_t[round]}" "${copy_t[round]}")")
        [[ -n $baseline ]] && to_baseline+=("$(ratio "${imgseal_t[round]}" "${baseline_t[round]}")")
    done
    printf '%-9s median s: %s %s, imgseal %s' "$name" "$copy" "$(median_seconds "${copy_t[@]}")" \
        "$(median_seconds "${imgseal_t[@]}")"
    [[ -n $baseline ]] && printf ', baseline %s' "$(median_seconds "${baseline_t[@]}")"
    printf '\n          imgseal / %-9s %s (rounds: %s)\n' "$copy" "$(median_ratio "${to_copy[@]}")" \
        "${to_copy[*]}"
    if [[ -n $baseline ]]; then
        printf '          imgseal / baseline  %s (rounds: %s)\n' \
            "$(median_ratio "${to_baseline[@]}")" "${to_baseline[*]}"
    fi
}

remove_outputs() { rm -f "$work/out"; }
# An existing image of the payload's size, twice it and half of it, made
# anew before each run. It is written through a pipe, so that it has blocks
# of its own: `cat` into a file would share the payload's extents on xfs and
# btrfs (copy_file_range makes a reflink there), and writing over shared
# extents in place is another case.
existing_of() { # KiB
    rm -f "$work/out"
    # head ends the pipe early, which is no failure
    { cat "$work/large" "$work/large" || true; } | head -c "$(($1 * 1024))" >"$work/out"
}
existing_same() { existing_of $((large_mib * 1024)); }
existing_twice() { existing_of $((large_mib * 2048)); }
existing_half() { existing_of $((large_mib * 512)); }

cat_large() { cat "$work/large" >"$work/out"; }
cat_large_sync() { cat "$work/large" >"$work/out" && sync; }
seal_large() { "$1" "$work/large" 258 "$work/out" >/dev/null; }
seal_large_sync() { "$1" "$work/large" 258 "$work/out" >/dev/null && sync; }

# Each small run writes a new file, as a build does; they are removed,
# untimed, before each batch.
remove_small_outputs() { rm -f "$work"/small.*; }
cp_small() {
    local i
    for ((i = 0; i < small_runs; i++)); do
        cp "$work/small" "$work/small.$i"
    done
}
seal_small() {
    local i
    for ((i = 0; i < small_runs; i++)); do
        "$1" "$work/small" 258 "$work/small.$i" >/dev/null
    done
}

# Standard output is the pipe and the target, so the report goes to
# standard error.
cat_pipe() { cat "$work/large" | cat >/dev/null; }
seal_pipe() { "$1" "$work/large" 258 /dev/stdout 2>/dev/null | cat >/dev/null; }

peak_rss_kib() { # payload
    /usr/bin/time -f %M "$imgseal" "$work/$1" 258 "$work/rss.img" 2>&1 >/dev/null | tail -n 1
}

make_payload large $((large_mib * 1024))
make_payload mib 1024
make_payload small 64
cat "$work/large" >/dev/null # into the page cache

printf 'payload %d MiB, %d rounds, in %s (%s)\n' "$large_mib" "$rounds" "$folder" \
    "$(findmnt -n -o FSTYPE -T "$work")"
printf 'imgseal %s\nbaseline %s\n' "$imgseal" "${baseline:-none}"
compare new remove_outputs cat_large seal_large
compare same existing_same cat_large seal_large
compare twice existing_twice cat_large seal_large
compare half existing_half cat_large seal_large
compare same+sync existing_same cat_large_sync seal_large_sync
compare pipe true cat_pipe seal_pipe
compare small remove_small_outputs cp_small seal_small
if [[ ,$cases, == *,rss,* ]]; then
    printf 'peak RSS of imgseal: %s KiB for 1 MiB, %s KiB for %d MiB\n' \
        "$(peak_rss_kib mib)" "$(peak_rss_kib large)" "$large_mib"
fi
