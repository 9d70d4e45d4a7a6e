#!/usr/bin/env bash
# CI step docs: the commands of every document's ```sh blocks, run as
# written from fresh clones, and the tool built and sealing without
# GoogleTest.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

# readme_script WHICH DOCUMENT...: the commands of the documents' ```sh
# blocks (WHICH is "all", or "setup" for the README's first alone) as a
# script that echoes each command, runs it as written and stops at the first
# that fails, naming it and its document. A block with a line
# "# not run by CI: <why>" is left out. <imgseal repository> is this clone.
readme_script() {
  local which=$1 repo document line
  shift
  repo=$(printf '%q' "$PWD")
  printf 'fail() { printf "FAIL  command of %%s: %%s\\n" "$1" "$2" >&2; exit 1; }\n'
  sh_blocks "$@" | awk -F '\t' -v which="$which" '
    function flush() { if (!skip) printf "%s", commands; commands = ""; skip = 0 }
    $1 "\t" $3 != block { flush(); block = $1 "\t" $3; shown[$1]++ }
    $5 ~ /^# not run by CI:/ { skip = 1 }
    (which == "all" || shown[$1] == 1) && $5 ~ /[^ ]/ && $5 !~ /^ *#/ { commands = commands $1 "\t" $5 "\n" }
    END { flush() }' |
    while IFS= read -r line; do
      document=${line%%$'\t'*}
      line=${line#*$'\t'}
      line=${line//<imgseal repository>/$repo}
      printf 'printf "\\n$ %%s\\n" %q\n%s || fail %q %q\n' "$line" "$line" "$document" "$line"
    done
}

# The documented commands from fresh clones: all of them in a folder only its
# owner (root) can enter, where tests that run the tool as another user must
# still pass, and the set-up block again in a folder every user can enter.
readme_commands() {
  local private public script setup listed
  mapfile -t listed < <(documents)
  printf 'documents: %s\n' "${listed[*]}"
  script=$(readme_script all "${listed[@]}")
  setup=$(readme_script setup README.md)
  grep -q '^git clone' <<<"$setup" || fail "README.md's first sh block no longer starts with a clone"
  private=$(mktemp -d)
  public=$(mktemp -d)
  chmod 755 "$public"
  printf '== documented commands in %s (%s)\n' "$private" "$(stat -c %A "$private")"
  # A package block installs imgseal; it is removed as the README says.
  (cd "$private" && bash -u -c "$script") || {
    dpkg -r imgseal >/dev/null 2>&1 || true
    return 1
  }
  dpkg -r imgseal
  (cd "$private/imgseal" && check_sample_seal build/check.img ./build/imgseal)
  printf '\n== README set-up commands in %s (%s)\n' "$public" "$(stat -c %A "$public")"
  (cd "$public" && bash -u -c "$setup")
  rm -rf "$private" "$public"

  # As if GoogleTest were missing, the tool still builds and seals. (That
  # configuring the tests then stops, naming libgtest-dev, is a ctest test.)
  rm -rf build-no-gtest
  cmake -S . -B build-no-gtest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  cmake --build build-no-gtest
  check_sample_seal build-no-gtest/check.img ./build-no-gtest/imgseal
  ok "without GoogleTest: the tool builds and seals"
}

readme_commands
