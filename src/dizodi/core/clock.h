#pragma once
// Wall-clock time and the user's time zone, both replaceable so tests can pin
// "now" and the zone. Timers do not use this: they run on the library queue's
// own clock (platform/scheduler.h).
#include <chrono>
#include <functional>

// The time-zone type of date/tz.h; include <date/tz.h> where a zone is used.
namespace date {
class time_zone;
}  // namespace date

namespace dizodi {

using SystemTime = std::chrono::system_clock::time_point;

// The current wall-clock time (the real clock unless a test pinned it).
SystemTime wallNow();
// Pins the wall clock to `source`; an empty function restores the real clock.
void setWallClock(std::function<SystemTime()> source);

// The user's time zone: the system's current zone unless one was set.
const date::time_zone* userTimeZone();
// Sets the zone (nullptr restores the system's zone).
void setUserTimeZone(const date::time_zone* zone);

}  // namespace dizodi
