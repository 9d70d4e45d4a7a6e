#!/usr/bin/env bash
# Times imgseal against a plain copy of the same page-cached random payload,
# the two run alternately with an untimed `sync` before every timed run, and
# prints the median of the pairwise ratios for each case:
#
#   new       imgseal large 258 new        against  cat large > new
#   existing  imgseal into a 1 GiB image   against  cat large > existing
#   small     100 seals of a 64 KiB file   against  100 of cp small new
#   pipe      imgseal large 258 /dev/stdout | cat   against the same with
#             BASELINE (an earlier imgseal), or against cat large | cat
#
# then imgseal's peak RSS for a 1 MiB and the large payload.
#
#   bench/seal_vs_copy.sh [IMGSEAL] [LARGE_MIB] [PAIRS] [BASELINE]
#
# IMGSEAL defaults to build/imgseal, LARGE_MIB to 1024, PAIRS to 7. The
# payloads go in a temporary folder under $TMPDIR (default /tmp), which needs
# room for three copies of the large one. The peak RSS is measured by GNU
# time, /usr/bin/time (on Debian: apt-get install time).
set -euo pipefail

if [[ ! -x /usr/bin/time ]]; then
    echo "seal_vs_copy.sh needs /usr/bin/time for the peak RSS; on Debian: apt-get install time" >&2
    exit 1
fi

imgseal=$(realpath "${1:-build/imgseal}")
large_mib=${2:-1024}
pairs=${3:-7}
baseline=${4:+$(realpath "$4")}
small_runs=100

work=$(mktemp -d "${TMPDIR:-/tmp}/imgseal-bench-XXXXXX")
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

# compare NAME COPY SEAL [PREPARE]: PAIRS alternating runs of the commands
# COPY and SEAL (PREPARE, untimed, before each), then the medians.
compare() {
    local name=$1 copy=$2 seal=$3 prepare=${4:-true} pair c s
    local copy_times=() seal_times=() ratios=()
    for ((pair = 1; pair <= pairs; pair++)); do
        $prepare
        c=$(time_us $copy)
        $prepare
        s=$(time_us $seal)
        copy_times+=("$c")
        seal_times+=("$s")
        ratios+=("$(awk -v s="$s" -v c="$c" 'BEGIN { printf "%.3f", s / c }')")
    done
    printf '%-9s median %s %s s, imgseal %s s, ratio imgseal / %s %s (pairs: %s)\n' "$name" \
        "$copy" "$(seconds "$(printf '%s\n' "${copy_times[@]}" | median)")" \
        "$(seconds "$(printf '%s\n' "${seal_times[@]}" | median)")" "$copy" \
        "$(printf '%s\n' "${ratios[@]}" | median)" "${ratios[*]}"
}

remove_outputs() { rm -f "$work/out"; }
make_existing() { cat "$work/large" >"$work/out"; }

cat_new() { cat "$work/large" >"$work/out"; }
seal_new() { "$imgseal" "$work/large" 258 "$work/out" >/dev/null; }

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
        "$imgseal" "$work/small" 258 "$work/small.$i" >/dev/null
    done
}

# Standard output is the pipe and the target, so the report goes to
# standard error.
pipe_copy() {
    if [[ -n $baseline ]]; then
        "$baseline" "$work/large" 258 /dev/stdout 2>/dev/null | cat >/dev/null
    else
        cat "$work/large" | cat >/dev/null
    fi
}
pipe_seal() { "$imgseal" "$work/large" 258 /dev/stdout 2>/dev/null | cat >/dev/null; }

peak_rss_kib() { # payload
    /usr/bin/time -f %M "$imgseal" "$work/$1" 258 "$work/rss.img" 2>&1 >/dev/null | tail -n 1
}

make_payload large $((large_mib * 1024))
make_payload mib 1024
make_payload small 64
cat "$work/large" >/dev/null # into the page cache

printf 'payload %d MiB, %d pairs, %s\n' "$large_mib" "$pairs" "$imgseal"
compare new cat_new seal_new remove_outputs
compare existing cat_new seal_new make_existing
compare small cp_small seal_small remove_small_outputs
compare pipe pipe_copy pipe_seal
printf 'peak RSS of imgseal: %s KiB for 1 MiB, %s KiB for %d MiB\n' \
    "$(peak_rss_kib mib)" "$(peak_rss_kib large)" "$large_mib"
