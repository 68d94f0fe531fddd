#include "dizodi/core/json.h"

#include <string>

#include "dizodi/platform/log.h"

namespace dizodi::json {

DecodeError::DecodeError(std::string path, std::string reason)
    : std::runtime_error(path.empty() ? reason : path + ": " + reason),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

DecodeError DecodeError::under(std::string_view key) const {
  std::string p(key);
  if (!path_.empty()) {
    if (path_.front() != '[') p += '.';
    p += path_;
  }
  return DecodeError(std::move(p), reason_);
}

DecodeError DecodeError::at(std::size_t index) const {
  std::string p = "[" + std::to_string(index) + "]";
  if (!path_.empty()) {
    if (path_.front() != '[') p += '.';
    p += path_;
  }
  return DecodeError(std::move(p), reason_);
}

void fail(std::string reason) { throw DecodeError({}, std::move(reason)); }

void requireObject(const Json& j) {
  if (!j.is_object()) fail("expected an object");
}

const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) fail("expected an object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void logLenientDrop(const char* record, std::string_view key, const DecodeError& e) {
  std::string line = "DIZodi: ";
  line += record;
  line += ": ignored the value of \"";
  line += key;
  line += "\" (";
  line += e.reason();
  line += ")";
  logLine(line);
}

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    throw DecodeError("byte " + std::to_string(e.byte), "not valid JSON");
  }
}

}  // namespace dizodi::json
