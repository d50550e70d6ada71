// The simulator's reply timing, as zelta-sim --help describes it, and what a
// daemon that checks its input every 10 ms makes of it.
#pragma once

// From the command byte's arrival to the last byte of a reading's reply, ms.
double reply_complete_ms(int resolution, bool instant, int conversion_percent);
// The ideal time of one reading: the first check at or after the reply is
// complete, on the daemon's grid of 10 ms steps from the write whose last
// check is at the time-out (never before the first check).
double ideal_reading_ms(int resolution, bool instant, int conversion_percent);
// The physical floor of one reading: one request byte and the three reply
// bytes on the line at 9600 baud, plus the unit's conversion time.
double line_floor_ms(int resolution, bool instant, int conversion_percent);
