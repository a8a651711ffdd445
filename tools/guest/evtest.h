#pragma once
// One event of the guest kernel's input layer as a line in the form of the
// evtest tool, so the log reads like what a user of the guest would see:
//   "Event: time 12.345678, type 1 (EV_KEY), code 30 (KEY_A), value 1"
//   "Event: time 12.345678, -------------- SYN_REPORT ------------"
// and, for a device's absolute axes, their range, which says where on the
// screen an absolute pointer's value lies:
//   "axis 0 (ABS_X): value 0, min 0, max 32767"
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>

// The name of an event type ("EV_KEY"), or null for a type the kernel's
// header does not name.
const char* guest_event_type_name(uint16_t type);
// The name of a code of an event type ("KEY_A", "BTN_LEFT", "REL_WHEEL"), or
// null. Where the header gives one code several names, the first it defines.
const char* guest_event_code_name(uint16_t type, uint16_t code);

// Formats one event, without a line break, into `buf` of `size` bytes, and
// returns buf. Unnamed types and codes show as "?".
const char* guest_evtest_line(int64_t sec, int64_t usec, uint16_t type, uint16_t code,
                              int32_t value, char* buf, size_t size);

// Formats one absolute axis of a device (its code, current value and range)
// into `buf` of `size` bytes, and returns buf.
const char* guest_evtest_axis_line(uint16_t code, int32_t value, int32_t min, int32_t max,
                                   char* buf, size_t size);
