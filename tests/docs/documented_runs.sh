# Sourced by the tests that run what the documents show: a folder of the
# run's own, removed at the end, whose bin/ puts IMGSEAL on PATH as imgseal,
# as an install would; and failures counted by note_failure, which goes on
# where the CI scripts' fail stops, so that every case runs and the test
# fails at the end if any did.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$imgseal" "$work/bin/imgseal"
export PATH="$work/bin:$PATH"

failures=0
note_failure() {
  printf 'FAIL  %s\n' "$*" >&2
  failures=$((failures + 1))
}
ok() { printf 'ok    %s\n' "$*"; }
