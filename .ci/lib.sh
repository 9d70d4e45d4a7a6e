# Sourced by the CI steps: their messages, the documents whose commands run,
# the sample's seal, which every step that runs a built tool checks the
# same way, and the CRC kernels a build of the tool must hold.

# Builds and test runs use every core unless told otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$CMAKE_BUILD_PARALLEL_LEVEL}

ok() { printf 'ok    %s\n' "$*"; }
fail() {
  printf 'FAIL  %s\n' "$*" >&2
  exit 1
}
step() { printf '\n== %s (%s)\n' "$*" "$(date -u +%T)"; }

# logged LOG COMMAND...: runs COMMAND with its output kept in LOG, shown only
# if it fails.
logged() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || {
    cat "$log" >&2
    fail "$*"
  }
}

# documents: the Markdown documents whose ```sh blocks run as written, one a
# line, the README first: its first block is the set-up, which makes the
# clone.
documents() {
  local document
  for document in README.md CONTRIBUTING.md docs/*.md; do
    [[ -f $document ]] && printf '%s\n' "$document"
  done
  return 0
}

# sh_blocks DOCUMENT...: the lines of the documents' ```sh blocks, as
# .ci/fenced_blocks.awk gives them.
sh_blocks() { awk -f .ci/fenced_blocks.awk "$@" | awk -F '\t' '$4 == "sh"'; }

# sample_image: the image of samples/check.bin (123456789, whose CRC is the
# check value 0x6F91) with build id 258. sample_report TARGET: what the tool
# prints for it.
sample_image() { printf '\002\001\221\157123456789'; }
sample_report() { printf '\r\nPayload length 9\r\nWritten CRC 0x6F91 to file %s\r\n' "$1"; }

# check_sample_seal TARGET COMMAND...: runs COMMAND samples/check.bin 258
# TARGET, where COMMAND is an imgseal (with its emulator, if any), and checks
# status 0, nothing on standard error, the exact report and the exact image.
check_sample_seal() {
  local target=$1
  shift
  local out err status=0 problem=""
  out=$(mktemp)
  err=$(mktemp)
  rm -f "$target"
  "$@" samples/check.bin 258 "$target" >"$out" 2>"$err" || status=$?
  if ((status != 0)); then
    problem="exited with status $status"
  elif [[ -s $err ]]; then
    problem="wrote to standard error: $(cat "$err")"
  elif ! cmp -s "$out" <(sample_report "$target"); then
    problem="printed"$'\n'"$(od -c "$out")"
  elif ! cmp -s "$target" <(sample_image); then
    problem="wrote the image"$'\n'"$(od -A d -t x1 "$target" 2>&1)"
  fi
  rm -f "$out" "$err"
  if [[ -n $problem ]]; then
    printf '%s on samples/check.bin %s\n' "$*" "$problem" >&2
    return 1
  fi
}

# expect_kernels_of ARCHITECTURE BINARY: BINARY holds the CRC kernels that
# src/crc_ccitt_kernel_list.h lists for ARCHITECTURE, and no other row's.
expect_kernels_of() {
  local architecture=$1 binary=$2 rows symbols name row_architecture
  rows=$(sed -n 's/^CRC_CCITT_KERNEL(\([a-z0-9_]*\), \([a-z0-9_]*\),.*/\1 \2/p' src/crc_ccitt_kernel_list.h)
  [[ -n $rows ]] || fail "src/crc_ccitt_kernel_list.h lists no kernels"
  # Read whole, here and in every grep of a pipe: grep -q would leave the
  # writer on a closed pipe, and pipefail would take that as a failure.
  symbols=$(nm -C "$binary")
  while read -r name row_architecture; do
    if [[ $row_architecture == "$architecture" ]]; then
      [[ $symbols == *" crc_ccitt_$name("* ]] || fail "$binary, built for $architecture, lacks the $name kernel"
    else
      [[ $symbols != *" crc_ccitt_$name("* ]] || fail "$binary, built for $architecture, has the $row_architecture kernel $name"
    fi
  done <<<"$rows"
}

# reproduced_by_two_clones WHAT ARTIFACT FIRST SECOND COMMAND...: clones this
# commit into FIRST under umask 022 and, two seconds later, into SECOND under
# umask 077, and runs COMMAND in each clone. Both must make ARTIFACT (a path
# from a clone's root) byte for byte alike, and alike with this tree's own
# unless this tree has changes. Prints how this tree's own compared.
reproduced_by_two_clones() {
  local what=$1 artifact=$2 first=$3 second=$4
  shift 4
  (umask 022 && git clone --quiet "$PWD" "$first" && cd "$first" && "$@")
  sleep 2
  (umask 077 && git clone --quiet "$PWD" "$second" && cd "$second" && "$@")
  cmp "$first/$artifact" "$second/$artifact" >&2 ||
    fail "two clones' ${what}s differ: $first/$artifact $second/$artifact"
  if [[ -n $(git status --porcelain) ]]; then
    printf ' (this tree has changes: its own %s is not compared)' "$what"
    return 0
  fi
  cmp "$artifact" "$first/$artifact" >&2 || fail "this tree's $what differs from its clone's: $artifact"
  printf ', and the same as this tree%ss' "'"
}

# build_crc_of_stdin FOLDER: builds crc_of_stdin, the tests' reference CRC
# that shares no code with the tool, in FOLDER/tool (its log in
# FOLDER/tool.log), and prints its path.
build_crc_of_stdin() {
  logged "$1/tool.log" cmake -S . -B "$1/tool" -DIMGSEAL_BUILD_TESTS=ON
  logged "$1/tool.log" cmake --build "$1/tool" --target crc_of_stdin
  printf '%s\n' "$1/tool/tests/crc_of_stdin"
}
