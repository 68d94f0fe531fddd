#include "dizodi/core/cloud_date.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

// Milliseconds since 1970, or -1 for no date.
std::int64_t millisOf(const std::string& text) {
  const auto when = dizodi::readCloudDate(text);
  if (!when) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch()).count();
}

// 2024-03-05T07:08:09.123 UTC.
constexpr std::int64_t kBase = 1709622489123;
constexpr std::int64_t kHour = 3600000;

TEST(CloudDate, ReadsEveryZoneForm) {
  const struct {
    const char* text;
    std::int64_t millis;
  } cases[] = {
      {"2024-03-05T07:08:09.123Z", kBase},         {"2024-03-05T07:08:09.123UTC", kBase},
      {"2024-03-05T07:08:09.123GMT", kBase},       {"2024-03-05T15:08:09.123GMT+08:00", kBase},
      {"2024-03-05T15:08:09.123GMT+8", kBase},     {"2024-03-05T02:08:09.123UTC-05", kBase},
      {"2024-03-05T15:08:09.123+0800", kBase},     {"2024-03-05T01:38:09.123-05:30", kBase},
      {"2024-03-06T06:07:09.123+22:59", kBase},    {"2024-03-05T08:08:09.123+01:00", kBase},
      {"2024-03-05T08:08:09.123Z", kBase + kHour}, {"1970-01-01T00:00:00.000Z", 0},
      {"2024-02-29T00:00:00.000Z", 1709164800000},
  };
  for (const auto& c : cases) EXPECT_EQ(millisOf(c.text), c.millis) << c.text;
}

TEST(CloudDate, RefusesWhatDoesNotMatch) {
  for (const char* text : {
           "",                                  // empty
           "2024-03-05T07:08:09.123",           // no zone
           "2024-03-05T07:08:09Z",              // no milliseconds
           "2024-03-05T07:08:09.12Z",           // two-digit milliseconds
           "2024-03-05T07:08:09.1234Z",         // four-digit milliseconds
           "2024-03-05 07:08:09.123Z",          // blank for T
           " 2024-03-05T07:08:09.123Z",         // leading blank
           "2024-03-05T07:08:09.123Z ",         // trailing blank
           "2024-03-05T07:08:09.123z",          // lower-case zone
           "2024-03-05T07:08:09.123PST",        // named zone
           "2024-03-05T07:08:09.123+08",        // bare offset without minutes
           "2024-03-05T07:08:09.123+24:00",     // offset of a day
           "2024-03-05T07:08:09.123GMT+08:60",  // minutes out of range
           "2024-03-05T07:08:09.123GMT+",       // sign alone
           "2024-13-05T07:08:09.123Z",          // month 13
           "2024-04-31T07:08:09.123Z",          // 31 April
           "2023-02-29T07:08:09.123Z",          // not a leap year
           "2024-03-05T24:00:00.000Z",          // hour 24
           "2024-03-05T07:60:09.123Z",          // minute 60
           "2024-03-05T07:08:60.123Z",          // second 60
           "+024-03-05T07:08:09.123Z",          // sign in the year
           "2358-03-05T15:08:09.123Z",          // past the system clock's span
           "1600-03-05T15:08:09.123Z",          // before it
       }) {
    EXPECT_EQ(millisOf(text), -1) << '"' << text << '"';
  }
  EXPECT_EQ(millisOf(std::string("2024-03-05T07:08:09.123Z\0", 25)), -1) << "trailing NUL";
}

}  // namespace
