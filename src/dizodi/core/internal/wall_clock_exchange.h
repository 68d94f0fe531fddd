#pragma once
// Replacing the wall clock and getting back the one replaced, so a pin that
// ends can put back what was there (defined with the clock, core/clock.cpp).
#include <functional>

#include "dizodi/core/clock.h"

namespace dizodi::detail {

// Pins the wall clock to `source` (empty: the real clock) and returns the
// source it replaces.
std::function<SystemTime()> exchangeWallClock(std::function<SystemTime()> source);

}  // namespace dizodi::detail
