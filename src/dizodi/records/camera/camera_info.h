#pragma once
// A local IP camera: the device information it reports over its HTTP
// interface (XML), completed by the app with what the user entered, and kept
// inside a device's extra information under "ipCamInf".
//
// The record carries the camera's password: never log it, nor the stream URL
// built from it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dizodi/core/json_fwd.h"
#include "dizodi/records/camera/linking_info.h"

class KVXGroup;
struct KVXProductModel;

// Supported makers of local cameras.
enum class KVXCameraManufacturer { HIKVision };

// The RTSP port of a maker's cameras: 554 for every maker.
constexpr std::int64_t defaultPort(KVXCameraManufacturer) { return 554; }

class KVXCameraInfo {
 public:
  // Filled from the camera's device-information answer.
  std::optional<std::string> deviceName;
  std::optional<std::string> model;
  std::optional<std::string> deviceID;
  std::optional<std::string> deviceDescription;
  std::optional<std::string> deviceLocation;
  std::optional<std::string> systemContact;
  std::optional<std::string> serialNumber;
  std::optional<std::string> macAddress;
  std::optional<std::string> firmwareVersion;
  std::optional<std::string> firmwareReleasedDate;
  std::optional<std::string> encoderVersion;
  std::optional<std::string> encoderReleasedDate;
  std::optional<std::string> bootVersion;
  std::optional<std::string> bootReleasedDate;
  std::optional<std::string> hardwareVersion;
  std::optional<std::string> deviceType;
  std::optional<std::string> telecontrolID;
  std::optional<bool> supportBeep;       // not filled by the parse
  std::optional<bool> supportVideoLoss;  // not filled by the parse
  std::optional<std::string> firmwareVersionInfo;
  // Set by the app before the camera is added.
  std::optional<std::string> deviceLabel;
  std::shared_ptr<KVXGroup> group;  // the room the camera goes into
  std::optional<std::int64_t> port;
  std::optional<std::string> pwd;  // secret
  std::optional<std::string> url;
  std::optional<std::string> usrId;
  std::optional<KVXLinkingInfo> linkingInfo;
  // Character data collected by the XML parse since the last element end.
  std::string foundCharacters;

  KVXCameraInfo() = default;

  // Parses the camera's device-information answer (XML), in time linear in its
  // size. Never fails: whatever the bytes hold, the fields the answer names are
  // filled, the rest stay absent; a document nesting elements deeper than 64
  // levels fills nothing.
  explicit KVXCameraInfo(std::string_view data);

  // The catalogue product of the supported camera model, from the cached
  // product list; absent until products are fetched.
  std::optional<KVXProductModel> product() const;

  // A form for logs and debugging: the device-information fields and the
  // port; the password, the URL, the user id and the linking only as "<set>".
  std::string debugDescription() const;

  // Lenient: a key of the wrong type is left absent; only a non-object fails.
  static KVXCameraInfo fromJson(const dizodi::json::Json& j);
  static const dizodi::json::FieldTable<KVXCameraInfo>& jsonFields();
  dizodi::json::OrderedJson toJson() const;

 private:
  // The two events of the XML parse.
  void parserFoundCharacters(std::string_view text);
  void parserDidEndElement(std::string_view name);
};

namespace dizodi::detail {

// The RTSP stream address of a camera: "rtsp://user:password@host:port/..."
// with the user name and password percent-encoded for the URL's user-info
// part. `url` may start with "http://" or "https://", which is removed.
// Gives nothing when what remains is not a plain host (it holds "/", "@", "?",
// "#", white space or a control character). The result carries the password:
// never log it.
std::optional<std::string> cameraStreamUrl(KVXCameraManufacturer manufacturer, std::string_view url, std::int64_t port,
                                           std::string_view username, std::string_view password);

}  // namespace dizodi::detail
