# awk -f fenced_blocks.awk DOCUMENT...: the lines inside the fenced blocks of
# Markdown documents, one a line, as
#   DOCUMENT <tab> LINE <tab> BLOCK <tab> LANGUAGE <tab> TEXT
# LINE is the line's number in DOCUMENT, BLOCK the block's (from 1 in each
# document), LANGUAGE the fence's word ("-" for none). Each fence comes as a
# line too, of LANGUAGE "open" (its TEXT the fence's word) or "close"; a
# block never closed ends with a line of LANGUAGE "unclosed". TEXT is the rest of the line, tabs
# and all: split on the first four tabs only. With -v prose=1, the lines
# outside the blocks instead, as DOCUMENT <tab> LINE <tab> TEXT.
function emit(language, text) { print FILENAME "\t" FNR "\t" blocks "\t" language "\t" text }
function unclosed() { if (!prose) print document "\t" last "\t" blocks "\tunclosed\t" }
FNR == 1 {
  if (open) unclosed()
  open = 0
  blocks = 0
  document = FILENAME
}
{ last = FNR }
/^```/ {
  if (open) {
    if (!prose) emit("close", "```")
    open = 0
  } else {
    blocks++
    language = substr($0, 4)
    if (language == "") language = "-"
    if (!prose) emit("open", language)
    open = 1
  }
  next
}
open && !prose { emit(language, $0) }
!open && prose { print FILENAME "\t" FNR "\t" $0 }
END { if (open) unclosed() }
