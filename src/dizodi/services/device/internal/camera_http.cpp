/*
 * Prepares the device information request to a camera on the network and judges its answer;
 * sending it is left to the caller. Address and port are checked before they are joined into a
 * URL, and both transport failures and unexpected statuses become the same kind of connection
 * error.
 */
#include "dizodi/services/device/internal/camera_http.h"

#include <atomic>
#include <string>

#include "dizodi/records/camera/internal/camera_address.h"

namespace dizodi::detail {
namespace {

// Atomic, so it can be set and read from different threads. A request copies it when built, so a
// change affects later requests only.
std::atomic<std::int64_t> gTimeoutMs{60000};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isNameChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

// A name or IPv4 literal, or "[" an IPv6 literal "]".
bool isCameraHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // The shortest literal that fits is "[::]", four characters.
    if (host.size() < 4 || host.back() != ']') return false;
    std::string_view inner = host.substr(1, host.size() - 2);
    bool colon = false;
    for (char c : inner) {
      if (c == ':')
        colon = true;
      else if (!isHexDigit(c) && c != '.')
        return false;
    }
    // Without a colon, as in "[1234]", it is no IPv6 literal.
    return colon;
  }
  for (char c : host) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

bool isPort(std::string_view port) {
  // Five digits at most keep the value below 100000, so the sum cannot overflow; 0 and 65536 fail
  // the range test at the end.
  if (port.empty() || port.size() > 5) return false;
  std::int64_t value = 0;
  for (char c : port) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

std::chrono::milliseconds cameraInfoTimeout() { return std::chrono::milliseconds(gTimeoutMs.load()); }

void setCameraInfoTimeout(std::chrono::milliseconds timeout) { gTimeoutMs.store(timeout.count()); }

KVXError cameraConnectionError(std::string_view transportText) {
  return KVXError::custom("Can't connect to the camera. " + std::string(transportText), KVXErrorCode::unknow);
}

std::optional<platform::HttpRequest> cameraInfoRequest(std::string_view ip, std::string_view httpPort,
                                                       std::string_view username, std::string_view password) {
  const std::string host = withoutHttpSchemes(ip);
  // Both go into the URL unescaped, so a character such as "/" or "@" would change its meaning.
  if (!isCameraHost(host) || !isPort(httpPort)) return std::nullopt;
  platform::HttpRequest request;
  request.method = "GET";
  request.url = "http://" + host + ":" + std::string(httpPort) + "/ISAPI/System/deviceInfo";
  request.timeout = cameraInfoTimeout();
  request.maxResponseBytes = kCameraAnswerMaxBytes;
  request.digest = platform::HttpDigestCredentials{std::string(username), std::string(password)};
  return request;
}

Result<std::shared_ptr<KVXCameraInfo>> cameraInfoAnswer(const platform::HttpResult& result) {
  if (!result.ok()) return cameraConnectionError(result.error().message);
  if (result->statusCode != 200) return cameraConnectionError();
  // A 200 without a body is parsed as empty text, not reported as an error.
  return std::make_shared<KVXCameraInfo>(result->data ? std::string_view(*result->data) : std::string_view());
}

}  // namespace dizodi::detail
