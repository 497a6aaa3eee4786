// Rounding to an integer, the one rule both programs use wherever a float
// becomes an integer: halves away from zero, floor(x + 0.5) for x above 0
// and ceil(x - 0.5) otherwise, in double precision.
#ifndef MARIVUE_COMMON_ROUNDING_H
#define MARIVUE_COMMON_ROUNDING_H

#include <cmath>

// The nearest integer to x, halves away from zero, as a double (which
// holds the integer of every float exactly); NaN stays NaN. Written as a
// truncation of x + 0.5 (x - 0.5 at or below 0), which is the floor (the
// ceiling) of the same sum, without a branch.
inline double round_half_away(double x) { return std::trunc(x + std::copysign(0.5, x)); }

#endif
