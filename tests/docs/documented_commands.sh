#!/usr/bin/env bash
# documented_commands.sh IMGSEAL SOURCE_DIR GROFF MAKE
#
# Runs what the documents show, as a reader copies it. The documents are
# README.md, CONTRIBUTING.md and docs/*.md under SOURCE_DIR, and the man page
# man/imgseal.1. In the Markdown documents, by fence language:
# - ```console: a transcript; each "$ command" is run in a folder of its
#   own block with the tool on PATH, and what it prints (carriage returns
#   dropped) compared with the lines under it;
# - ```make: written to a Makefile as it appears, and run as below;
# - ```make, ```meson and ```tup: each must be, byte for byte, a file of
#   docs/examples/, which tests/docs/documented_build_rules.sh runs, so the shown
#   rule and the tested one can't drift apart; and every file of
#   docs/examples/ must be shown whole in a block of docs/cmake.md;
# - ```sh: run from a fresh clone by .ci/run, so only checked here to name
#   its packages in a "# needs: apt-get install" line and to hold one
#   command a line;
# - ```cmake and ```text: shown, not run;
# - anything else, or no language, fails, so a new kind of command is not
#   missed.
# Every relative link must lead to a file, and every #anchor to a heading,
# and every path of the source tree the prose names (src/..., tests/...,
# docs/..., .ci/... and the other top folders) must exist.
# In the man page, every example block of the EXAMPLES section, taken from
# the page as groff renders it for a terminal (indented, recipe tabs gone):
# a "$ command" transcript is compared as above; a lone "$ command" must
# succeed; a Make rule is written to a Makefile.
# Each Makefile is run as the documents say, `make BUILD_ID=258`, on a
# payload firmware.bin of 123456789, and once under `ulimit -f 0`, which
# must fail and leave no image.
set -euo pipefail

imgseal=$(realpath "$1")
source_dir=$(realpath "$2")
groff=$3
make=$4
man_page=$source_dir/man/imgseal.1
examples_dir=$source_dir/docs/examples
# The one reader of the documents' fenced blocks, which .ci/steps/docs.sh
# uses too.
fenced_blocks=$source_dir/.ci/fenced_blocks.awk
[[ -f $fenced_blocks ]] || { printf 'FAIL  %s is missing\n' "$fenced_blocks" >&2; exit 1; }

source "$(dirname "${BASH_SOURCE[0]}")/documented_runs.sh"

