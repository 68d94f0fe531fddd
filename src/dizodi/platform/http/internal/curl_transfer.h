#pragma once
// One request as libcurl's easy handle runs it: the options every request
// gets, the body it collects (up to the request's limit) and the result it
// ends with. Used by the socket loop only.
#include <cstddef>
#include <curl/curl.h>
#include <memory>
#include <string>

#include "dizodi/platform/http/http_client.h"

namespace dizodi::platform {
class CaCertificates;
}

namespace dizodi::platform::detail {

struct TransferHost;

// The header lines curl sends for a request's headers, shared with the next
// request with the same headers while a transfer (or its completion) still
// holds them: most requests of a session carry the same ones. Nothing keeps
// them (a token among them) once no transfer does.
struct CurlHeaderList {
  HttpHeaders headers;
  bool blankContentType = false;  // "Content-Type:" added: a body without one
  curl_slist* lines = nullptr;

  CurlHeaderList() = default;
  ~CurlHeaderList() { curl_slist_free_all(lines); }
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;
};

// The options of a request last set on a handle that is reused as
// configured: the next request on it sets only those that differ.
struct CurlHandleOptions {
  bool known = false;  // false: none is known (a handle new or reset)
  std::string url;
  long timeoutMs = 0;
  curl_off_t maxFileSize = 0;
  const curl_slist* headers = nullptr;
  const void* transfer = nullptr;  // whose body, error text and address the handle reports to
};

struct CurlTransfer {
  HttpRequest request;
  HttpClient::Completion completion;
  TransferHost* host = nullptr;  // the TransferQueue's entry it runs under
  CURL* easy = nullptr;          // the handle that runs it
  std::size_t slot = 0;          // its place among the loop's running transfers
  std::string body;
  std::shared_ptr<const CurlHeaderList> headerList;
  CurlHandleOptions options;  // those of its handle, handed back with it
  bool tooLarge = false;      // the body went past request.maxResponseBytes
  bool outOfMemory = false;   // the body could not be stored
  int refusals = 0;           // 401 answers to a request with Digest credentials
  bool refused = false;       // ended at the second of them: one round is all
  char errorBuffer[CURL_ERROR_SIZE] = {};

  CurlTransfer() = default;
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Takes the next request its handle runs; the record goes with the handle,
  // so the handle's pointers to it stay set.
  void start(HttpRequest&& r, HttpClient::Completion&& c);
  // Drops all the finished request held (its headers and body among them)
  // but the handle and its options.
  void clear();
};

// How curl opens and closes the transfer's sockets.
struct CurlSocketHooks {
  curl_opensocket_callback open = nullptr;
  curl_closesocket_callback close = nullptr;
  void* data = nullptr;
};

// Sets the options every request of the loop shares on a fresh (or freshly
// reset) handle: http and https only, TLS verified (plus `extraCas` when not
// empty), no redirects, no signals, the body collector and the socket hooks.
// False when curl refuses one.
bool configureHandle(CURL* easy, const CurlSocketHooks& hooks, const CaCertificates* extraCas);

// Sets the options of `t` on a handle as configureHandle left it, or as the
// request its options (t.options) describe left it: URL, the time-out and
// size limit, method, body and headers (those the handle holds already are
// not set again); with Digest credentials,
// http alone and one round of authentication (a second 401 ends the request
// as that 401). The header lines are `lastHeaders` when it is still held and
// was made for the same headers, else a list made afresh that replaces it.
// False when curl refuses an option or a header would break the request's
// framing.
bool configureTransfer(CURL* easy, CurlTransfer& t, std::weak_ptr<const CurlHeaderList>& lastHeaders);

// Whether the handle of a finished `t` is still as configureHandle left it
// but for the options every request sets: true for a GET without credentials.
bool leavesHandleAsConfigured(const CurlTransfer& t);

// The result of a finished transfer; the body moves out of `t`.
HttpResult transferResult(CURL* easy, CurlTransfer& t, CURLcode code);

}  // namespace dizodi::platform::detail
