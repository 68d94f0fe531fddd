// Fuzz target for every record the cloud feeds the library (JSON), the
// camera's device-information answer (XML, and the whole answer as the query
// judges it), a camera's address and a device's mesh address text.
// The first byte picks the decoder, the rest is the text. A decode either
// fails cleanly or gives a record whose encoding is valid JSON that decodes
// again to the same encoding; a list reads the same from events as from its tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dizodi/core/base_config.h"
#include "dizodi/core/error.h"
#include "dizodi/core/json.h"
#include "dizodi/platform/log.h"
#include "dizodi/rest/object_delete_response.h"
#include "dizodi/rest/partner_authen_response.h"
#include "dizodi/rest/request_error.h"
#include "dizodi/records/account/auth.h"
#include "dizodi/records/account/partner_update_info.h"
#include "dizodi/records/account/user.h"
#include "dizodi/records/automation/automation.h"
#include "dizodi/records/automation/cmd.h"
#include "dizodi/records/automation/scenario.h"
#include "dizodi/records/automation/schedule.h"
#include "dizodi/records/camera/camera_info.h"
#include "dizodi/records/camera/linking_info.h"
#include "dizodi/records/camera/qmx_camera.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/device/device_extra_info.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/device/product_model.h"
#include "dizodi/records/home/group.h"
#include "dizodi/records/home/group_member.h"
#include "dizodi/records/home/internal/mesh_address.h"
#include "dizodi/records/home/location.h"
#include "dizodi/records/ir/ir_remote_cmd_zip_data.h"
#include "dizodi/records/ir/ir_remote_info.h"
#include "dizodi/records/smart/smart.h"
#include "dizodi/records/smart/smart_cmd.h"
#include "dizodi/records/smart/smart_trigger.h"
#include "dizodi/cache/sync_event.h"
#include "dizodi/services/account/kivo_authen_handler.h"
#include "dizodi/services/device/firmware_version.h"
#include "dizodi/services/device/internal/camera_http.h"

namespace {

namespace json = dizodi::json;

void check(bool ok) {
  if (!ok) std::abort();
}

// The encoding of a decoded value (records shared by reference encode themselves).
template <class T>
json::OrderedJson encodeValue(const T& value);
template <class T>
json::OrderedJson encodeValue(const std::shared_ptr<T>& value);
template <class T>
json::OrderedJson encodeValue(const std::vector<T>& values);

template <class T>
json::OrderedJson encodeValue(const T& value) {
  return json::encode(value);
}
template <class T>
json::OrderedJson encodeValue(const std::shared_ptr<T>& value) {
  if (!value) return nullptr;
  return value->toJson();
}
template <class T>
json::OrderedJson encodeValue(const std::vector<T>& values) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& v : values) out.push_back(encodeValue(v));
  return out;
}

// Decodes `text` as T (and as a list of T, the shape most answers have);
// what decodes is encoded, decoded again and encoded again, unchanged.
template <class T>
void roundTrip(std::string_view text) {
  auto value = json::tryDecodeText<T>(text);
  if (!value) return;
  // A lenient decode drops a bad value once (an absent list may then read back
  // as empty), so the encoding is stable from the second round on.
  const std::string first = json::dumpText(encodeValue(*value));
  auto again = json::tryDecodeText<T>(first);
  check(again.has_value());
  const std::string second = json::dumpText(encodeValue(*again));
  auto third = json::tryDecodeText<T>(second);
  check(third.has_value());
  check(json::dumpText(encodeValue(*third)) == second);
}

// A list read from the parser's events gives what its tree gives: the same
// records or the same error.
template <class T>
void listAsTree(std::string_view text) {
  std::optional<json::DecodeError> streamedError;
  std::optional<json::DecodeError> treeError;
  auto streamed = json::tryDecodeText<std::vector<T>>(text, &streamedError);
  std::optional<std::vector<T>> tree;
  try {
    tree = json::tryDecode<std::vector<T>>(json::parse(text), &treeError);
  } catch (const json::DecodeError& e) {
    treeError = e;
  }
  check(streamed.has_value() == tree.has_value());
  if (streamed) {
    check(json::dumpText(encodeValue(*streamed)) == json::dumpText(encodeValue(*tree)));
  } else {
    check(std::string_view(streamedError->what()) == treeError->what());
  }
}

template <class T>
void recordAndList(std::string_view text) {
  roundTrip<T>(text);
  roundTrip<std::vector<T>>(text);
  listAsTree<T>(text);
}

