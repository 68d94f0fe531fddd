#include "dizodi/platform/http/http_client.h"

#include <mutex>
#include <utility>

#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/http/curl_http_client.h"

namespace dizodi::platform {

namespace {
dizodi::detail::LibraryMutex& clientMutex() {
  static dizodi::detail::LibraryMutex m;
  return m;
}
std::shared_ptr<HttpClient>& clientSlot() {
  // Never destroyed: requests may still complete while the process ends.
  static auto* slot = new std::shared_ptr<HttpClient>();
  return *slot;
}
}  // namespace

std::shared_ptr<HttpClient> httpClient() {
  std::lock_guard lock(clientMutex());
  auto& slot = clientSlot();
  if (!slot) slot = std::make_shared<CurlHttpClient>();
  return slot;
}

void setHttpClient(std::shared_ptr<HttpClient> client) {
  std::shared_ptr<HttpClient> old;
  {
    std::lock_guard lock(clientMutex());
    old = std::exchange(clientSlot(), std::move(client));
  }
  // `old` is released here, outside the lock.
}

}  // namespace dizodi::platform
