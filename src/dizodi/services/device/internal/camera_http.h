#pragma once
// The device-information query of a local IP camera over its HTTP interface:
// the request (plain http, Digest credentials of this request alone, a cap
// on the answer) and what its answer gives. Pure: the device service sends
// the request and hands the result back here.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "dizodi/core/error.h"
#include "dizodi/core/result.h"
#include "dizodi/platform/http/http_client.h"
#include "dizodi/records/camera/camera_info.h"

namespace dizodi::detail {

// The largest device-information answer taken (1 MiB).
inline constexpr std::uint64_t kCameraAnswerMaxBytes = 1024 * 1024;

// How long the query waits for the camera: 60 s unless a test shortened it.
std::chrono::milliseconds cameraInfoTimeout();
void setCameraInfoTimeout(std::chrono::milliseconds timeout);

// The error every failed query ends with: "Can't connect to the camera. "
// and the transport's description (nothing after the blank without one).
KVXError cameraConnectionError(std::string_view transportText = {});

// GET "http://<host>:<port>/ISAPI/System/deviceInfo". Every "http://", then
// every "https://", is removed from `ip`; what remains must be an IPv4
// literal, a bracketed IPv6 literal or a name of letters, digits, "-" and
// ".", and `httpPort` a decimal number from 1 to 65535. Otherwise nothing:
// such a text would change what the URL reaches.
std::optional<platform::HttpRequest> cameraInfoRequest(std::string_view ip, std::string_view httpPort,
                                                       std::string_view username, std::string_view password);

// The answer: status 200 gives the record parsed from the body (whatever it
// holds); anything else the connection error.
Result<std::shared_ptr<KVXCameraInfo>> cameraInfoAnswer(const platform::HttpResult& result);

}  // namespace dizodi::detail
