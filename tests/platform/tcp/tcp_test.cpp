// The Asio TCP network over loopback, and the Avahi browser without a daemon.
#include "dizodi/platform/tcp/tcp.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "dizodi/platform/dnssd/dnssd_browser.h"
#include "dizodi/platform/tcp/internal/network_thread.h"

#include "support/log_capture.h"
#include "support/manual_scheduler.h"

namespace dizodi::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

class TcpTest : public ::testing::Test {
 protected:
  test::ScopedManualQueue queue;
  std::shared_ptr<TcpNetwork> net = makeAsioTcpNetwork();
  std::vector<std::unique_ptr<TcpConnection>> accepted;
  std::optional<std::string> listenerFailure;

  std::unique_ptr<TcpListener> listen() {
    TcpListenerEvents ev;
    ev.onAccept = [this](std::unique_ptr<TcpConnection> c) { accepted.push_back(std::move(c)); };
    ev.onFailed = [this](std::string e) { listenerFailure = e; };
    auto l = net->listen(0, std::move(ev), std::string("127.0.0.1"));
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().description());
    return l.ok() ? std::move(l).value() : nullptr;
  }

  std::unique_ptr<TcpConnection> connectTo(std::uint16_t port) {
    std::optional<std::optional<std::string>> ready;
    auto c = net->connect("127.0.0.1", port, [&](std::optional<std::string> e) { ready = e; });
    EXPECT_TRUE(queue->runUntil([&] { return ready.has_value() && !accepted.empty(); }));
    EXPECT_FALSE(ready.value_or("no answer")) << *ready.value_or("no answer");
    return c;
  }
};

TEST_F(TcpTest, ExchangesFramedBytesBothWays) {
  auto listener = listen();
  ASSERT_NE(listener->port(), 0);
  auto client = connectTo(listener->port());
  ASSERT_EQ(accepted.size(), 1u);
  auto& server = accepted[0];
  EXPECT_NE(server->peer().find("127.0.0.1:"), std::string::npos);

  std::optional<std::string> writeError = "pending";
  client->write({{0x00, 0x05}, {'h', 'e', 'l', 'l', 'o'}}, [&](std::optional<std::string> e) { writeError = e; });
  std::optional<TcpReadResult> prefix, body;
  server->readExactly(2, [&](TcpReadResult r) {
    prefix = r;
    server->readExactly(5, [&](TcpReadResult r2) { body = r2; });
  });
  ASSERT_TRUE(queue->runUntil([&] { return body.has_value(); }));
  EXPECT_FALSE(writeError);
  EXPECT_EQ(prefix->bytes, (Bytes{0x00, 0x05}));
  EXPECT_EQ(body->bytes, (Bytes{'h', 'e', 'l', 'l', 'o'}));

  std::optional<TcpReadResult> some;
  server->write({{0x00, 0x01, 0x01}}, nullptr);
  client->readSome(64, [&](TcpReadResult r) { some = r; });
  ASSERT_TRUE(queue->runUntil([&] { return some && some->bytes.size() >= 3; }));
  EXPECT_EQ(some->bytes, (Bytes{0x00, 0x01, 0x01}));
}

TEST_F(TcpTest, ReportsTheEndOfTheStreamWithThePartialBytes) {
  auto listener = listen();
  auto client = connectTo(listener->port());
  client->write({{0x00}}, nullptr);
  client->close();
  std::optional<TcpReadResult> r;
  accepted[0]->readExactly(2, [&](TcpReadResult x) { r = x; });
  ASSERT_TRUE(queue->runUntil([&] { return r.has_value(); }));
  EXPECT_TRUE(r->endOfStream);
  EXPECT_FALSE(r->error);
  EXPECT_EQ(r->bytes, (Bytes{0x00}));
}

TEST_F(TcpTest, RefusesATakenPortAndReportsARefusedConnection) {
  auto listener = listen();
  auto second = net->listen(listener->port(), {}, std::string("127.0.0.1"));
  ASSERT_FALSE(second.ok());
  EXPECT_FALSE(second.error().description().empty());

  std::uint16_t closedPort = listener->port();
  listener.reset();
  std::optional<std::optional<std::string>> ready;
  auto c = net->connect("127.0.0.1", closedPort, [&](std::optional<std::string> e) { ready = e; });
  ASSERT_TRUE(queue->runUntil([&] { return ready.has_value(); }));
  EXPECT_TRUE(ready->has_value());
}

TEST_F(TcpTest, DropsHandlersOnceTheObjectIsGone) {
  auto listener = listen();
  auto client = connectTo(listener->port());
  bool called = false;
  accepted[0]->readExactly(2, [&](TcpReadResult) { called = true; });
  accepted.clear();
  client->write({{0x01, 0x02}}, nullptr);
  // The client sees the server side closed: the queue has run the network since.
  std::optional<TcpReadResult> end;
  client->readSome(64, [&](TcpReadResult r) { end = r; });
  ASSERT_TRUE(queue->runUntil([&] { return end.has_value(); }));
  EXPECT_TRUE(end->endOfStream || end->error);
  EXPECT_FALSE(called);
}

// The process runs out of file descriptors while a peer connects: the
// listener waits (100 ms, then 200 ms...) and accepts the peer once it can.
TEST_F(TcpTest, ListenerOutlivesRunningOutOfFileDescriptors) {
  test::LogCapture log;
  detail::simulateAcceptErrors(std::error_code(EMFILE, std::system_category()), 2);
  auto listener = listen();
  auto client = net->connect("127.0.0.1", listener->port(), nullptr);
  EXPECT_TRUE(queue->runUntil([&] { return !accepted.empty() || listenerFailure; }));
  EXPECT_EQ(accepted.size(), 1u);
  EXPECT_FALSE(listenerFailure) << *listenerFailure;
  EXPECT_TRUE(log.contains("could not accept a connection (Too many open files); trying again in 100 ms"));
  EXPECT_TRUE(log.contains("trying again in 200 ms"));

  // Any other error ends the listener.
  detail::simulateAcceptErrors(std::error_code(EBADF, std::system_category()), 1);
  auto second = net->connect("127.0.0.1", listener->port(), nullptr);  // wakes an accept already waiting
  EXPECT_TRUE(queue->runUntil([&] { return listenerFailure.has_value(); }));
}

TEST(AvahiBrowserTest, FailsCleanlyWithoutADaemon) {
  test::ScopedManualQueue queue;
  test::LogCapture log;
  auto browser = makeAvahiDnssdBrowser();
  auto browse = browser->browse("_dizodi-test._tcp", "local.", [](std::vector<DnssdService>) {});
  if (browse) GTEST_SKIP() << "an avahi daemon is running here";
  EXPECT_TRUE(log.contains("service discovery is not available"));
}

}  // namespace
}  // namespace dizodi::platform
