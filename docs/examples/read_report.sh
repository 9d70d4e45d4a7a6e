# imgseal ends each line of its report in CR LF: tr -d '\r' takes the CRs
# away, or each value read from it would end in one ("9\r"). The report is
# kept whole first, so that a failed seal stops the script.
report=$(imgseal firmware.bin 258 firmware.img) || exit
report=$(printf '%s\n' "$report" | tr -d '\r')
length=$(printf '%s\n' "$report" | sed -n 's/^Payload length //p')
crc=$(printf '%s\n' "$report" | sed -n 's/^Written CRC \(0x[0-9A-F]*\) to file .*/\1/p')
