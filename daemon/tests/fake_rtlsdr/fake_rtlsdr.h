/* Test-side view into the simulated RTL2832U dongle (libfake_rtlsdr.so). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Settings of the last dongle opened at an index, as the daemon left them. */
struct fake_rtlsdr_state {
  int open;           /* 1 while that dongle is open */
  uint32_t sample_rate;
  uint32_t center_freq;
  int ppm;
  int gain_mode;      /* 0 automatic, 1 manual */
  int gain;           /* tenths of a dB */
  uint64_t reads;     /* reads since it was opened */
  uint64_t closed_mid_read; /* closes while one of its reads was pending */
};

/* 0 when the index was opened at least once, -1 otherwise. */
int fake_rtlsdr_get_state(uint32_t index, struct fake_rtlsdr_state* out);

/* What a USB reset of the dongle at `index` does to an open handle: a read
   pending on it ends with an error. The test's stand-in for the USB bus
   calls this. */
void fake_rtlsdr_bus_reset(uint32_t index);

#ifdef __cplusplus
}
#endif
