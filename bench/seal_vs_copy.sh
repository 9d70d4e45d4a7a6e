#!/usr/bin/env bash
# Times `imgseal payload 258 image` against `cat payload > copy` on the same
# page-cached random payload, run alternately, and prints the median ratio.
# The copy is the floor: one read and one write of the payload, the least
# any tool that writes the image must do. Also prints imgseal's peak RSS for
# a small and a large payload.
#
#   bench/seal_vs_copy.sh [IMGSEAL] [LARGE_MIB] [PAIRS]
#
# IMGSEAL defaults to build/imgseal, LARGE_MIB to 1024, PAIRS to 7. The
# payloads go in a temporary folder under $TMPDIR (default /tmp), which needs
# room for three copies of the large one.
set -euo pipefail

imgseal=$(realpath "${1:-build/imgseal}")
large_mib=${2:-1024}
pairs=${3:-7}

work=$(mktemp -d "${TMPDIR:-/tmp}/imgseal-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

make_payload() { # name, MiB
    head -c "$(($2 * 1048576))" /dev/urandom >"$work/$1"
}

# Wall time of a command in microseconds.
time_us() {
    local start end
    start=$EPOCHREALTIME
    "$@"
    end=$EPOCHREALTIME
    echo $((${end/./} - ${start/./}))
}

copy() { cat "$work/large" >"$work/copy"; }
# cat copies inside the kernel (copy_file_range) where it can; dd shows what a
# copy through a user-space buffer costs, the path any CRC-checking tool takes.
user_copy() { dd if="$work/large" of="$work/copy" bs=256K status=none; }
seal() { "$imgseal" "$work/large" 258 "$work/image" >/dev/null; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

peak_rss_kib() { # payload
    /usr/bin/time -f %M "$imgseal" "$work/$1" 258 "$work/rss.img" 2>&1 >/dev/null | tail -n 1
}

make_payload large "$large_mib"
make_payload small 1
cat "$work/large" >/dev/null # into the page cache

copy_times=()
seal_times=()
user_copy_times=()
ratios=()
for ((pair = 1; pair <= pairs; pair++)); do
    rm -f "$work/copy" "$work/image"
    c=$(time_us copy)
    rm -f "$work/copy" "$work/image"
    s=$(time_us seal)
    rm -f "$work/copy" "$work/image"
    user_copy_times+=("$(time_us user_copy)")
    copy_times+=("$c")
    seal_times+=("$s")
    ratios+=("$(awk -v s="$s" -v c="$c" 'BEGIN { printf "%.3f", s / c }')")
    printf 'pair %d: cat %.3f s, imgseal %.3f s, ratio %s\n' "$pair" \
        "$(awk -v t="$c" 'BEGIN { print t / 1e6 }')" "$(awk -v t="$s" 'BEGIN { print t / 1e6 }')" \
        "${ratios[-1]}"
done
rm -f "$work/copy" "$work/image"

copy_median=$(printf '%s\n' "${copy_times[@]}" | median)
seal_median=$(printf '%s\n' "${seal_times[@]}" | median)
ratio_median=$(printf '%s\n' "${ratios[@]}" | median)
user_copy_median=$(printf '%s\n' "${user_copy_times[@]}" | median)
awk -v c="$copy_median" -v s="$seal_median" -v r="$ratio_median" -v m="$large_mib" -v n="$pairs" 'BEGIN {
    printf "payload %d MiB, %d pairs: median cat %.3f s (%.2f GB/s), median imgseal %.3f s (%.2f GB/s)\n",
        m, n, c / 1e6, m * 1048576 / c / 1e3, s / 1e6, m * 1048576 / s / 1e3
    printf "median ratio imgseal / cat: %.3f\n", r
}'
awk -v u="$user_copy_median" -v s="$seal_median" 'BEGIN {
    printf "median dd bs=256K copy %.3f s; imgseal / dd: %.3f\n", u / 1e6, s / u
}'
printf 'peak RSS of imgseal: %s KiB for 1 MiB, %s KiB for %d MiB\n' \
    "$(peak_rss_kib small)" "$(peak_rss_kib large)" "$large_mib"