void cameraXml(std::string_view text) {
  const KVXCameraInfo info(text);
  (void)json::dumpText(info.toJson());
  (void)info.product();
}

// The camera's answer as the device-information query judges it: a 200
// always gives a record, whatever the body holds.
void cameraAnswer(std::string_view text) {
  const dizodi::platform::HttpResult result = dizodi::platform::HttpResponse{200, std::string(text)};
  const auto info = dizodi::detail::cameraInfoAnswer(result);
  check(info.ok() && info.value() != nullptr);
  (void)json::dumpText(info.value()->toJson());
}

// A camera address "<ip>:<port>": when a request is built, its authority is
// a plain host and port (no user info, path, query or fragment smuggled in).
void cameraAddress(std::string_view text) {
  const auto colon = text.rfind(':');
  const std::string_view ip = text.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  const auto request = dizodi::detail::cameraInfoRequest(ip, port, "user", "password");
  if (!request) return;
  const std::string_view url = request->url;
  check(url.starts_with("http://"));
  const auto path = url.find("/ISAPI/System/deviceInfo", 7);
  check(path != std::string_view::npos && path + 24 == url.size());
  check(url.substr(7, path - 7).find_first_of("@/?#\\ %") == std::string_view::npos);
}

// A device's mesh address text: never negative, and the same when read again
// after white space in front.
void meshAddressText(std::string_view text) {
  const std::int64_t value = dizodi::home::readHexAddress(text);
  check(value >= 0);
  check(dizodi::home::readHexAddress(" \n" + std::string(text)) == value);
}

// The cloud's latest-firmware answer and the version order: the answer's
// version compares equal to itself, and two versions order the same both
// ways round.
void firmwareAnswer(std::string_view text) {
  const auto latest = dizodi::device::latestVersionIn(text);
  if (!latest) return;
  check(dizodi::device::compareVersions(*latest, *latest) == 0);
  const auto half = text.size() / 2;
  const auto a = text.substr(0, half);
  const auto b = text.substr(half);
  check(dizodi::device::compareVersions(a, b) == (0 <=> dizodi::device::compareVersions(b, a)));
  (void)dizodi::device::revisionOf(*latest);
}

using Decoder = void (*)(std::string_view);

const Decoder kDecoders[] = {
    recordAndList<KVXDevice>,
    recordAndList<std::shared_ptr<KVXLocation>>,
    recordAndList<std::shared_ptr<KVXGroup>>,
    recordAndList<KVXGroupMember>,
    recordAndList<KVXScenario>,
    recordAndList<KVXCmd>,
    recordAndList<KVXAutomation>,
    recordAndList<KVXSchedule>,
    recordAndList<KVXSmart>,
    recordAndList<KVXSmartCmd>,
    recordAndList<KVXSmartTrigger>,
    roundTrip<KVXUser>,
    roundTrip<KVXBaseAppInfo>,
    roundTrip<KVXPartnerBaseInfo>,
    recordAndList<KVXSyncEntityRecord>,
    recordAndList<KVXProductModel>,
    recordAndList<KVXLinkingInfo>,
    recordAndList<KVXIrRemoteInfo>,
    roundTrip<KVXIrRemoteCmdZipData>,
    roundTrip<KVXTokenResponse>,
    roundTrip<KVXKivoAuthTokenResponse>,
    roundTrip<KVXCustomToken>,
    roundTrip<KVXRequestError>,
    roundTrip<KVXPartnerAuthenResponse>,
    roundTrip<KVXPartnerUpdateInfoResponse>,
    roundTrip<KVXObjectDeleteResponse>,
    roundTrip<KVXQmxListCameraResponse>,
    roundTrip<KVXDeviceExtraInfo>,
    roundTrip<KVXUserExtraInfo>,
    roundTrip<KVXSUserExtraInfo>,
    roundTrip<KVXLocationExtraInfo>,
    roundTrip<KVXScheduleExtraInfo>,
    roundTrip<KVXLinkingExtraInfo>,
    roundTrip<std::map<std::string, KVXDeviceExtraInfo>>,
    [](std::string_view text) { (void)dizodi::ProductCatalogue::load(text); },
    [](std::string_view text) { (void)dizodi::ProductCatalogue::loadModelFeatures(text); },
    cameraXml,
    meshAddressText,
    firmwareAnswer,
    cameraAnswer,
    cameraAddress,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dizodi::setLogHandler(nullptr);  // lenient records log what they drop
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t count = sizeof kDecoders / sizeof kDecoders[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kDecoders[data[0] % count](text);
  return 0;
}
