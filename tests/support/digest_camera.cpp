/*
 * Runs a small HTTP server on the loopback address that plays a camera asking for Digest
 * authentication. Each GET or POST goes to serve(), which records it and then, depending on the
 * mode, holds it, challenges it or gives the set answer once accepts() has recomputed the client's
 * response. Server threads and the test share the recorded state under one mutex. The destructor
 * first releases held requests, then stops the server and joins its thread.
 */
#include "support/digest_camera.h"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <set>
#include <thread>

namespace dizodi::test {
namespace {

constexpr const char* kRealm = "camera";

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: the byte 0x3F becomes "3f".
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0x0F]);
  }
  return out;
}

std::string md5Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A failed digest gives an empty text.
  if (EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr) != 1) return {};
  return hex(md, n);
}

std::string newNonce() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  return hex(bytes, sizeof bytes);
}

// The parameters of a "Digest k=v, k="v", ..." header; empty when the
// scheme is not Digest.
std::map<std::string, std::string> digestParams(const std::string& header) {
  std::map<std::string, std::string> out;
  const std::string scheme = "Digest ";
  if (header.compare(0, scheme.size(), scheme) != 0) return out;
  std::size_t i = scheme.size();
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
    const std::size_t eq = header.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = header.substr(i, eq - i);
    std::string value;
    i = eq + 1;
    // A quoted value runs to its closing quote, so a comma inside it does not split it: from
    // a="1,2", nc=00000001 come a as 1,2 and nc as 00000001.
    if (i < header.size() && header[i] == '"') {
      const std::size_t end = header.find('"', i + 1);
      // A quote left open ends the parsing; the parameters read before it are kept.
      if (end == std::string::npos) break;
      value = header.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      const std::size_t end = header.find(',', i);
      value = header.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? header.size() : end;
    }
    out[std::move(key)] = std::move(value);
  }
  return out;
}

}  // namespace

struct DigestCamera::Impl {
  std::string username;
  std::string password;
  Mode mode;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Guards the fields below it. Those above are set before the server thread starts.
  mutable std::mutex mutex;
  std::condition_variable released;
  bool stopping = false;
  Answer answer{200, ""};
  // Nonces handed out so far. None is removed, so a client may go on using one for later requests.
  std::set<std::string> nonces;
  std::vector<std::string> authorizations;
  std::vector<std::string> paths;
  std::size_t authenticated = 0;

  // Reads the nonces, so the caller must hold the mutex, as serve() does.
  bool accepts(const httplib::Request& req, const std::string& header) {
    auto p = digestParams(header);
    // A missing parameter reads as an empty text here and so fails to match the realm, qop or
    // nonce.
    if (p["username"] != username || p["realm"] != kRealm || p["qop"] != "auth" || !nonces.contains(p["nonce"])) {
      return false;
    }
    // The algorithm may be left out. contains() has to come first, because p[] would insert an
    // empty entry.
    if (p.contains("algorithm") && p["algorithm"] != "MD5") return false;
    // Compared with the whole request target: for /a?b=1 the uri must carry the query as well.
    if (p["uri"] != req.target) return false;
    return p["response"] ==
           digestResponse(username, kRealm, password, req.method, p["uri"], p["nonce"], p["nc"], p["cnonce"]);
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex);
    const std::string header = req.has_header("Authorization") ? req.get_header_value("Authorization") : "";
    // Only the first challenge keeps the connection for the client's answer;
    // after any other reply it closes, so that the camera stops at once.
    const bool challengeRound = (header.empty() && mode == Mode::digest) || mode == Mode::staleForever;
    if (!challengeRound) res.set_header("Connection", "close");
    authorizations.push_back(header);
    paths.push_back(req.path);
    if (mode == Mode::silent) {
      // Waiting gives up the mutex, so other requests and the test's own calls go on while this
      // one is held until the destructor sets stopping.
      released.wait(lock, [this] { return stopping; });
      res.status = 503;
      return;
    }
    // Only the digest mode can succeed. A refused response there falls through to a 401 with a
    // fresh nonce.
    if (mode == Mode::digest && !header.empty() && accepts(req, header)) {
      ++authenticated;
      res.status = answer.status;
      for (const auto& [name, value] : answer.headers) res.set_header(name.c_str(), value);
      res.set_content(answer.body, "application/xml");
      return;
    }
    res.status = 401;
    // No nonce is issued in this mode, so a client is offered Basic alone.
    if (mode == Mode::basicOnly) {
      res.set_header("WWW-Authenticate", std::string("Basic realm=\"") + kRealm + "\"");
    } else {
      const std::string nonce = newNonce();
      nonces.insert(nonce);
      res.set_header("WWW-Authenticate", std::string("Digest realm=\"") + kRealm + "\", qop=\"auth\", nonce=\"" +
                                             nonce + "\", algorithm=MD5" +
                                             (mode == Mode::staleForever ? ", stale=true" : ""));
    }
    res.set_content("", "text/plain");
  }
};

DigestCamera::DigestCamera(std::string username, std::string password, Mode mode) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.username = std::move(username);
  impl.password = std::move(password);
  impl.mode = mode;
  // The server takes ownership of the pool. Each held request occupies one of its eight threads.
  impl.server.new_task_queue = [] { return new httplib::ThreadPool(8); };
  // Limits to a second how long an idle connection, kept open after a challenge, can delay the
  // stop.
  impl.server.set_keep_alive_timeout(1);
  auto serve = [&impl](const httplib::Request& req, httplib::Response& res) { impl.serve(req, res); };
  impl.server.Get(".*", serve);
  impl.server.Post(".*", serve);
  // Bound before the thread starts, so port() is valid once the constructor is done. If binding
  // fails no thread is started, which is why the destructor asks joinable().
  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) {
    ADD_FAILURE() << "the camera could not bind a port";
    return;
  }
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the server is listening, so that a test's first request is served and a later
  // stop() takes effect.
  while (!impl.server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the camera did not start";
      return;
    }
    std::this_thread::yield();
  }
}

DigestCamera::~DigestCamera() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex, so that a request between testing the flag and going to sleep cannot
    // miss the wake-up.
    impl_->stopping = true;
  }
  // Must come before the join: the listening thread ends only after its workers do, and a held
  // request would keep one of them waiting.
  impl_->released.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int DigestCamera::port() const { return impl_->port; }

void DigestCamera::setAnswer(Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer = std::move(answer);
}

std::vector<std::string> DigestCamera::authorizations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->authorizations;
}

std::vector<std::string> DigestCamera::paths() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->paths;
}

std::size_t DigestCamera::authenticated() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->authenticated;
}

std::string DigestCamera::digestResponse(const std::string& username, const std::string& realm,
                                         const std::string& password, const std::string& method, const std::string& uri,
                                         const std::string& nonce, const std::string& nc, const std::string& cnonce) {
  // For GET on /x the second hash covers "GET:/x". The final one joins both hashes with the nonce,
  // nc and cnonce, with qop fixed to auth.
  const std::string ha1 = md5Hex(username + ":" + realm + ":" + password);
  const std::string ha2 = md5Hex(method + ":" + uri);
  return md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
}

}  // namespace dizodi::test
