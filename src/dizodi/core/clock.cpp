/*
 * Keeps two process-wide settings, a wall clock source and a time zone override, behind one mutex.
 * Reads take the setting under the lock and fall back to the system when none is set.
 */
#include "dizodi/core/clock.h"

#include <date/tz.h>
#include <mutex>
#include <utility>

#include "dizodi/core/internal/wall_clock_exchange.h"
#include "dizodi/core/library_mutex.h"

namespace dizodi {
namespace {

dizodi::detail::LibraryMutex& clockMutex() {
  static dizodi::detail::LibraryMutex m;
  return m;
}

std::function<SystemTime()>& wallSource() {
  static auto& f = *new std::function<SystemTime()>();  // never destroyed: library threads read it until exit
  return f;
}

const date::time_zone*& zoneOverride() {
  static const date::time_zone* z = nullptr;
  return z;
}

}  // namespace

SystemTime wallNow() {
  // The source is copied under the lock but called after it is released, so a source that itself
  // uses these functions does not meet a held lock.
  std::function<SystemTime()> f;
  {
    std::lock_guard lock(clockMutex());
    f = wallSource();
  }
  return f ? f() : std::chrono::system_clock::now();
}

void setWallClock(std::function<SystemTime()> source) { detail::exchangeWallClock(std::move(source)); }

namespace detail {

std::function<SystemTime()> exchangeWallClock(std::function<SystemTime()> source) {
  std::function<SystemTime()> previous;
  {
    std::lock_guard lock(clockMutex());
    previous = std::exchange(wallSource(), std::move(source));
  }
  // The old source leaves with the caller, so it is destroyed outside the lock.
  return previous;
}

}  // namespace detail

const date::time_zone* userTimeZone() {
  {
    std::lock_guard lock(clockMutex());
    if (zoneOverride()) return zoneOverride();
  }
  // current_zone() throws when the system's zone cannot be determined; UTC then stands in.
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return date::locate_zone("UTC");
  }
}

void setUserTimeZone(const date::time_zone* zone) {
  std::lock_guard lock(clockMutex());
  zoneOverride() = zone;
}

}  // namespace dizodi
