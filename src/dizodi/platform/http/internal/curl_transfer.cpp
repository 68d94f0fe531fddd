#include "dizodi/platform/http/internal/curl_transfer.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "dizodi/platform/tls/ca_certificates.h"

namespace dizodi::platform::detail {
namespace {

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return std::equal(h.first.begin(), h.first.end(), name.begin(), name.end(),
                      [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
  });
}

// A line break or NUL inside a header would start a header of its own (or end
// the line early); a colon in the name would move text into the value.
bool safeHeader(const std::string& name, const std::string& value) {
  return name.find_first_of(std::string_view("\r\n:\0", 4)) == std::string::npos &&
         value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// curl's write callback: keeps the body up to the request's limit. A longer
// body ends the transfer and frees what was kept. Nothing may throw into curl.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<CurlTransfer*>(user);
  const std::size_t n = size * count;
  const std::uint64_t limit = t->request.maxResponseBytes;
  if (n > limit || t->body.size() > limit - n) {
    t->tooLarge = true;
    std::string().swap(t->body);
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    t->body.append(data, n);
  } catch (...) {
    t->outOfMemory = true;
    std::string().swap(t->body);
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// curl's header callback for requests with Digest credentials: counts the
// 401 answers and ends the transfer at the second. curl answers a challenge
// marked stale with another round, so a device that calls every answer stale
// would otherwise keep it authenticating until the time-out.
std::size_t countRefusals(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<CurlTransfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.size() >= 12 && line.substr(0, 5) == "HTTP/") {
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.substr(space + 1, 3) == "401" && ++t->refusals >= 2) {
      t->refused = true;
      return 0;
    }
  }
  return n;
}

CURLcode addExtraCas(CURL*, void* sslContext, void* cas) noexcept {
  static_cast<const CaCertificates*>(cas)->addTo(static_cast<ssl_ctx_st*>(sslContext));
  return CURLE_OK;
}

}  // namespace

bool configureHandle(CURL* easy, const CurlSocketHooks& hooks, const CaCertificates* extraCas) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    if (ok && curl_easy_setopt(easy, option, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (extraCas && !extraCas->empty()) {
    set(CURLOPT_SSL_CTX_FUNCTION, &addExtraCas);
    set(CURLOPT_SSL_CTX_DATA, const_cast<CaCertificates*>(extraCas));
  }
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_WRITEFUNCTION, &collectBody);
  set(CURLOPT_OPENSOCKETFUNCTION, hooks.open);
  set(CURLOPT_OPENSOCKETDATA, hooks.data);
  set(CURLOPT_CLOSESOCKETFUNCTION, hooks.close);
  set(CURLOPT_CLOSESOCKETDATA, hooks.data);
  return ok;
}

void CurlTransfer::start(HttpRequest&& r, HttpClient::Completion&& c) {
  request = std::move(r);
  completion = std::move(c);
}

void CurlTransfer::clear() {
  // What the request held goes now (its headers carry the user's token); the
  // next request replaces the rest.
  request.url = std::string();
  request.headers = HttpHeaders();
  request.body.reset();
  request.digest.reset();
  request.abandoned = nullptr;
  completion = nullptr;
  host = nullptr;
  slot = 0;
  body = std::string();
  headerList.reset();
  tooLarge = false;
  outOfMemory = false;
  refusals = 0;
  refused = false;
  errorBuffer[0] = '\0';
}

bool leavesHandleAsConfigured(const CurlTransfer& t) { return t.request.method == "GET" && !t.request.digest; }

namespace {

// The header lines of `headers`, or null when a header would break the
// request's framing or curl runs out of memory.
std::shared_ptr<const CurlHeaderList> makeHeaderList(const HttpHeaders& headers, bool blankContentType) {
  auto list = std::make_shared<CurlHeaderList>();
  list->headers = headers;
  list->blankContentType = blankContentType;
  const auto append = [&](const char* line) {
    curl_slist* next = curl_slist_append(list->lines, line);
    if (next) list->lines = next;
    return next != nullptr;
  };
  std::string line;
  for (const auto& [name, value] : headers) {
    if (!safeHeader(name, value)) return nullptr;
    // curl's form for a header with an empty value is "name;".
    line.assign(name);
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    if (!append(line.c_str())) return nullptr;
  }
  // curl would add a form Content-Type to a POST and "Expect: 100-continue" to
  // large bodies; send only what the request says.
  if (blankContentType && !append("Content-Type:")) return nullptr;
  if (!append("Expect:")) return nullptr;
  return list;
}

}  // namespace

