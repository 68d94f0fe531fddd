/*
 * Checks a weekly schedule that keeps its time, in minutes of the day, and its weekdays in UTC
 * beside a view of both in the user's zone. Conversions depend on the user's zone and the wall
 * clock, so tests pin both through PinnedZone before touching a schedule. Decoding derives the
 * local view from the UTC values, while the constructor and the local setters work the other way
 * round. Constructing a schedule also takes the partner and endpoint from the cache, so those
 * tests install a scoped cache first.
 */
#include "dizodi/records/automation/schedule.h"

#include <chrono>
#include <date/tz.h>
#include <gtest/gtest.h>
#include <string>

#include "dizodi/core/clock.h"
#include "dizodi/core/json.h"
#include "dizodi/cache/data_manager.h"

#include "support/log_capture.h"
#include "support/lookup_cache.h"
#include "support/scoped_settings.h"

namespace {

using Days = KVXSchedule::Days;
using date::days;
using date::sys_days;
using dizodi::json::tryDecodeText;
using std::chrono::hours;

// Pins the user's zone and the wall clock for one test.
class PinnedZone {
 public:
  // The default moment is noon UTC on 1 March 2024. Pinning it matters for zones with daylight
  // saving, where the offset depends on the date.
  explicit PinnedZone(const char* zone, dizodi::SystemTime now = sys_days{date::year{2024} / 3 / 1} + hours(12))
      : clock_(now) {
    dizodi::setUserTimeZone(date::locate_zone(zone));
  }
  // The zone is shared by the whole process, so it is set back to null here and does not outlive
  // the test.
  ~PinnedZone() { dizodi::setUserTimeZone(nullptr); }

