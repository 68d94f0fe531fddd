/*
 * Carries one remote code between JSON and its record, keeping the three fields optional, and
 * turns its key into a learning command or a control message.
 */
#include "dizodi/records/ir/ir_remote_cmd_zip_data.h"

#include "dizodi/core/json.h"
#include "dizodi/frames/command_values.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;

std::optional<KVXIrLearningCmdType> KVXIrRemoteCmdZipData::cmdType() const {
  // A missing key gives no command at all, which is not the same as key 0: that one is still
  // looked up.
  if (!key) return std::nullopt;
  return dizodi::fromRawValue<KVXIrLearningCmdType>(*key);
}

KVXIrRemoteCmdZipData KVXIrRemoteCmdZipData::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXIrRemoteCmdZipData r;
  r.uuid = dizodi::json::readIfPresent<std::string>(j, "uuid");
  r.key = dizodi::json::readIfPresent<std::int64_t>(j, "key");
  r.ird = dizodi::json::readIfPresent<std::string>(j, "ird");
  return r;
}

OrderedJson KVXIrRemoteCmdZipData::toJson() const {
  OrderedJson o = OrderedJson::object();
  dizodi::json::writeIfPresent(o, "uuid", uuid);
  dizodi::json::writeIfPresent(o, "key", key);
  dizodi::json::writeIfPresent(o, "ird", ird);
  return o;
}

std::shared_ptr<KVXIRLearnedModeControlMessage> KVXIRLearnedModeControlMessage::make(const KVXIrRemoteCmdZipData& cmd) {
  // A code without a key gets the same message as one whose key is 0.
  return withKey(cmd.key.value_or(0));
}
