/* A bare-metal style program: no C library, its own entry point. Only its
   .text is extracted as the payload. */
#include <stdint.h>

#define LED_REGISTER ((volatile uint32_t *)0x40020014u)

void _start(void) {
  for (;;) {
    *LED_REGISTER ^= 1u << 5;
    for (volatile uint32_t wait = 0; wait < 100000u; ++wait) {
    }
  }
}
