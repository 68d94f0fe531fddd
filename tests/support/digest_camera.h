#pragma once
// A stand-in for a local IP camera on 127.0.0.1 (a port of its own, picked
// when it starts). It guards every path with HTTP Digest authentication (MD5,
// qop "auth"), checking the client's response against its own user name and
// password, and answers an authenticated request with the scripted answer.
// Every Authorization header it receives is recorded.
//
//   DigestCamera camera("admin", "s3cret");
//   camera.setAnswer({200, "<DeviceInfo>...</DeviceInfo>"});
//   ... query http://127.0.0.1:<camera.port()>/ISAPI/System/deviceInfo ...
//   camera.authorizations()  // "" for a request that carried none
//
// Modes: `basicOnly` challenges with Basic instead (and never accepts);
// `silent` holds every request without an answer until the camera is gone;
// `staleForever` answers every request with a fresh Digest challenge marked
// stale=true, keeping the connection.
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dizodi::test {

class DigestCamera {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  enum class Mode { digest, basicOnly, silent, staleForever };

  DigestCamera(std::string username, std::string password, Mode mode = Mode::digest);
  ~DigestCamera();
  DigestCamera(const DigestCamera&) = delete;
  DigestCamera& operator=(const DigestCamera&) = delete;

  int port() const;
  // The answer to an authenticated request (200 with an empty body at start).
  void setAnswer(Answer answer);

  // The Authorization header of each request received, in order ("" when absent).
  std::vector<std::string> authorizations() const;
  // The paths of the requests received, in order.
  std::vector<std::string> paths() const;
  // Requests whose digest response matched.
  std::size_t authenticated() const;

  // The Digest response for the given parts (MD5, qop "auth"), as a client computes it.
  static std::string digestResponse(const std::string& username, const std::string& realm, const std::string& password,
                                    const std::string& method, const std::string& uri, const std::string& nonce,
                                    const std::string& nc, const std::string& cnonce);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dizodi::test
