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
