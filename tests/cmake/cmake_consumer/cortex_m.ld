/* The flash and RAM of a small Cortex-M part; blink.c needs only .text. */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 512K
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
}
ENTRY(_start)
SECTIONS
{
  .text : { *(.text*) *(.rodata*) } > FLASH
}
