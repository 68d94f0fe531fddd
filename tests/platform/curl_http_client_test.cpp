// The default HTTP client against loopback servers.
#include "dizodi/platform/http/curl_http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <thread>

#include "support/loopback_cloud.h"
#include "support/manual_scheduler.h"

namespace {

using dizodi::platform::CurlHttpClient;
using dizodi::platform::HttpRequest;
using dizodi::platform::HttpResult;
using dizodi::test::Reply;

// Members are destroyed in reverse order, so the client goes first, while the server and the queue
// its completions are posted to still exist.
class CurlHttpClientTest : public ::testing::Test {
 protected:
  // Sends and pumps the library queue until the completion ran there.
  HttpResult send(HttpRequest request) {
    std::optional<HttpResult> result;
    std::thread::id ranOn;
    client->send(std::move(request), [&](HttpResult r) {
      ranOn = std::this_thread::get_id();
      result = std::move(r);
    });
    EXPECT_TRUE(queue->runUntil([&] { return result.has_value(); }));
    // This thread pumps the queue, so a completion called straight from a thread of the client's
    // own would show another id here.
    EXPECT_EQ(ranOn, std::this_thread::get_id()) << "completions run on the library queue";
    // EXPECT does not leave the function, so a completion that never came must not lead to reading
    // an empty optional.
    return result.value_or(HttpResult{});
  }
  HttpRequest get(const std::string& path) { return HttpRequest{"GET", cloud.baseURL() + path, {}, std::nullopt}; }

  dizodi::test::ScopedManualQueue queue;
  dizodi::test::LoopbackCloud cloud;
  std::unique_ptr<CurlHttpClient> client = std::make_unique<CurlHttpClient>();
};

TEST_F(CurlHttpClientTest, AnswersWithStatusAndBodyOverOneConnection) {
  cloud.reply("GET", "/a", Reply{201, R"({"x":1})"});
  for (int i = 0; i < 3; ++i) {
    auto r = send(get("/a"));
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->statusCode, 201);
    EXPECT_EQ(r.data, R"({"x":1})");
    EXPECT_FALSE(r.error);
  }
  auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The remote port identifies the client's end of the TCP connection. A fresh connection would
  // normally come from another port.
  EXPECT_EQ(seen[0].remotePort, seen[2].remotePort) << "the connection is kept alive and reused";
}

TEST_F(CurlHttpClientTest, SendsOnlyWhatTheRequestSays) {
  auto r = send(HttpRequest{"POST", cloud.baseURL() + "/p", {{"x-a", "1"}, {"x-empty", ""}}, std::nullopt});
  ASSERT_TRUE(r.response);
  auto seen = cloud.lastRequest();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.header("x-a"), "1");
  EXPECT_EQ(seen.header("Content-Length"), "0");
  // Left to itself, libcurl labels a POST as application/x-www-form-urlencoded.
  EXPECT_FALSE(seen.header("Content-Type")) << "no form type added to a POST";
  EXPECT_FALSE(seen.header("Expect"));

  // With its two quotes the body is 100002 bytes. libcurl may add "Expect: 100-continue" to larger
  // bodies and hold them back for the server's answer, so the header is checked again at this
  // size.
  std::string big(100000, 'x');
  send(HttpRequest{"POST", cloud.baseURL() + "/p", {{"Content-Type", "application/json"}}, "\"" + big + "\""});
  seen = cloud.lastRequest();
  EXPECT_EQ(seen.body.size(), big.size() + 2);
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_FALSE(seen.header("Expect"));
}

TEST_F(CurlHttpClientTest, RedirectsAreNotFollowed) {
  // The target is on the same server, so following the redirect would show up as a second request.
  cloud.reply("GET", "/moved", Reply{302, "{}", "application/json", {{"Location", cloud.baseURL() + "/target"}}});
  auto r = send(get("/moved"));
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->statusCode, 302);
  EXPECT_EQ(cloud.requestCount(), 1u);
  EXPECT_TRUE(cloud.requestsTo("/target").empty());
}

TEST_F(CurlHttpClientTest, TransportFailuresAndRefusedRequests) {
  std::string closed;
  {
    // The server ends with this block, which leaves a URL whose port nobody listens on.
    dizodi::test::LoopbackCloud gone;
    closed = gone.baseURL();
  }
  auto refused = send(HttpRequest{"GET", closed + "/", {}, std::nullopt});
  EXPECT_TRUE(refused.error);
  EXPECT_FALSE(refused.response);

  // A header with a line break is never sent.
  auto injected = send(HttpRequest{"GET", cloud.baseURL() + "/", {{"x-a", "1\r\nx-b: 2"}}, std::nullopt});
  EXPECT_TRUE(injected.error);
  // The refused request above went to the other server, so zero means the bad header stopped this
  // one before it reached the cloud.
  EXPECT_EQ(cloud.requestCount(), 0u);

  // Only http and https.
  auto file = send(HttpRequest{"GET", "file:///etc/passwd", {}, std::nullopt});
  EXPECT_TRUE(file.error);
  // libcurl can read file URLs itself, so the file's contents must not come back beside the error
  // either.
  EXPECT_FALSE(file.data);
}

TEST_F(CurlHttpClientTest, RequestsStillRunningWhenTheClientGoesAreCancelled) {
  std::atomic<bool> entered{false}, release{false};
  cloud.handle("GET", "/slow", [&](const dizodi::test::RecordedRequest&) {
    entered.store(true);
    while (!release.load()) std::this_thread::yield();
    return Reply{};
  });
  std::optional<HttpResult> result;
  // The fixture's send() would pump until completion, which cannot come before release is set, so
  // the client is called directly.
  client->send(get("/slow"), [&](HttpResult r) { result = std::move(r); });
  // Once the server holds the request, drop the client.
  while (!entered.load()) std::this_thread::yield();
  // The handler is still held here, so the destructor has to abort the transfer. Waiting for the
  // reply would hang the test.
  client.reset();
  release.store(true);
  // The completion still arrives through the queue, after the client itself is gone.
  ASSERT_TRUE(queue->runUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(result->error);
}

// A self-signed certificate for 127.0.0.1 that no trust store knows.
struct SelfSigned {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  SelfSigned() {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from now for 3600 seconds, so expiry is not what gets it refused.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // This points into the certificate, which keeps ownership: the entry added below changes the
    // subject in place, and the name is not freed separately.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equal to subject, signed with its own key, is what makes it self-signed.
    X509_set_issuer_name(cert, name);
    // Signing comes last because the signature covers the fields set above.
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    // The certificate holds its own reference to the key, so both are released.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST_F(CurlHttpClientTest, UntrustedTlsPeersAreRefused) {
  SelfSigned identity;
  httplib::SSLServer server(identity.cert, identity.key);
  ASSERT_TRUE(server.is_valid());
  bool reached = false;
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("{}", "application/json");
  });
  // Binding before the thread starts makes the port known here. listen_after_bind() then blocks
  // its thread until stop().
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  auto r = send(HttpRequest{"GET", "https://127.0.0.1:" + std::to_string(port) + "/", {}, std::nullopt});
  EXPECT_TRUE(r.error) << "a certificate no trust store knows is refused";
  EXPECT_FALSE(r.response);
  // The handshake fails before any HTTP request is sent, so the handler never runs.
  EXPECT_FALSE(reached);
  // stop() has to precede join(), or the listening thread would never return.
  server.stop();
  t.join();
}

}  // namespace
