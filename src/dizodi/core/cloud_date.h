#pragma once
// The cloud's change times: "yyyy-MM-dd'T'HH:mm:ss.SSS" followed by a zone,
// read to a point in time with millisecond precision.
#include <optional>
#include <string_view>

#include "dizodi/core/clock.h"

namespace dizodi {

// Reads a change time such as "2024-03-05T07:08:09.123Z". The zone is "Z",
// "UTC" or "GMT" with an optional offset ("GMT+08:00", "UTC-5"), or a numeric
// offset ("+0800", "-05:30"); offsets stay below 24 hours. Every field must
// be in range (no 31 April, no hour 24), the milliseconds are three digits
// and the time lies within the system clock's span (about 1678 to 2261).
// Anything else, including text around the date, gives no date.
std::optional<SystemTime> readCloudDate(std::string_view text);

}  // namespace dizodi
