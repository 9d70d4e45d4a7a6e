# Sourced by the shell checks that hold a build's images to the bytes they
# must be: image_of BUILD_ID PAYLOAD prints the image of PAYLOAD with that
# build id (its low 16 bits, as the header keeps them), its CRC worked out by
# the program $crc_of_stdin (tests/harness/crc_of_stdin.cpp, the tests'
# reference table), which shares no code with the tool.
image_of() {
  local id=$(($1 & 0xFFFF)) crc
  crc=$((16#$("$crc_of_stdin" <"$2")))
  # shellcheck disable=SC2059 # the format is made of \x escapes alone
  printf "$(printf '\\x%02x' $((id & 255)) $((id >> 8)) $((crc & 255)) $((crc >> 8)))"
  cat "$2"
}

# expect_image_of LABEL FILE BUILD_ID PAYLOAD: FILE is that image, or the
# check stops through the sourcing script's own fail, with FILE's first
# bytes.
expect_image_of() {
  cmp -s "$2" <(image_of "$3" "$4") || fail "$1 is"$'\n'"$(od -A d -t x1 "$2" 2>&1 | head -3)"
}
