// Fuzz target for the reader of the cloud's change times: any text gives a
// date or nothing, never a crash; a date read back from its UTC spelling is
// the same date.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <date/date.h>
#include <string>
#include <string_view>

#include "dizodi/core/cloud_date.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto when = dizodi::readCloudDate(text);
  if (!when) return 0;
  const auto millis = std::chrono::time_point_cast<std::chrono::milliseconds>(*when);
  // Offsets can move a year-0000 or year-9999 time out of four digits.
  const auto year = date::year_month_day{date::floor<date::days>(millis)}.year();
  if (year < date::year{0} || year > date::year{9999}) return 0;
  const std::string utc = date::format("%Y-%m-%dT%H:%M:%S", millis) + "Z";
  const auto again = dizodi::readCloudDate(utc);
  if (!again || *again != *when) std::abort();
  return 0;
}
