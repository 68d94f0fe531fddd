/*
 * Turns the last eight bytes of manufacturer data into ids, and holds the loaded codes that
 * product ids are built from. A product id needs two matches: a row in the fixed tables, which
 * says how many device bytes to print, and a loaded code, which gives the prefix. The codes sit in
 * one immutable object reached through a mutex; loading builds a new object and swaps it in, so a
 * reader sees the old set or the new one, not a mixture.
 */
#include "dizodi/records/ble/advertisement_ids.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "dizodi/core/library_mutex.h"

namespace {

// How many bytes of the trailer a row takes after the device type.
struct Row {
  std::uint8_t type;
  std::size_t deviceBytes;  // 4, or 3 for the short rows
};
constexpr std::array kFirstRows{Row{2, 4},  Row{3, 4},  Row{4, 4},  Row{12, 4}, Row{19, 4},
                                Row{21, 4}, Row{30, 4}, Row{31, 4}, Row{32, 4}, Row{33, 4}};
// Type 30 takes three device bytes here but four in the first table, so the type alone does not
// settle the length; the marker must be known too.
constexpr std::array kSecondRows{Row{21, 4}, Row{30, 3}, Row{31, 4}, Row{37, 3}};

constexpr std::uint16_t kFirstMarker = 0x6B77;
// Shares the rows and codes of 6B77. Codes are stored under 6B77 only, so a code lookup has to
// translate this value first.
constexpr std::uint16_t kFirstMarkerAlias = 0x0001;
constexpr std::uint16_t kSecondMarker = 0x6B76;

std::span<const Row> rowsOf(std::uint16_t marker) {
  if (marker == kFirstMarker || marker == kFirstMarkerAlias) return kFirstRows;
  if (marker == kSecondMarker) return kSecondRows;
  return {};
}

std::optional<Row> rowOf(std::uint16_t marker, std::uint8_t type) {
  for (const auto& r : rowsOf(marker)) {
    if (r.type == type) return r;
  }
  return std::nullopt;
}

struct Codes {
  std::map<std::pair<std::uint16_t, std::uint8_t>, std::string> model;  // marker 6B77 or 6B76
  std::optional<std::pair<std::string, std::string>> replacement;
};

dizodi::detail::LibraryMutex gMutex;
// Never destroyed: the library's threads may read the codes until the process ends.
std::shared_ptr<const Codes>& gCodes = *new std::shared_ptr<const Codes>(std::make_shared<Codes>());

// Copies the pointer under the lock. The caller then reads without the lock, and its copy keeps
// that set alive even if a load replaces it meanwhile.
std::shared_ptr<const Codes> codes() {
  std::lock_guard lock(gMutex);
  return gCodes;
}

// The size test comes first so that both index reads here and the n - 8 offsets of the callers
// stay in range. Data of exactly eight bytes passes with its own 11 02 standing where the marker
// is read; 0x1102 has no rows, so it yields a hex id but no product id.
bool hasManufacturerTrailer(std::span<const std::uint8_t> data) {
  return data.size() >= 8 && data[0] == 0x11 && data[1] == 0x02;
}

std::string upperHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

KVXError codesError(const std::string& what) {
  return KVXError::custom("The advertisement codes are not valid: " + what, KVXErrorCode::unknow);
}

bool isModelCode(const nlohmann::json& j) {
  if (!j.is_string()) return false;
  const auto& s = j.get_ref<const std::string&>();
  if (s.size() != 6) return false;
  for (char c : s) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

bool isProductId(const nlohmann::json& j) {
  if (!j.is_string()) return false;
  const auto& s = j.get_ref<const std::string&>();
  if (s.size() != 16) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::optional<KVXError> readModelCodes(const nlohmann::json& j, Codes& out) {
  if (!j.is_object()) return codesError("\"modelCodes\" must be an object");
  for (auto m = j.begin(); m != j.end(); ++m) {
    std::uint16_t marker = 0;
    if (m.key() == "6B77") {
      marker = kFirstMarker;
    } else if (m.key() == "6B76") {
      marker = kSecondMarker;
    } else {
      return codesError("unknown marker \"" + m.key() + "\"");
    }
    if (!m.value().is_object()) return codesError("the codes of marker " + m.key() + " must be an object");
    for (auto t = m.value().begin(); t != m.value().end(); ++t) {
      std::optional<Row> row;
      for (const auto& r : rowsOf(marker)) {
        // Comparing decimal text refuses other spellings of a type, such as "021" for 21.
        if (std::to_string(r.type) == t.key()) row = r;
      }
      if (!row) return codesError("marker " + m.key() + " has no device type \"" + t.key() + "\"");
      if (!isModelCode(t.value())) {
        return codesError("the code of " + m.key() + "/" + t.key() + " must be six upper-case letters");
      }
      out.model[{marker, row->type}] = t.value().get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> hexIdFromManufacturerData(std::span<const std::uint8_t> data) {
  if (!hasManufacturerTrailer(data)) return std::nullopt;
  return upperHex(data.last(8));
}

std::optional<std::string> productIdFromManufacturerData(std::span<const std::uint8_t> data) {
  if (!hasManufacturerTrailer(data)) return std::nullopt;
  const std::size_t n = data.size();
  const auto marker = static_cast<std::uint16_t>((data[n - 8] << 8) | data[n - 7]);
  const std::uint8_t type = data[n - 6];
  const auto row = rowOf(marker, type);
  if (!row) return std::nullopt;
  const auto code = dizodi::ble::AdvertisementCodes::modelCode(marker, type);
  if (!code) return std::nullopt;
  // The span starts at the type byte, hence the added 1: type 30 under 6B76 takes 1 + 3 bytes, so
  // eight digits follow the six letters, 14 characters in all.
  return *code + upperHex(data.subspan(n - 6, 1 + row->deviceBytes));
}

namespace dizodi::ble {

std::optional<KVXError> AdvertisementCodes::load(std::string_view jsonText) {
  // With exceptions turned off, malformed text comes back as a discarded value instead of
  // throwing.
  const auto j = nlohmann::json::parse(jsonText, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return codesError("the text is not a JSON object");
  // Filled aside, so an early return on a bad entry leaves gCodes untouched. It starts empty: a
  // key left out of the text clears that part and does not carry over the earlier load.
  auto fresh = std::make_shared<Codes>();
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "modelCodes") {
      if (auto e = readModelCodes(it.value(), *fresh)) return e;
    } else if (it.key() == "unprovisionedIdReplacement") {
      const auto& pair = it.value();
      if (!pair.is_array() || pair.size() != 2 || !isProductId(pair[0]) || !isProductId(pair[1])) {
        return codesError("\"unprovisionedIdReplacement\" must be two product ids");
      }
      fresh->replacement.emplace(pair[0].get<std::string>(), pair[1].get<std::string>());
    } else {
      return codesError("unknown key \"" + it.key() + "\"");
    }
  }
  std::lock_guard lock(gMutex);
  gCodes = std::move(fresh);
  return std::nullopt;
}

std::optional<KVXError> AdvertisementCodes::loadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return codesError("cannot read the file");
  std::ostringstream s;
  s << in.rdbuf();
  return load(s.str());
}

std::optional<std::string> AdvertisementCodes::modelCode(std::uint16_t marker, std::uint8_t deviceType) {
  if (marker == kFirstMarkerAlias) marker = kFirstMarker;
  auto c = codes();
  auto it = c->model.find({marker, deviceType});
  if (it == c->model.end()) return std::nullopt;
  return it->second;
}

std::string AdvertisementCodes::unprovisionedId(const std::string& id) {
  // One snapshot serves both the test and the answer, so a load in between cannot mix two pairs.
  auto c = codes();
  if (c->replacement && c->replacement->first == id) return c->replacement->second;
  return id;
}

}  // namespace dizodi::ble
