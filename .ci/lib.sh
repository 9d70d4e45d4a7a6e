# Sourced by the CI steps: their messages, the packages they install, and the
# sample's seal, which every step that runs a built tool checks the same way.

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

# ensure_packages PACKAGE...: installs whichever of the named Debian packages
# are missing, refreshing the package lists first unless a step before it
# already did within the hour.
ensure_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  if [[ -z $(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -60 2>/dev/null) ]]; then
    apt-get update
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# clang_runtime_package: the package with the sanitizer and libFuzzer
# runtimes of the installed clang, whatever its version.
clang_runtime_package() {
  local major
  major=$(clang++ -dumpversion | cut -d. -f1)
  [[ -n $major ]] || return 1
  printf 'libclang-rt-%s-dev\n' "$major"
}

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
