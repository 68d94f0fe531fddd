#pragma once
// The default HTTP client: libcurl's multi socket interface driven from an
// Asio event loop, with one connection cache for every request (keep-alive)
// and easy handles reused. TLS peer and host verification are always on;
// redirects are not followed and nothing is cached.
//
// Where it runs: a client made while the library queue is the default Asio
// queue runs on that queue's io_context: no thread of its own, no hand-off per
// request, completions called inline on the queue. A client made under any
// other library queue (a test's manual queue, an app's own) runs an io_context
// on a thread of its own and posts each completion to the library queue, so
// the seam's promise (completions once, on the library queue) holds either way.
#include <memory>
#include <optional>
#include <string>

#include "dizodi/platform/http/http_client.h"

namespace dizodi::platform {

struct CurlHttpClientOptions {
  // PEM text of CA certificates trusted in addition to the system store.
  std::optional<std::string> extraCaPem;
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlHttpClientOptions options = {});
  // Requests still running complete with an HttpError. When the loop the
  // client runs on has stopped for good, nothing can be delivered any more.
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  // May be called from any thread; from the loop's own thread the request
  // starts at once. Past 8 requests under way to one host or 32 in all it
  // waits for one of them to end, in the order sent, its time-out running.
  // A waiting request's HttpRequest::abandoned is asked when its turn comes
  // only where the loop runs on the library queue; a client on a thread of
  // its own sends it all the same.
  void send(HttpRequest request, Completion completion) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dizodi::platform