 private:
  dizodi::test::ScopedWallClock clock_;
};

// A cache without partner or app information for one test.
using EmptyCache = dizodi::test::ScopedLookupCache;

// Builds an expected result in one short call; the days come by value and are moved in.
KVXSchedule::TimeAndDays td(std::int64_t t, Days d) { return {t, std::move(d)}; }

struct ConversionCase {
  const char* zone;
  bool toUTC;
  std::int64_t time;
  Days days;
  KVXSchedule::TimeAndDays expected;
};

// The offset is applied to the minutes, and crossing midnight moves each day by one, wrapping
// between 0 and 6. In Bangkok, 390 - 420 = -30 becomes 1410 on the day before, so day 1 becomes 0.
// In Bogota, 1200 + 300 = 1500 becomes 60 on the day after, so day 6 becomes 0. Days keep their
// order in the list. A time outside 0 to 1439 gives 0 with the days unchanged, and a day outside 0
// to 6 stays as it is while its neighbours shift.
TEST(ScheduleConversion, MidnightAndWeekEndsInZonesEastAndWest) {
  const ConversionCase cases[] = {
      // UTC+7, no daylight saving.
      {"Asia/Bangkok", true, 390, {1}, td(1410, {0})},
      {"Asia/Bangkok", true, 420, {1}, td(0, {1})},
      {"Asia/Bangkok", true, 0, {0, 6}, td(1020, {6, 5})},
      {"Asia/Bangkok", false, 1020, {6, 5}, td(0, {0, 6})},
      {"Asia/Bangkok", false, 1439, {6}, td(419, {0})},
      {"Asia/Bangkok", true, 480, {}, td(60, {})},
      // UTC-5, no daylight saving.
      {"America/Bogota", true, 1200, {6}, td(60, {0})},
      {"America/Bogota", false, 60, {0}, td(1200, {6})},
      {"America/Bogota", true, 1139, {3}, td(1439, {3})},
      {"America/Bogota", false, 299, {0, 1}, td(1439, {6, 0})},
      // UTC+5:30.
      {"Asia/Kolkata", true, 300, {3}, td(1410, {2})},
      {"Asia/Kolkata", false, 1410, {2}, td(300, {3})},
      // UTC: a valid input is returned unchanged.
      {"UTC", true, 0, {0, 6}, td(0, {0, 6})},
      {"UTC", false, 1439, {6}, td(1439, {6})},
      // No time of day, no day of the week: passed through.
      {"Asia/Bangkok", true, 1440, {2}, td(0, {2})},
      {"Asia/Bangkok", true, -30, {2}, td(0, {2})},
      {"Asia/Bangkok", false, 100000, {2}, td(0, {2})},
      {"Asia/Bangkok", true, 390, {7, -1, 1}, td(1410, {7, -1, 0})},
  };
  for (const auto& c : cases) {
    // Each case pins its own zone, which is released at the end of the pass before the next one is
    // set.
    PinnedZone pin(c.zone);
    auto got =
        c.toUTC ? KVXSchedule::convertToUTC(c.time, c.days) : KVXSchedule::convertToLocalTimeZone(c.time, c.days);
    EXPECT_EQ(got, c.expected) << c.zone << (c.toUTC ? " to UTC " : " to local ") << c.time;
  }
}

// A schedule holds no date, so the offset is the one in force at the pinned moment. The same
// Berlin time 60 is 60 - 120 = -60 in July, which is 1380 on the day before, but 60 - 60 = 0 on
// the same day in January.
TEST(ScheduleConversion, UsesTheOffsetInForceNow) {
  const auto july = sys_days{date::year{2024} / 7 / 15} + hours(12);
  const auto january = sys_days{date::year{2024} / 1 / 15} + hours(12);
  {
    // Each pin sits in its own block. Were two alive together, the one destroyed first would clear
    // the zone the other still needs.
    PinnedZone summer("Europe/Berlin", july);  // UTC+2
    EXPECT_EQ(KVXSchedule::convertToUTC(480, {1}), td(360, {1}));
    EXPECT_EQ(KVXSchedule::convertToUTC(60, {1}), td(1380, {0}));
    EXPECT_EQ(KVXSchedule::convertToLocalTimeZone(1380, {0}), td(60, {1}));
  }
  {
    PinnedZone winter("Europe/Berlin", january);  // UTC+1
    EXPECT_EQ(KVXSchedule::convertToUTC(480, {1}), td(420, {1}));
    EXPECT_EQ(KVXSchedule::convertToUTC(60, {1}), td(0, {1}));
  }
  {
    PinnedZone summer("America/New_York", july);  // UTC-4
    // 1260 + 240 = 1500, which is 60 on the following day, and day 6 wraps to 0.
    EXPECT_EQ(KVXSchedule::convertToUTC(1260, {6}), td(60, {0}));
  }
}

TEST(ScheduleDecoding, ReadsEveryKey) {
  PinnedZone pin("Asia/Bangkok");
  // Local time follows from the UTC time alone: 480 + 420 = 900. Local days need both parts. With
  // the time or the days missing they are an empty list, while days of the wrong type leave them
  // absent. With both, 1410 + 420 = 1830 becomes 390 on the next day, so {0,6} turns into {1,0}.
  // The encoded text holds the UTC values and never the local ones.
  struct Case {
    const char* text;
    std::optional<std::int64_t> time, timeLocal;
    std::optional<Days> weekdays, weekdaysLocal;
    const char* encoded;
  };
  const Case cases[] = {
      // No time: the other keys are still read.
      {R"({"mode":1,"uuid":"s1","endpoint":"e","partner":"p"})", std::nullopt, std::nullopt, std::nullopt, Days{},
       R"({"mode":1,"uuid":"s1","endpoint":"e","partner":"p"})"},
      // A time of the wrong type: dropped, the rest kept.
      {R"({"time":"08:00","uuid":"s","weekdays":[1],"endpoint":"e"})", std::nullopt, std::nullopt, Days{1}, Days{},
       R"({"uuid":"s","weekdays":[1],"endpoint":"e"})"},
      // No days: endpoint and partitions are still read.
      {R"({"time":480,"endpoint":"e","sPartitions":[2]})", 480, 900, std::nullopt, Days{},
       R"({"time":480,"sPartitions":[2],"endpoint":"e"})"},
      // Days of the wrong type: no days, no local days.
      {R"({"time":480,"weekdays":"mon","endpoint":"e"})", 480, 900, std::nullopt, std::nullopt,
       R"({"time":480,"endpoint":"e"})"},
      // Both: the local views follow.
      {R"({"time":1410,"weekdays":[0,6]})", 1410, 390, Days{0, 6}, Days{1, 0}, R"({"time":1410,"weekdays":[0,6]})"},
      {R"({"time":null,"weekdays":null})", std::nullopt, std::nullopt, std::nullopt, Days{}, R"({})"},
  };
  for (const auto& c : cases) {
    auto s = tryDecodeText<KVXSchedule>(c.text);
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(s->time(), c.time) << c.text;
    EXPECT_EQ(s->timeInLocalTimeZone(), c.timeLocal) << c.text;
    EXPECT_EQ(s->weekdays(), c.weekdays) << c.text;
    EXPECT_EQ(s->weekdaysInLocalTimeZone(), c.weekdaysLocal) << c.text;
    EXPECT_EQ(s->toJson().dump(), c.encoded) << c.text;
  }
  // A bad field is dropped, but a text that is not an object fails as a whole.
  EXPECT_FALSE(tryDecodeText<KVXSchedule>("[]"));
  EXPECT_FALSE(tryDecodeText<KVXSchedule>("480"));
}

TEST(ScheduleDecoding, WrongTypesBecomeAbsentFields) {
  PinnedZone pin("UTC");
  dizodi::test::LogCapture log;
  // The damage stays within the field: a bad delay drops the whole cmd, one string among the
  // partitions drops the whole list, and the remaining keys are still read.
  auto s = tryDecodeText<KVXSchedule>(
      R"({"time":60,"mode":"x","label":5,"cmd":{"delay":"x"},"extraInfo":{"label":3},"ownerType":"a",)"
      R"("locationId":"L","smid":9,"sPartitions":[1,"2"],"partner":7})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->mode || s->label || s->cmd || s->extraInfo || s->ownerType || s->smid || s->sPartitions() ||
               s->partner());
  EXPECT_EQ(s->locationID, "L");
  EXPECT_TRUE(log.contains("\"cmd\""));
  EXPECT_FALSE(log.contains("\"x\""));  // names the key, never the value

  auto withCmd = tryDecodeText<KVXSchedule>(R"({"time":60,"cmd":{"id":"c1","smid":7},"smid":3})");
  ASSERT_TRUE(withCmd);
  // The smid belongs to the command: 7 from inside cmd wins over the 3 beside it, and encoding
  // writes it only within cmd. In the text above, the smid of 9 was lost because its cmd was
  // dropped.
  EXPECT_EQ(withCmd->smid, 7);
  EXPECT_EQ(withCmd->toJson().dump(), R"({"time":60,"cmd":{"id":"c1","smid":7}})");
}

TEST(ScheduleEncoding, KeysInTheFixedOrder) {
  PinnedZone pin("UTC");
  const char* text =
      R"({"partner":"p","endpoint":"e","weekdays":[1,3],"locationId":"L","ownerType":11,"owner":"o","uuid":"u",)"
      R"("cmd":{"id":"c","smid":4},"extraInfo":{"label":"x"},"userId":"us","sPartitions":[0],"ownerId":"ow",)"
      R"("label":"Wake","time":420,"mode":0,"ignored":true})";
  auto s = tryDecodeText<KVXSchedule>(text);
  ASSERT_TRUE(s);
  // The order is fixed by the encoder and not taken from the input, and the unknown key is gone.
  EXPECT_EQ(s->toJson().dump(),
            R"({"mode":0,"time":420,"label":"Wake","ownerId":"ow","sPartitions":[0],"userId":"us",)"
            R"("extraInfo":{"label":"x"},"cmd":{"id":"c","smid":4},"uuid":"u","owner":"o","ownerType":11,)"
            R"("locationId":"L","weekdays":[1,3],"endpoint":"e","partner":"p"})");
}

// The first pair is UTC time then local time, the second UTC days then local days. Both members of
// a pair have the same type, so a swapped call still compiles.
KVXSchedule makeSchedule(std::optional<std::int64_t> time, std::optional<std::int64_t> timeLocal,
                         std::optional<Days> weekdays, std::optional<Days> weekdaysLocal,
                         std::optional<std::string> uuid = std::nullopt,
                         std::optional<std::string> endpoint = std::nullopt) {
  return KVXSchedule(std::nullopt, time, timeLocal, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt, std::move(uuid), std::nullopt, std::nullopt, std::nullopt,
                     std::move(weekdays), std::move(weekdaysLocal), std::move(endpoint));
}

TEST(ScheduleInitialiser, LocalValuesReplaceTheUTCOnes) {
  PinnedZone pin("Asia/Bangkok");
  // The constructor looks up partner and endpoint, so a cache has to be in place before the first
  // schedule is built.
  EmptyCache cache;

  auto plain = makeSchedule(600, std::nullopt, Days{2}, std::nullopt);
  EXPECT_EQ(plain.time(), 600);
  EXPECT_EQ(plain.weekdays(), Days{2});
  // Without local arguments the constructor leaves the local view absent, whereas decoding a time
  // fills it in.
  EXPECT_FALSE(plain.timeInLocalTimeZone());
  EXPECT_FALSE(plain.weekdaysInLocalTimeZone());

  // Local day 1 at 08:00 is UTC day 1 at 01:00: the days move with the real time.
  auto local = makeSchedule(600, 480, Days{5}, Days{1});
  // 480 - 420 = 60. The 600 and the day 5 passed for UTC are both discarded in favour of the local
  // values.
  EXPECT_EQ(local.time(), 60);
  EXPECT_EQ(local.weekdays(), Days{1});
  EXPECT_EQ(local.timeInLocalTimeZone(), 480);
  EXPECT_EQ(local.weekdaysInLocalTimeZone(), Days{1});

  // Local 06:30 on day 1 is UTC 23:30 on day 0.
  auto early = makeSchedule(std::nullopt, 390, std::nullopt, Days{1});
  EXPECT_EQ(early.time(), 1410);
  EXPECT_EQ(early.weekdays(), Days{0});

  // Local days without a local time are placed at the local time of `time`
  // (UTC 01:00 is local 08:00, the same day).
  auto daysOnly = makeSchedule(60, std::nullopt, std::nullopt, Days{1, 6});
  EXPECT_EQ(daysOnly.time(), 60);
  EXPECT_EQ(daysOnly.weekdays(), (Days{1, 6}));
  // ... and at 00:00 when there is no time at all.
  auto nothing = makeSchedule(std::nullopt, std::nullopt, std::nullopt, Days{1});
  // Local 00:00 on day 1 is 17:00 UTC on day 0, so the day moves back although no time was given.
  EXPECT_EQ(nothing.weekdays(), Days{0});
}

TEST(ScheduleInitialiser, PartnerAndEndpointComeFromTheCache) {
  PinnedZone pin("UTC");
  {
    EmptyCache cache;
    auto s = makeSchedule(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "s1");
    // With nothing in the cache the partner becomes an empty string, which is encoded, while the
    // endpoint stays absent and is left out.
    EXPECT_EQ(s.partner(), "");
    EXPECT_FALSE(s.endpoint());
    EXPECT_EQ(s.toJson().dump(), R"({"uuid":"s1","partner":""})");
  }
  {
    EmptyCache cache;
    KVXPartnerBaseInfo partner;
    partner.partnerID = "kivo";
    cache->setPartnerInfo(partner);
    KVXBaseAppInfo app;
    // Both hosts carry the cached partner's id, so the lookup has two matches. The first in the
    // list wins, and its second value, vn1, becomes the endpoint.
    app.kvxMqttHosts.push_back(KVXMqttHost{"mqtts://a", "vn1", 8883, "kivo", "cert"});
    app.kvxMqttHosts.push_back(KVXMqttHost{"mqtts://b", "vn2", 8883, "kivo", "cert"});
    cache->setAppBaseInfo(app);
    auto s = makeSchedule(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(s.partner(), "kivo");
    EXPECT_EQ(s.endpoint(), "vn1");
    auto given = makeSchedule(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "mine");
    // An endpoint passed by the caller is kept and the cache does not replace it.
    EXPECT_EQ(given.endpoint(), "mine");
    // Decoding takes nothing from the cache.
    auto decoded = tryDecodeText<KVXSchedule>(R"({"time":0})");
    EXPECT_FALSE(decoded->partner());
    EXPECT_FALSE(decoded->endpoint());
  }
}

TEST(ScheduleLocalSetters, OrderOfWritesDoesNotMatter) {
  PinnedZone pin("Asia/Bangkok");
  EmptyCache cache;
  auto daysFirst = makeSchedule(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  daysFirst.setWeekdaysInLocalTimeZone(Days{1});
  // Setting the time has to work the UTC days out again. Day 1 placed at 00:00 would be UTC day 0,
  // but at 08:00 it is UTC day 1.
  daysFirst.setTimeInLocalTimeZone(480);
  EXPECT_EQ(daysFirst.time(), 60);
  EXPECT_EQ(daysFirst.weekdays(), Days{1});

  auto timeFirst = makeSchedule(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  timeFirst.setTimeInLocalTimeZone(480);
  timeFirst.setWeekdaysInLocalTimeZone(Days{1});
  EXPECT_EQ(timeFirst.time(), 60);
  EXPECT_EQ(timeFirst.weekdays(), Days{1});

  // Moving the time across midnight moves the days.
  timeFirst.setTimeInLocalTimeZone(300);
  // 300 - 420 = -120, which is 1320 on the day before, so the UTC day drops from 1 to 0 while the
  // local day is still 1.
  EXPECT_EQ(timeFirst.time(), 1320);
  EXPECT_EQ(timeFirst.weekdays(), Days{0});

  // The callback edits the stored list in place, and the UTC days are recomputed afterwards: at
  // local 05:00, {1,0} becomes {0,6}. It is handed the optional itself, so using d-> relies on
  // days having been set earlier.
  timeFirst.modifyWeekdaysInLocalTimeZone([](std::optional<Days>& d) { d->push_back(0); });
  EXPECT_EQ(timeFirst.weekdaysInLocalTimeZone(), (Days{1, 0}));
  EXPECT_EQ(timeFirst.weekdays(), (Days{0, 6}));

  // Clearing a view touches nothing else.
  timeFirst.setTimeInLocalTimeZone(std::nullopt);
  timeFirst.setWeekdaysInLocalTimeZone(std::nullopt);
  // Clearing the local view does not reach the UTC values, which are the ones encoded.
  EXPECT_EQ(timeFirst.time(), 1320);
  EXPECT_EQ(timeFirst.weekdays(), (Days{0, 6}));
}

TEST(ScheduleLocalSetters, DaysReadWithoutATimeAreKept) {
  PinnedZone pin("Asia/Bangkok");
  auto s = tryDecodeText<KVXSchedule>(R"({"time":"bad","weekdays":[1],"uuid":"u"})");
  ASSERT_TRUE(s);
  // The unreadable time left the local days empty while the UTC days were read as {1}. Setting a
  // local time must not overwrite those with a conversion of the empty list.
  s->setTimeInLocalTimeZone(480);
  EXPECT_EQ(s->time(), 60);
  EXPECT_EQ(s->weekdays(), Days{1});
}

}  // namespace
