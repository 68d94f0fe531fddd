// Sensor logs: the app asks for a device's log of one of a few days; the hub
// of the device's home answers with the device's pages of that day in one
// frame (the pages in any order, each numbered, the highest the newest).
//
// Checked: what the app is handed is the log of the asked device and day, as
// the hub keeps it: every page's entries, the highest page first, each entry
// once, none of another device, day or user; an answer cut short on the way
// may lose entries but never reorders or adds one. Each call ends once.
#include <algorithm>
#include <chrono>
#include <date/date.h>
#include <date/tz.h>

#include "dizodi/core/clock.h"
#include "dizodi/records/device/device_log.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

struct LogPage {
  std::uint16_t number = 0;
  std::vector<std::uint16_t> minutes;  // the entries' minutes of the day, in the page's order
};

// The log the device at (home, eid) keeps of a day, its pages in the order
// the hub sends them.
std::vector<LogPage> logPagesAt(const std::string& key) {
  const auto h = CloudModel::stableHash("log " + key);
  std::vector<LogPage> pages(h % 5);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    pages[i].number = static_cast<std::uint16_t>(1 + i);
    const auto entries = (h >> (4 + 3 * i)) % 7;
    for (std::uint16_t k = 0; k < entries; ++k)
      pages[i].minutes.push_back(static_cast<std::uint16_t>(60 * pages[i].number + 5 * k + h % 5));
  }
  // The hub's order is not the pages' order.
  if (pages.size() > 1) std::rotate(pages.begin(), pages.begin() + (h >> 20) % pages.size(), pages.end());
  return pages;
}

std::string logKey(const std::string& home, std::int64_t eid, std::int64_t year, std::int64_t day) {
  return home + "/" + std::to_string(eid) + "/" + std::to_string(year) + "/" + std::to_string(day);
}

void put16(std::vector<std::uint8_t>& out, std::int64_t v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// The entries' times the app should be handed for a log: the pages highest
// first, each page's entries in its order.
std::vector<std::chrono::system_clock::time_point> handedTimes(const std::string& key, std::int64_t year,
                                                               std::int64_t day) {
  auto pages = logPagesAt(key);
  std::stable_sort(pages.begin(), pages.end(), [](const LogPage& a, const LogPage& b) { return a.number > b.number; });
  std::vector<std::chrono::system_clock::time_point> out;
  for (const auto& p : pages) {
    for (const auto m : p.minutes) out.push_back(KVXLog::logDate(year, day, m));
  }
  return out;
}

// Whether `part` is what is left of `whole` with some entries left out.
template <class T>
bool isSubsequence(const std::vector<T>& part, const std::vector<T>& whole) {
  auto at = whole.begin();
  for (const auto& x : part) {
    at = std::find(at, whole.end(), x);
    if (at == whole.end()) return false;
    ++at;
  }
  return true;
}

std::string timesText(const std::vector<std::chrono::system_clock::time_point>& times) {
  std::string out;
  for (const auto& t : times)
    out += " " + std::to_string(std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count());
  return out.empty() ? " (none)" : out;
}

}  // namespace

void World::askSensorLog() {
  // Mostly one day; sometimes the three days of a chart at once.
  const std::string uuid = pickDevice();
  if (random_.chance(30)) {
    for (int d = 0; d < 3; ++d) askSensorLogOf(uuid, d);
    return;
  }
  askSensorLogOf(uuid, static_cast<int>(random_.below(3)));
}

void World::askSensorLogOf(const std::string& uuid, int dayIndex) {
  // Noon of one of three days, in the user's time zone: its year and day of the year.
  const auto day = std::chrono::system_clock::time_point(std::chrono::hours(24 * (20000 + dayIndex) + 12));
  const auto local = date::floor<date::days>(userTimeZone()->to_local(day));
  const date::year_month_day ymd{local};
  const std::int64_t year = static_cast<int>(ymd.year());
  const std::int64_t dayOfYear = (local - date::local_days{ymd.year() / date::January / 1}).count() + 1;
  const auto asked = app().cache().deviceWithUuid(uuid);
  const std::string key = asked && asked->locationID && asked->eid
                              ? logKey(*asked->locationID, *asked->eid, year, dayOfYear)
                              : std::string();
  const auto id = track("getSensorLogOf " + uuid + " of " + std::to_string(year) + "/" + std::to_string(dayOfYear));
  app().device()->getSensorLogOf(
      uuid, day, static_cast<std::int64_t>(random_.below(8)),
      [this, id, key, year, dayOfYear](std::optional<std::vector<KVXLog>> logs, std::optional<KVXError> e) {
        const std::string call = "getSensorLogOf (call " + std::to_string(id) + ")";
        if (logs && e) fail(call + " answered and failed");
        if (logs && !ending_ && !killing_) {
          std::vector<std::chrono::system_clock::time_point> got;
          for (const auto& l : *logs) got.push_back(l.logDateTime.value_or(std::chrono::system_clock::time_point()));
          const auto truth = key.empty() ? got : handedTimes(key, year, dayOfYear);
          // Cut short: what is left of the truth, in its order.
          const bool fits = logsCut_.count(key) ? isSubsequence(got, truth) : got == truth;
          log_.add("app: " + call + " handed" + timesText(got));
          if (!fits)
            fail(call + " handed the entries" + timesText(got) + " while the log of " + key + " is" + timesText(truth));
        }
        completed(id, e);
      });
}

