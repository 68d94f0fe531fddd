#pragma once
// The partner camera cloud's answer to the camera-list call: the envelope, one
// camera and its account, channel, live-stream and image sub-records. Keys are
// the partner cloud's snake case; decoding is strict (a value of the wrong
// JSON type fails the whole answer).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/json_fwd.h"

struct KVXProductModel;

class KVXGroup;

// The camera's account on the partner cloud. `password` is a secret: never log
// or print it.
struct QmxCameraAccount {
  std::optional<std::string> username;
  std::optional<std::string> password;

  static QmxCameraAccount fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

struct QmxCameraListChannel {
  std::optional<std::string> label;
  std::optional<std::int64_t> stream;

  static QmxCameraListChannel fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

struct QmxCameraChannelObj {
  std::optional<std::vector<QmxCameraListChannel>> qmxCameraListChannel;
  std::optional<std::int64_t> defaultChannel;
  std::optional<bool> isSwitch;

  static QmxCameraChannelObj fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

struct QmxCameraImageInfo {
  std::optional<std::string> imageURL;
  std::optional<std::int64_t> imageTime;

  static QmxCameraImageInfo fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

struct QmxCameraLivestreamInfo {
  std::optional<bool> isLivestream;
  std::optional<std::int64_t> reasonCode;
  std::optional<std::string> reasonLabel;

  static QmxCameraLivestreamInfo fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

// One camera of the partner cloud.
struct KVXQmxCameraDetail {
  std::optional<std::string> serial;
  std::optional<std::string> name;
  std::optional<bool> owner;
  std::optional<std::int64_t> status;
  std::optional<bool> isBasic;
  std::optional<QmxCameraAccount> qmxCameraAccount;
  std::optional<QmxCameraChannelObj> qmxCameraChannelObj;
  std::optional<bool> bannerHome;
  std::optional<QmxCameraLivestreamInfo> qmxCameraLivestreamInfo;
  std::optional<QmxCameraImageInfo> qmxCameraImageInfo;

  // The catalogue's model of the partner cloud's cameras, looked up in the
  // cached product list at each call (the same for every camera); nothing
  // while the list does not hold it.
  std::optional<KVXProductModel> product() const;

  // Set by the app before adding the camera as a device; never coded.
  std::optional<std::string> deviceLabel;
  std::shared_ptr<KVXGroup> group;

  static KVXQmxCameraDetail fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

// The envelope of the camera-list answer.
struct KVXQmxListCameraResponse {
  std::optional<std::int64_t> codeStatus;
  std::optional<std::string> message;
  std::optional<bool> result;
  std::optional<std::vector<KVXQmxCameraDetail>> kvxQmxListCameraDetail;
  std::optional<std::string> title;

  static KVXQmxListCameraResponse fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};
