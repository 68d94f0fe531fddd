#pragma once
// The HTTP seam: one request in, one result out. The default drives libcurl
// from the library queue's event loop; the app (or a test) may install another
// client. Every client calls a request's completion exactly once, on the
// library queue.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/result.h"

namespace dizodi::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The largest answer body a request takes unless it says otherwise (16 MiB).
inline constexpr std::uint64_t kDefaultMaxResponseBytes = 16 * 1024 * 1024;

// A user name and password answered to an HTTP Digest challenge of the
// server. Secrets: never log them.
struct HttpDigestCredentials {
  std::string username;
  std::string password;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST" (any token is passed through)
  std::string url;
  HttpHeaders headers;  // sent in this order; a client adds none of its own that carry data
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};
  // A longer body (announced or received) ends the request with an error.
  std::uint64_t maxResponseBytes = kDefaultMaxResponseBytes;
  // For a device on the home network that asks for Digest authentication:
  // the request then goes over plain http only, answers a Digest challenge
  // (and no other scheme) with these credentials, once, and the credentials
  // stay with this request alone.
  std::optional<HttpDigestCredentials> digest{};
  // Asked on the library queue when a request that waited for a connection
  // gets its turn: true when its sender no longer waits for the answer (the
  // call it was made for ended). It then leaves unsent and completes with an
  // error. Empty: the request is sent. A client may send it without asking.
  std::function<bool()> abandoned{};
};

// An answer that got through: its status code and its body as the transport
// delivered it (absent when it had none).
struct HttpResponse {
  long statusCode = 0;
  std::optional<std::string> data;
};

// A transport failure: no usable answer. `message` names the cause in words
// (never a header or body value).
struct HttpError {
  std::string message;
  // The body went past the request's maxResponseBytes (nothing of it is kept).
  bool responseTooLarge = false;
  // Never a client's: the REST router's word that the session the request was
  // sent in ended before its answer could be handed on (whatever came back is
  // dropped), so its caller hears that no one is logged in.
  bool sessionEnded = false;
  // Never a client's either: the router's word that the service the request
  // was made for went first, so its caller hears that the service is gone.
  bool serviceGone = false;
};

// What a data task delivers: the answer, or the transport error.
using HttpResult = dizodi::detail::Result<HttpResponse, HttpError>;

class HttpClient {
 public:
  using Completion = std::function<void(HttpResult)>;

  virtual ~HttpClient() = default;
  // Starts `request`; `completion` runs once, on the library queue. Redirects
  // are not followed and nothing is cached; TLS peers are always verified.
  virtual void send(HttpRequest request, Completion completion) = 0;
};

// The client of the process: a CurlHttpClient made on first use unless one was
// installed. Installing replaces it for every request sent afterwards.
std::shared_ptr<HttpClient> httpClient();
void setHttpClient(std::shared_ptr<HttpClient> client);

}  // namespace dizodi::platform