bool World::hubHearsLogAsk(const std::string& topic, const std::vector<std::uint8_t>& payload) {
  // GET, State, STATE_SENSORLOG.
  if (payload.size() < 11 || payload[0] != 0x0C || payload[1] != 0x01 || payload[2] != 0x05) return false;
  const auto at = deviceTopicOf(topic);
  const SimUser* owner = nullptr;
  for (const auto& u : cloud_.users()) {
    if (at && at->first == u.home) owner = &u;
  }
  // The sensor information block: eid, element, attribute, year, day of the year.
  std::vector<std::uint8_t> info;
  for (std::size_t b = 11 + payload[10]; b + 2 <= payload.size(); b += 2 + payload[b + 1]) {
    if (payload[b] == 0x8D && b + 2 + payload[b + 1] <= payload.size())
      info.assign(payload.begin() + static_cast<std::ptrdiff_t>(b + 2),
                  payload.begin() + static_cast<std::ptrdiff_t>(b + 2 + payload[b + 1]));
  }
  const auto word = [&](std::size_t i) { return static_cast<std::int64_t>(info[2 * i] << 8 | info[2 * i + 1]); };
  // The hub serves the devices behind it; a device without a hub its own topic.
  if (!owner || info.size() < 10 || (at->second != std::stoll(kHubEid) && at->second != word(0))) return true;
  const auto [eid, element, attr, year, dayOfYear] = std::tuple{word(0), word(1), word(2), word(3), word(4)};
  const auto key = logKey(at->first, eid, year, dayOfYear);
  const auto pages = logPagesAt(key);
  std::uint16_t highest = 0;
  for (const auto& p : pages) highest = std::max(highest, p.number);
  auto reply = hubReply(KVXIotMessageCmdType::NOTIFY_SUCESSS, payload);
  const auto header = reply.size();
  reply.insert(reply.end(), {0x8D, 14});
  for (const auto v : {eid, element, attr, year, dayOfYear, std::int64_t{highest}, std::int64_t{highest - 1}})
    put16(reply, std::max<std::int64_t>(v, 0));
  const std::size_t entrySize = attr == 50 ? 6 : 4;  // EVENT_TEMP_HUMID: temperature and humidity
  for (const auto& p : pages) {
    reply.insert(reply.end(), {0x8E, 8, 0, 0, 0, 0});
    put16(reply, p.number);
    put16(reply, p.number - 1);
    // A header of one word, sometimes two (the entries start after it).
    const std::size_t words = 1 + p.number % 2;
    reply.insert(reply.end(), {0x8F, static_cast<std::uint8_t>(2 * words + entrySize * p.minutes.size())});
    put16(reply, static_cast<std::int64_t>(words));
    reply.insert(reply.end(), 2 * (words - 1), 0xEE);
    for (const auto m : p.minutes) {
      put16(reply, m);
      reply.insert(reply.end(), entrySize - 2, static_cast<std::uint8_t>(m & 1));
    }
  }
  const bool cut = spoilAnswer(reply, header);
  if (cut) logsCut_.insert(key);
  log_.add("hub of " + owner->id + " sends the log of " + key + " (" + std::to_string(pages.size()) + " pages)" +
           (cut ? ", cut short" : ""));
  hubAnswers(*owner, std::move(reply));
  return true;
}

bool World::spoilAnswer(std::vector<std::uint8_t>& reply, std::size_t headerSize) {
  const auto fault = hubFaults_ ? mix_.fault(random_, "hub answers") : std::string_view();
  if (fault == "cut" && reply.size() > headerSize) {
    reply.resize(headerSize + random_.below(reply.size() - headerSize));
    return true;
  }
  if (fault == "padded") {
    // Blocks of a kind nobody reads, before and after the answer's own.
    std::vector<std::uint8_t> pad = {0x7E, 255};
    pad.resize(2 + 255, 0x5A);
    for (int i = 0; i < 8; ++i) reply.insert(reply.end(), pad.begin(), pad.end());
    reply.insert(reply.begin() + static_cast<std::ptrdiff_t>(headerSize), pad.begin(), pad.end());
  }
  return false;
}

}  // namespace dizodi::sim
