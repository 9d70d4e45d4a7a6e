#!/usr/bin/env bash
# documented_commands.sh IMGSEAL README MAN_PAGE GROFF MAKE
#
# Runs what the README and the man page show, as a reader copies it:
# - every example block of the man page's EXAMPLES section, taken from the
#   page as groff renders it for a terminal (indented, recipe tabs gone):
#   a "$ command" transcript is run line by line and its output compared
#   with the lines shown under each command; a lone "$ command" must
#   succeed; a Make rule is written to a Makefile as it appears;
# - every ```make block of the README, as a Makefile;
# - each Makefile run as both documents say, `make BUILD_ID=258`, on a
#   payload firmware.bin of 123456789, and once under `ulimit -f 0`, which
#   must fail and leave no image.
# The README's ```sh blocks are run by .ci/run, from a fresh clone; any
# other tagged block fails here, so a new kind of command is not missed.
set -euo pipefail

imgseal=$(realpath "$1")
readme=$2
man_page=$3
groff=$4
make=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$imgseal" "$work/bin/imgseal"
export PATH="$work/bin:$PATH"

failures=0
fail() {
  printf 'FAIL  %s\n' "$*" >&2
  failures=$((failures + 1))
}
ok() { printf 'ok    %s\n' "$*"; }

for document in "$readme" "$man_page"; do
  grep -qF 'make BUILD_ID=258' "$document" ||
    fail "$document no longer says to run 'make BUILD_ID=258'; update this test with it"
done

# check_makefile NAME FOLDER: FOLDER holds a Makefile copied from a document.
check_makefile() {
  local name=$1 folder=$2
  printf 123456789 >"$folder/firmware.bin"
  # The limit on make and the tool alone: their output goes through a pipe.
  if (cd "$folder" && (ulimit -f 0 && exec "$make" BUILD_ID=258) 2>&1 | cat >"$folder/failed.log"); then
    fail "$name: make succeeded under ulimit -f 0"
  elif ! grep -q 'File too large' "$folder/failed.log"; then
    fail "$name: make under ulimit -f 0 failed, but not in the seal:"$'\n'"$(cat "$folder/failed.log")"
  elif [[ -e $folder/firmware.img ]]; then
    fail "$name: a failed seal under ulimit -f 0 left firmware.img"
  fi
  if ! (cd "$folder" && "$make" BUILD_ID=258) >"$folder/make.log" 2>&1; then
    fail "$name: make BUILD_ID=258 failed:"$'\n'"$(cat "$folder/make.log")"
  elif ! cmp -s "$folder/firmware.img" <(printf '\002\001\221\157123456789'); then
    fail "$name: make BUILD_ID=258 wrote"$'\n'"$(od -A d -t x1 "$folder/firmware.img" 2>&1)"
  else
    ok "$name: make BUILD_ID=258 seals firmware.img, and a failed seal leaves none"
  fi
}

# The README's fenced blocks: sh for .ci/run, make here, cmake for the
# consumer project; untagged ones show no command (synopsis, output).
block=0
in_block=false
line_number=0
while IFS= read -r line; do
  line_number=$((line_number + 1))
  if [[ $line =~ ^\`\`\`(.*)$ ]]; then
    if $in_block; then
      in_block=false
      continue
    fi
    in_block=true
    tag=${BASH_REMATCH[1]}
    case $tag in
      make)
        block=$((block + 1))
        mkdir "$work/readme-make-$block"
        : >"$work/readme-make-$block/Makefile"
        ;;
      sh | cmake | '') ;;
      *) fail "README.md line $line_number: a \`\`\`$tag block; tag commands sh or make so they are run" ;;
    esac
    continue
  fi
  if $in_block && [[ $tag == make ]]; then
    printf '%s\n' "$line" >>"$work/readme-make-$block/Makefile"
  fi
done <"$readme"
((block > 0)) || fail "README.md shows no \`\`\`make block"
for ((i = 1; i <= block; i++)); do
  check_makefile "README.md make block $i" "$work/readme-make-$i"
done

# The man page's EXAMPLES as rendered: the example blocks are the lines
# indented deeper than the text, with the blank lines among them.
LC_ALL=C.UTF-8 "$groff" -man -t -Tutf8 -P-cbou "$man_page" 2>"$work/groff.err" |
  sed -n '/^EXAMPLES$/,/^[A-Z]/p' >"$work/examples.txt"
[[ ! -s $work/groff.err ]] || fail "groff warns about $man_page:"$'\n'"$(cat "$work/groff.err")"
text_indent=$(awk 'NR > 1 && NF { match($0, /^ */); print RLENGTH; exit }' "$work/examples.txt")
awk -v text="$text_indent" -v out="$work/man-block-" '
  function flush() { if (n) { f = out (++count); for (i = 1; i <= n; i++) print lines[i] > f; close(f) } n = 0; pending = 0 }
  /^ *$/ { if (n) pending++; next }
  { match($0, /^ */) }
  RLENGTH > text { while (pending) { lines[++n] = ""; pending-- } lines[++n] = $0; next }
  { flush() }
  END { flush() }' "$work/examples.txt"

mkdir "$work/man"
printf 123456789 >"$work/man/firmware.bin"
shopt -s nullglob
blocks=("$work"/man-block-*)
((${#blocks[@]} > 0)) || fail "no example blocks found in the EXAMPLES section of $man_page"
for file in "${blocks[@]}"; do
  first=$(head -n 1 "$file")
  indent=${first%%[! ]*}
  if [[ ${first#"$indent"} == '$ '* ]]; then
    # A transcript: each "$ command", then the lines it prints.
    command=""
    expected=""
    run_transcript_step() {
      [[ -n $command ]] || return 0
      local actual
      actual=$(cd "$work/man" && bash -o pipefail -c "$command" 2>&1 | tr -d '\r') || {
        fail "man page: '$command' failed:"$'\n'"$actual"
        return 0
      }
      if [[ -n $expected || $(wc -l <"$file") -gt 1 ]] && [[ $actual != "$expected" ]]; then
        fail "man page: '$command' printed"$'\n'"$actual"$'\n'"instead of"$'\n'"$expected"
      else
        ok "man page: \$ $command"
      fi
    }
    while IFS= read -r line; do
      line=${line#"$indent"}
      if [[ $line == '$ '* ]]; then
        run_transcript_step
        command=${line#'$ '}
        expected=""
        first_output=true
      else
        if $first_output; then expected=$line; else expected+=$'\n'$line; fi
        first_output=false
      fi
    done <"$file"
    run_transcript_step
  elif [[ $first =~ ^\ *[^\ :]+:\  ]]; then
    folder=$work/man-make-${file##*-}
    mkdir "$folder"
    cp "$file" "$folder/Makefile"
    check_makefile "man page make rule" "$folder"
  else
    fail "man page: an example block this test can't run:"$'\n'"$(cat "$file")"
  fi
done

if ((failures > 0)); then
  printf '%d documented command(s) do not work as written\n' "$failures" >&2
  exit 1
fi