bool configureTransfer(CURL* easy, CurlTransfer& t, std::weak_ptr<const CurlHeaderList>& lastHeaders) {
  const HttpRequest& r = t.request;
  CurlHandleOptions& held = t.options;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    if (ok && curl_easy_setopt(easy, option, value) != CURLE_OK) ok = false;
  };
  if (!held.known || held.url != r.url) {
    set(CURLOPT_URL, r.url.c_str());
    held.url.assign(r.url);
  }
  if (r.digest) {
    // A device on the home network: plain http, Digest alone (never Basic,
    // which would send the password readable), on this handle only (the
    // handle is reset before its next request).
    set(CURLOPT_PROTOCOLS_STR, "http");
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
    set(CURLOPT_USERNAME, r.digest->username.c_str());
    set(CURLOPT_PASSWORD, r.digest->password.c_str());
    set(CURLOPT_HEADERFUNCTION, &countRefusals);
    set(CURLOPT_HEADERDATA, &t);
  }
  const auto timeoutMs = static_cast<long>(std::clamp<std::int64_t>(r.timeout.count(), 1, LONG_MAX));
  if (!held.known || held.timeoutMs != timeoutMs) {
    set(CURLOPT_TIMEOUT_MS, timeoutMs);
    held.timeoutMs = timeoutMs;
  }
  // Refuses an announced length past the limit before any of it is read; the
  // write callback catches bodies without a length.
  const auto maxFileSize =
      static_cast<curl_off_t>(std::min<std::uint64_t>(r.maxResponseBytes, std::numeric_limits<curl_off_t>::max()));
  if (!held.known || held.maxFileSize != maxFileSize) {
    set(CURLOPT_MAXFILESIZE_LARGE, maxFileSize);
    held.maxFileSize = maxFileSize;
  }
  if (!held.known || held.transfer != &t) {
    set(CURLOPT_WRITEDATA, &t);
    set(CURLOPT_ERRORBUFFER, t.errorBuffer);
    set(CURLOPT_PRIVATE, &t);
    held.transfer = &t;
  }
  // A configured handle sends a GET; any other method resets it afterwards.
  if (r.method != "GET") {
    if (r.method == "POST") {
      set(CURLOPT_POST, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body ? r.body->size() : 0));
    set(CURLOPT_POSTFIELDS, r.body ? r.body->c_str() : "");
  }
  const bool blankContentType = r.method != "GET" && !hasHeader(r.headers, "Content-Type");
  auto headers = lastHeaders.lock();
  if (!headers || headers->blankContentType != blankContentType || headers->headers != r.headers) {
    headers = makeHeaderList(r.headers, blankContentType);
    if (!headers) return false;
    lastHeaders = headers;
  }
  if (!held.known || held.headers != headers->lines) {
    set(CURLOPT_HTTPHEADER, headers->lines);
    held.headers = headers->lines;
  }
  held.known = true;
  t.headerList = std::move(headers);
  return ok;
}

HttpResult transferResult(CURL* easy, CurlTransfer& t, CURLcode code) {
  std::string body;
  body.swap(t.body);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{status, std::move(body)};
  }
  if (t.refused) return HttpResponse{401, std::string()};
  if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return HttpError{"The response is larger than " + std::to_string(t.request.maxResponseBytes) + " bytes.", true};
  }
  if (t.outOfMemory) return HttpError{"The response could not be stored."};
  // curl's own words; they name the cause, never a header or body value.
  return HttpError{t.errorBuffer[0] ? std::string(t.errorBuffer) : std::string(curl_easy_strerror(code))};
}

}  // namespace dizodi::platform::detail
