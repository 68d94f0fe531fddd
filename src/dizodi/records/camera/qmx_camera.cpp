#include "dizodi/records/camera/qmx_camera.h"

#include <algorithm>

#include "dizodi/core/json.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;

QmxCameraAccount QmxCameraAccount::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  QmxCameraAccount r;
  r.username = readIfPresent<std::string>(j, "username");
  r.password = readIfPresent<std::string>(j, "password");
  return r;
}

OrderedJson QmxCameraAccount::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "username", username);
  writeIfPresent(o, "password", password);
  return o;
}

QmxCameraListChannel QmxCameraListChannel::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  QmxCameraListChannel r;
  r.label = readIfPresent<std::string>(j, "label");
  r.stream = readIfPresent<std::int64_t>(j, "stream");
  return r;
}

OrderedJson QmxCameraListChannel::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "label", label);
  writeIfPresent(o, "stream", stream);
  return o;
}

QmxCameraChannelObj QmxCameraChannelObj::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  QmxCameraChannelObj r;
  r.qmxCameraListChannel = readIfPresent<std::vector<QmxCameraListChannel>>(j, "list_channel");
  r.defaultChannel = readIfPresent<std::int64_t>(j, "default_channel");
  r.isSwitch = readIfPresent<bool>(j, "is_switch");
  return r;
}

OrderedJson QmxCameraChannelObj::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "list_channel", qmxCameraListChannel);
  writeIfPresent(o, "default_channel", defaultChannel);
  writeIfPresent(o, "is_switch", isSwitch);
  return o;
}

QmxCameraImageInfo QmxCameraImageInfo::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  QmxCameraImageInfo r;
  r.imageURL = readIfPresent<std::string>(j, "image_url");
  r.imageTime = readIfPresent<std::int64_t>(j, "image_time");
  return r;
}

OrderedJson QmxCameraImageInfo::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "image_url", imageURL);
  writeIfPresent(o, "image_time", imageTime);
  return o;
}

QmxCameraLivestreamInfo QmxCameraLivestreamInfo::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  QmxCameraLivestreamInfo r;
  r.isLivestream = readIfPresent<bool>(j, "is_livestream");
  r.reasonCode = readIfPresent<std::int64_t>(j, "reason_code");
  r.reasonLabel = readIfPresent<std::string>(j, "reason_label");
  return r;
}

OrderedJson QmxCameraLivestreamInfo::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "is_livestream", isLivestream);
  writeIfPresent(o, "reason_code", reasonCode);
  writeIfPresent(o, "reason_label", reasonLabel);
  return o;
}

KVXQmxCameraDetail KVXQmxCameraDetail::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXQmxCameraDetail r;
  r.serial = readIfPresent<std::string>(j, "serial");
  r.name = readIfPresent<std::string>(j, "name");
  r.owner = readIfPresent<bool>(j, "owner");
  r.status = readIfPresent<std::int64_t>(j, "status");
  r.isBasic = readIfPresent<bool>(j, "is_basic");
  r.qmxCameraAccount = readIfPresent<QmxCameraAccount>(j, "account");
  r.qmxCameraChannelObj = readIfPresent<QmxCameraChannelObj>(j, "channel_obj");
  r.bannerHome = readIfPresent<bool>(j, "banner_home");
  r.qmxCameraLivestreamInfo = readIfPresent<QmxCameraLivestreamInfo>(j, "livestream_info");
  r.qmxCameraImageInfo = readIfPresent<QmxCameraImageInfo>(j, "image_info");
  return r;
}

OrderedJson KVXQmxCameraDetail::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "serial", serial);
  writeIfPresent(o, "name", name);
  writeIfPresent(o, "owner", owner);
  writeIfPresent(o, "status", status);
  writeIfPresent(o, "is_basic", isBasic);
  writeIfPresent(o, "account", qmxCameraAccount);
  writeIfPresent(o, "channel_obj", qmxCameraChannelObj);
  writeIfPresent(o, "banner_home", bannerHome);
  writeIfPresent(o, "livestream_info", qmxCameraLivestreamInfo);
  writeIfPresent(o, "image_info", qmxCameraImageInfo);
  return o;
}

KVXQmxListCameraResponse KVXQmxListCameraResponse::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXQmxListCameraResponse r;
  r.codeStatus = readIfPresent<std::int64_t>(j, "code_status");
  r.message = readIfPresent<std::string>(j, "message");
  r.result = readIfPresent<bool>(j, "result");
  r.kvxQmxListCameraDetail = readIfPresent<std::vector<KVXQmxCameraDetail>>(j, "data");
  r.title = readIfPresent<std::string>(j, "title");
  return r;
}

OrderedJson KVXQmxListCameraResponse::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "code_status", codeStatus);
  writeIfPresent(o, "message", message);
  writeIfPresent(o, "result", result);
  writeIfPresent(o, "data", kvxQmxListCameraDetail);
  writeIfPresent(o, "title", title);
  return o;
}
