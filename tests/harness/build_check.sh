# Sourced first by the check.sh of a consumer project that another build
# system builds (tests/gn_consumer/, tests/bazel_consumer/), as
#   source "$here/../harness/build_check.sh" NAME "$@"
# with the check's own arguments, IMGSEAL-SOURCE CRC_OF_STDIN WORK. It sets
# source and crc_of_stdin, as absolute paths, makes WORK and sets work, and
# gives fail and ok, whose lines name the check, and the images a build
# must make (expected_image.sh).
check_name=$1
source=$(realpath "$2")
crc_of_stdin=$(realpath "$3")
mkdir -p "$4"
work=$(realpath "$4")

fail() {
  printf 'FAIL  %s: %s\n' "$check_name" "$1" >&2
  exit 1
}
ok() { printf 'ok    %s: %s\n' "$check_name" "$1"; }

source "$(dirname "${BASH_SOURCE[0]}")/expected_image.sh"
