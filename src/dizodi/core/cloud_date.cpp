/*
 * Parses a timestamp strictly from left to right and turns it into a UTC time point. A cursor
 * hands out one field at a time, the zone becomes signed minutes, and only when the whole text is
 * consumed are the ranges checked and the offset removed. Any failed step ends the parse with no
 * value.
 */
#include "dizodi/core/cloud_date.h"

#include <chrono>
#include <cstddef>
#include <date/date.h>

namespace dizodi {
namespace {

// Reads the text one field at a time; every read checks the length first.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }

  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // pos_ never passes the text's size, so substr cannot throw; near the end it gives a shorter
  // piece that fails to match.
  bool take(std::string_view word) {
    if (text_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  // Exactly `count` ASCII digits.
  std::optional<int> digits(std::size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    // The position moves only after all the digits have passed, so a failed read consumes nothing
    // and the caller may try another form.
    pos_ += count;
    return value;
  }

  // One or two ASCII digits.
  std::optional<int> shortNumber() {
    auto value = digits(1);
    if (!value) return std::nullopt;
    // Takes the second digit whenever there is one: "8:" gives 8, "08" gives 8 and "530" starts
    // with 53.
    if (auto second = digits(1)) value = *value * 10 + *second;
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// "+HH:MM", "+HHMM", "+H" or "+HH" as signed minutes; below 24 hours.
std::optional<int> readOffset(Cursor& in, bool hoursAlone) {
  // With hoursAlone false the minutes are required, so "+08" is accepted after "UTC" or "GMT" but
  // not by itself. "-05:30" gives -1 * (5 * 60 + 30) = -330.
  int sign = 0;
  if (in.take('+')) {
    sign = 1;
  } else if (in.take('-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  const auto hours = in.shortNumber();
  if (!hours || *hours > 23) return std::nullopt;
  int minutes = 0;
  if (in.take(':')) {
    const auto mm = in.digits(2);
    // Once a colon is taken, two minute digits must follow, even where hours alone would do.
    if (!mm) return std::nullopt;
    minutes = *mm;
  } else if (const auto mm = in.digits(2)) {
    minutes = *mm;
  } else if (!hoursAlone) {
    return std::nullopt;
  }
  if (minutes > 59) return std::nullopt;
  return sign * (*hours * 60 + minutes);
}

// The zone as minutes east of UTC.
std::optional<int> readZone(Cursor& in) {
  if (in.take('Z')) return 0;
  if (in.take(std::string_view("UTC")) || in.take(std::string_view("GMT"))) {
    if (in.atEnd()) return 0;
    return readOffset(in, true);
  }
  return readOffset(in, false);
}

}  // namespace

std::optional<SystemTime> readCloudDate(std::string_view text) {
  Cursor in(text);
  const auto year = in.digits(4);
  if (!year || !in.take('-')) return std::nullopt;
  const auto month = in.digits(2);
  if (!month || !in.take('-')) return std::nullopt;
  const auto day = in.digits(2);
  if (!day || !in.take('T')) return std::nullopt;
  const auto hour = in.digits(2);
  if (!hour || !in.take(':')) return std::nullopt;
  const auto minute = in.digits(2);
  if (!minute || !in.take(':')) return std::nullopt;
  const auto second = in.digits(2);
  if (!second || !in.take('.')) return std::nullopt;
  const auto millis = in.digits(3);
  if (!millis) return std::nullopt;
  const auto offset = readZone(in);
  if (!offset || !in.atEnd()) return std::nullopt;

  const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                 date::day{static_cast<unsigned>(*day)}};
  // The calendar type accepts impossible dates without complaint, so ok() must be asked before the
  // conversion to days. A leap second written as 60 is refused too.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const auto local = date::sys_days{ymd} + hours{*hour} + minutes{*minute} + seconds{*second} + milliseconds{*millis};
  // An offset east of UTC is subtracted: 07:08 at +08:00 is 23:08 UTC on the day before.
  const auto utc = (local - minutes{*offset}).time_since_epoch();
  // The system clock counts finer than milliseconds and spans only a few
  // centuries either side of 1970: a date outside it is no date.
  constexpr auto kEarliest = std::chrono::duration_cast<milliseconds>(SystemTime::duration::min());
  constexpr auto kLatest = std::chrono::duration_cast<milliseconds>(SystemTime::duration::max());
  // Compared while still in milliseconds, since the cast to the clock's finer unit could overflow
  // for a year such as 9999.
  if (utc < kEarliest || utc > kLatest) return std::nullopt;
  return SystemTime{std::chrono::duration_cast<SystemTime::duration>(utc)};
}

}  // namespace dizodi