shopt -s nullglob
markdown=("$source_dir/README.md" "$source_dir/CONTRIBUTING.md" "$source_dir"/docs/*.md)
for document in "${markdown[@]}"; do
  [[ -f $document ]] || note_failure "${document#"$source_dir/"} is missing"
done

# check_makefile NAME FOLDER: FOLDER holds a Makefile copied from a document.
check_makefile() {
  local name=$1 folder=$2
  printf 123456789 >"$folder/firmware.bin"
  # The limit on make and the tool alone: their output goes through a pipe.
  if (cd "$folder" && (ulimit -f 0 && exec "$make" BUILD_ID=258) 2>&1 | cat >"$folder/failed.log"); then
    note_failure "$name: make succeeded under ulimit -f 0"
  elif ! grep -q 'File too large' "$folder/failed.log"; then
    note_failure "$name: make under ulimit -f 0 failed, but not in the seal:"$'\n'"$(cat "$folder/failed.log")"
  elif [[ -e $folder/firmware.img ]]; then
    note_failure "$name: a failed seal under ulimit -f 0 left firmware.img"
  fi
  if ! (cd "$folder" && "$make" BUILD_ID=258) >"$folder/make.log" 2>&1; then
    note_failure "$name: make BUILD_ID=258 failed:"$'\n'"$(cat "$folder/make.log")"
  elif ! cmp -s "$folder/firmware.img" <(printf '\002\001\221\157123456789'); then
    note_failure "$name: make BUILD_ID=258 wrote"$'\n'"$(od -A d -t x1 "$folder/firmware.img" 2>&1)"
  else
    ok "$name: make BUILD_ID=258 seals firmware.img, and a failed seal leaves none"
  fi
}

# check_transcript NAME FILE FOLDER: FILE holds "$ command" lines, each
# followed by the lines it prints; each command runs in FOLDER in turn.
check_transcript() {
  local name=$1 file=$2 folder=$3 line command="" expected="" first_output=true
  run_step() {
    [[ -n $command ]] || return 0
    local actual
    actual=$(cd "$folder" && bash -o pipefail -c "$command" 2>&1 | tr -d '\r') || {
      note_failure "$name: '$command' failed:"$'\n'"$actual"
      return 0
    }
    if [[ -n $expected || $(wc -l <"$file") -gt 1 ]] && [[ $actual != "$expected" ]]; then
      note_failure "$name: '$command' printed"$'\n'"$actual"$'\n'"instead of"$'\n'"$expected"
    else
      ok "$name: \$ $command"
    fi
  }
  while IFS= read -r line; do
    if [[ $line == '$ '* ]]; then
      run_step
      command=${line#'$ '}
      expected=""
      first_output=true
    else
      if $first_output; then expected=$line; else expected+=$'\n'$line; fi
      first_output=false
    fi
  done <"$file"
  run_step
}

mapfile -t example_files < <(find "$examples_dir" -type f | LC_ALL=C sort)
((${#example_files[@]} > 0)) || note_failure "docs/examples/ holds no files"

# check_example_block NAME FILE: FILE holds a ```make, ```meson or ```tup block, which
# must be one of docs/examples/'s files as it stands.
check_example_block() {
  local name=$1 file=$2 example
  for example in "${example_files[@]}"; do
    if cmp -s "$file" "$example"; then
      ok "$name is ${example#"$source_dir/"}, byte for byte"
      return 0
    fi
  done
  note_failure "$name is no file of docs/examples/ byte for byte; show the tested file as it stands:"$'\n'"$(cat "$file")"
}

# GitHub's anchor for a heading: lower case, punctuation but - and _ gone,
# spaces as -.
anchors_of() {
  sed -n 's/^#\{1,6\} //p' "$1" | tr '[:upper:]' '[:lower:]' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

# check_links DOCUMENT: every relative link outside code leads to a file,
# and every #anchor to a heading of the Markdown file it names.
check_links() {
  local document=$1 name=${1#"$source_dir/"} link path anchor target count=0
  while IFS= read -r link; do
    count=$((count + 1))
    [[ $link =~ ^[a-z]+: ]] && continue
    path=${link%%#*}
    anchor=""
    [[ $link == *'#'* ]] && anchor=${link#*#}
    if [[ -z $path ]]; then
      target=$document
    else
      target=$(dirname "$document")/$path
    fi
    if [[ ! -e $target ]]; then
      note_failure "$name links to $link, which does not exist"
    elif [[ -n $anchor ]] && ! anchors_of "$target" | grep -qxF -- "$anchor"; then
      note_failure "$name links to $link, but ${target#"$source_dir/"} has no heading for #$anchor"
    fi
  done < <(awk -v prose=1 -f "$fenced_blocks" "$document" | cut -f 3- |
    sed 's/`[^`]*`//g' | grep -oE '\]\([^) ]+\)' | sed 's/^](//; s/)$//')
  ok "$name: $count links lead somewhere"
}

# check_paths DOCUMENT: every path under a top folder of the source tree
# that its prose names, outside links (check_links has those), exists. A
# path with a placeholder or a pattern in it (<arch>, *, src/...) names no
# one file.
check_paths() {
  local document=$1 name=${1#"$source_dir/"} path count=0
  while IFS= read -r path; do
    [[ $path == *[\<\>\*\$]* || $path == *...* ]] && continue
    path=${path%[.,;:]}
    count=$((count + 1))
    [[ -e $source_dir/$path ]] || note_failure "$name names $path, which does not exist"
  done < <(awk -v prose=1 -f "$fenced_blocks" "$document" | cut -f 3- | sed 's/\]([^)]*)/]/g' |
    grep -oE '(^|[^A-Za-z0-9_./-])(src|tests|docs|\.ci|bench|fuzz|cmake|man|packaging|samples)/[^][ `()"]*' |
    sed -E 's/^[^A-Za-z0-9_.]//')
  ok "$name: $count paths of the source tree exist"
}

# check_markdown DOCUMENT: its fenced blocks, by language, its links and
# the paths it names.
check_markdown() {
  local document=$1 name=${1#"$source_dir/"} record line line_number kind tag="" block
  local folder="" needs=false
  end_block() {
    case $tag in
      sh) $needs || note_failure "$name line $line_number: a \`\`\`sh block without '# needs: apt-get install ...'" ;;
      make)
        check_example_block "$name make block $block" "$folder.block"
        check_makefile "$name make block $block" "$folder"
        ;;
      meson | tup) check_example_block "$name $tag block $block" "$folder.block" ;;
      console) check_transcript "$name console block $block" "$folder.txt" "$folder" ;;
    esac
  }
  while IFS= read -r record; do
    record=${record#*$'\t'}
    line_number=${record%%$'\t'*}
    record=${record#*$'\t'}
    block=${record%%$'\t'*}
    record=${record#*$'\t'}
    kind=${record%%$'\t'*}
    line=${record#*$'\t'}
    case $kind in
      close)
        end_block
        continue
        ;;
      unclosed)
        note_failure "$name: a block that is never closed"
        continue
        ;;
      open)
        tag=$line
        [[ $tag != - ]] || tag=""
        folder=$work/$(printf '%s' "$name" | tr -c 'a-zA-Z0-9\n' _)-$block
        needs=false
        : >"$folder.block"
        case $tag in
          make) mkdir "$folder" && : >"$folder/Makefile" ;;
          console) mkdir "$folder" && : >"$folder.txt" ;;
          sh | meson | tup | cmake | text) ;;
          *) note_failure "$name line $line_number: a \`\`\`$tag block; run commands are sh, make or console, build files make, meson or tup, the rest text" ;;
        esac
        continue
        ;;
    esac
    printf '%s\n' "$line" >>"$folder.block"
    case $tag in
      make) printf '%s\n' "$line" >>"$folder/Makefile" ;;
      console) printf '%s\n' "$line" >>"$folder.txt" ;;
      sh)
        [[ $line == '# needs: apt-get install '* ]] && needs=true
        [[ $line != *\\ ]] ||
          note_failure "$name line $line_number: an sh line that goes on in the next; .ci/run runs each line alone"
        ;;
    esac
  done < <(awk -f "$fenced_blocks" "$document")
  check_links "$document"
  check_paths "$document"
}

for document in "${markdown[@]}"; do
  [[ -f $document ]] && check_markdown "$document"
done
# Every tested example is shown, whole, where the builds outside CMake are
# described.
for example in "${example_files[@]}"; do
  shown=false
  for file in "$work"/docs_cmake_md-*.block; do
    cmp -s "$file" "$example" && shown=true && break
  done
  $shown || note_failure "docs/cmake.md does not show ${example#"$source_dir/"} whole in a block"
done
# The README points to the tested Make rule rather than copying it.
grep -qF '](docs/examples/make/Makefile)' "$source_dir/README.md" ||
  note_failure "README.md no longer links to docs/examples/make/Makefile, the rule for builds without CMake"
for document in "${markdown[@]}" "$man_page"; do
  if grep -q '^```make$' "$document" 2>/dev/null || [[ $document == "$man_page" ]]; then
    grep -qF 'make BUILD_ID=258' "$document" ||
      note_failure "${document#"$source_dir/"} shows a Make rule but no longer says to run 'make BUILD_ID=258'; update this test with it"
  fi
done

# The man page's EXAMPLES as rendered: the example blocks are the lines
# indented deeper than the text, with the blank lines among them.
LC_ALL=C.UTF-8 "$groff" -man -t -Tutf8 -P-cbou "$man_page" 2>"$work/groff.err" |
  sed -n '/^EXAMPLES$/,/^[A-Z]/p' >"$work/examples.txt"
[[ ! -s $work/groff.err ]] || note_failure "groff warns about $man_page:"$'\n'"$(cat "$work/groff.err")"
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
blocks=("$work"/man-block-*)
((${#blocks[@]} > 0)) || note_failure "no example blocks found in the EXAMPLES section of $man_page"
for file in "${blocks[@]}"; do
  first=$(head -n 1 "$file")
  indent=${first%%[! ]*}
  if [[ ${first#"$indent"} == '$ '* ]]; then
    sed "s/^$indent//" "$file" >"$file.txt"
    check_transcript "man page" "$file.txt" "$work/man"
  elif [[ $first =~ ^\ *[^\ :]+:\  ]]; then
    folder=$work/man-make-${file##*-}
    mkdir "$folder"
    cp "$file" "$folder/Makefile"
    check_makefile "man page make rule" "$folder"
  else
    note_failure "man page: an example block this test can't run:"$'\n'"$(cat "$file")"
  fi
done

if ((failures > 0)); then
  printf '%d documented command(s) do not work as written\n' "$failures" >&2
  exit 1
fi
