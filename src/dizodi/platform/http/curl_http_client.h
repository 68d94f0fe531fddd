#pragma once
// The default HTTP client: libcurl's multi interface on one worker thread of
// its own, one connection cache for every request (keep-alive), TLS peer and
// host verification always on, no redirects, no cache. Completions are posted
// to the library queue.
#include <memory>

#include "dizodi/platform/http/http_client.h"

namespace dizodi::platform {

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient();
  // Stops the worker; requests still running complete with an HttpError.
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  void send(HttpRequest request, Completion completion) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dizodi::platform
