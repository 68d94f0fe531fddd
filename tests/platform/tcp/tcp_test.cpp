// The Asio TCP network over loopback.
#include "dizodi/platform/tcp/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "dizodi/platform/tcp/internal/network_thread.h"

#include "support/log_capture.h"
#include "support/loopback_socket.h"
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

// A network that offers only connections and listeners: its exchanges are
// the ones every network inherits, made of connect, write and reads.
class ComposedOnly final : public TcpNetwork {
 public:
  explicit ComposedOnly(std::shared_ptr<TcpNetwork> inner) : inner_(std::move(inner)) {}
  dizodi::detail::Result<std::unique_ptr<TcpListener>> listen(std::uint16_t port, TcpListenerEvents events,
                                                              const std::optional<std::string>& address) override {
    return inner_->listen(port, std::move(events), address);
  }
  std::unique_ptr<TcpConnection> connect(const std::string& host, std::uint16_t port, ConnectHandler onReady) override {
    return inner_->connect(host, port, std::move(onReady));
  }

 private:
  std::shared_ptr<TcpNetwork> inner_;
};

// One request and its reply on a fresh connection, on the network's own
// thread and as every network composes it: the outcome is the same.
TEST_F(TcpTest, ExchangesOneRequestForItsReply) {
  struct Case {
    const char* name;
    const char* host;
    std::vector<Bytes> answer;  // written in this order
    bool closeAfter;
    Bytes reply;
    bool endOfStream;
  };
  const Case cases[] = {
      {"two bytes", "127.0.0.1", {{0x00, 0x01}}, false, {0x00, 0x01}, false},
      {"two bytes in two writes", "127.0.0.1", {{0x00}, {0x01}}, false, {0x00, 0x01}, false},
      {"one byte, then the end", "127.0.0.1", {{0x01}}, true, {0x01}, true},
      {"the end at once", "127.0.0.1", {}, true, {}, true},
      {"a host name", "localhost", {{0x00, 0x01}}, false, {0x00, 0x01}, false},
  };
  const std::shared_ptr<TcpNetwork> networks[] = {net, std::make_shared<ComposedOnly>(net)};
  for (const auto& network : networks) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      accepted.clear();
      auto listener = listen();
      std::optional<TcpExchangeResult> result;
      auto exchange = network->exchange(c.host, listener->port(), Bytes{0x0a, 0x0b, 0x0c}, 2, 64,
                                        [&](TcpExchangeResult r) { result = std::move(r); });
      ASSERT_TRUE(queue->runUntil([&] { return !accepted.empty(); }));
      std::optional<TcpReadResult> request;
      accepted[0]->readExactly(3, [&](TcpReadResult r) { request = std::move(r); });
      ASSERT_TRUE(queue->runUntil([&] { return request.has_value(); }));
      EXPECT_EQ(request->bytes, (Bytes{0x0a, 0x0b, 0x0c}));
      for (const auto& piece : c.answer) {
        bool written = false;
        accepted[0]->write({piece}, [&](std::optional<std::string>) { written = true; });
        ASSERT_TRUE(queue->runUntil([&] { return written; }));
      }
      if (c.closeAfter) accepted[0]->close();
      ASSERT_TRUE(queue->runUntil([&] { return result.has_value(); }));
      EXPECT_TRUE(result->connected);
      EXPECT_FALSE(result->writeError);
      EXPECT_FALSE(result->reply.error);
      EXPECT_EQ(result->reply.bytes, c.reply);
      EXPECT_EQ(result->reply.endOfStream, c.endOfStream);
    }

    // Nobody listens: reported as a connection that did not open.
    auto listener = listen();
    const std::uint16_t closed = listener->port();
    listener.reset();
    std::optional<TcpExchangeResult> refused;
    auto exchange =
        network->exchange("127.0.0.1", closed, Bytes{0x01}, 2, 64, [&](TcpExchangeResult r) { refused = r; });
    ASSERT_TRUE(queue->runUntil([&] { return refused.has_value(); }));
    EXPECT_FALSE(refused->connected);

    // Dropped before its outcome: the peer sees the connection end, and the
    // handler never runs.
    accepted.clear();
    listener = listen();
    bool called = false;
    exchange =
        network->exchange("127.0.0.1", listener->port(), Bytes{0x01}, 2, 64, [&](TcpExchangeResult) { called = true; });
    ASSERT_TRUE(queue->runUntil([&] { return !accepted.empty(); }));
    std::optional<TcpReadResult> end;
    accepted[0]->readExactly(2, [&](TcpReadResult r) { end = r; });
    exchange.reset();
    ASSERT_TRUE(queue->runUntil([&] { return end.has_value(); }));
    EXPECT_TRUE(end->endOfStream || end->error);
    EXPECT_FALSE(called);
  }
}

// One host may take any address of its IPv6 prefix; IPv4 addresses, mapped
// into IPv6 or not, are each a peer of their own.
TEST(AddressShareKeyTest, KeysAnIPv6AddressByItsPrefixAndAnIPv4OneWhole) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::5", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64%eth0"},
      {"::1", "::/64"},
      {"::ffff:127.0.0.5", "127.0.0.5"},
      {"127.0.0.5", "127.0.0.5"},
      {"unknown", "unknown"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(addressShareKey(address), key) << address;
}

// The peer addresses (without their ports) of what the listener accepted,
// once it has accepted `count` connections.
std::vector<std::string> peersOnceAccepted(test::ManualScheduler& queue,
                                           const std::vector<std::unique_ptr<TcpConnection>>& accepted,
                                           std::size_t count) {
  EXPECT_TRUE(queue.runUntil([&] { return accepted.size() == count; }));
  std::vector<std::string> peers;
  for (const auto& c : accepted) peers.push_back(c->peer().substr(0, c->peer().rfind(':')));
  return peers;
}

// A dual-stack listener sees IPv4 peers as addresses mapped into IPv6, all
// with the same first 64 bits: each still takes a share of its own.
TEST_F(TcpTest, AcceptSharesKeepMappedIPv4AddressesApart) {
  TcpListenerEvents ev;
  ev.onAccept = [this](std::unique_ptr<TcpConnection> c) { accepted.push_back(std::move(c)); };
  ev.limits.addressPerSecond = 1;  // and the queue's clock stands: one accept each
  auto l = net->listen(0, std::move(ev), std::string("::ffff:127.0.0.1"));
  ASSERT_TRUE(l.ok()) << l.error().description();
  const auto port = l.value()->port();
  // A second from one address is past its share; the one after it shows it was decided.
  std::vector<int> fds;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.4"}) {
    fds.push_back(test::connectFrom(source, port));
    ASSERT_GE(fds.back(), 0) << source;
  }
  EXPECT_EQ(peersOnceAccepted(*queue, accepted, 3),
            (std::vector<std::string>{"::ffff:127.0.0.2", "::ffff:127.0.0.3", "::ffff:127.0.0.4"}));
  for (const int fd : fds) ::close(fd);
}

// A connection to `port` on `to` from `source`, both IPv6 addresses, or -1.
int connectFromV6(const char* source, const char* to, std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  sockaddr_in6 there{};
  there.sin6_family = AF_INET6;
  there.sin6_port = htons(port);
  if (::inet_pton(AF_INET6, source, &from.sin6_addr) != 1 || ::inet_pton(AF_INET6, to, &there.sin6_addr) != 1 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&there), sizeof there) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

constexpr const char* kInNamespace = "DIZODI_TEST_IN_NETWORK_NAMESPACE";

// Through the listener itself: IPv6 peers take the accept rate's share by
// their /64, so a host that takes a new address of its prefix for each
// connection is still one peer, while an address of another /64 is another.
// Loopback offers ::1 alone, so this runs the test below again in a child
// process with a network namespace of its own (the real network untouched)
// whose loopback holds addresses of three prefixes.
TEST(AcceptShareThroughTheListenerTest, AnIPv6PeerTakesItsShareByItsPrefix) {
  if (std::getenv(kInNamespace)) GTEST_SKIP() << "inside the namespace already";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: those of the test program, or 99 when there is no namespace here.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(99);
    const char* setup =
        "ip link set lo up && for a in 1:2::1 1:2::5 1:2::6 1:3::5 1:4::5; do "
        "ip -6 addr add 2001:db8:$a/128 dev lo nodad || exit 1; done";
    if (std::system(setup) != 0) ::_exit(99);
    ::setenv(kInNamespace, "1", 1);
    ::execl("/proc/self/exe", "tcp", "--gtest_filter=AcceptShareInANamespaceTest.*", static_cast<char*>(nullptr));
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
  if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "no network namespace of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the test in the namespace failed (see its lines)";
}

TEST(AcceptShareInANamespaceTest, PeersOfOnePrefixShareOneBucket) {
  if (!std::getenv(kInNamespace)) GTEST_SKIP() << "run inside the namespace the test above makes";
  test::ScopedManualQueue queue;
  auto net = makeAsioTcpNetwork();
  std::vector<std::unique_ptr<TcpConnection>> accepted;
  TcpListenerEvents ev;
  ev.onAccept = [&](std::unique_ptr<TcpConnection> c) { accepted.push_back(std::move(c)); };
  ev.limits.addressPerSecond = 1;  // and the queue's clock stands: one accept a share
  auto l = net->listen(0, std::move(ev), std::string("2001:db8:1:2::1"));
  ASSERT_TRUE(l.ok()) << l.error().description();
  const auto port = l.value()->port();
  // The second address of the first prefix is past its share; the one after
  // it shows that it was decided.
  std::vector<int> fds;
  for (const char* source : {"2001:db8:1:2::5", "2001:db8:1:2::6", "2001:db8:1:3::5", "2001:db8:1:4::5"}) {
    fds.push_back(connectFromV6(source, "2001:db8:1:2::1", port));
    ASSERT_GE(fds.back(), 0) << source;
  }
  EXPECT_EQ(peersOnceAccepted(*queue, accepted, 3),
            (std::vector<std::string>{"2001:db8:1:2::5", "2001:db8:1:3::5", "2001:db8:1:4::5"}));
  for (const int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace dizodi::platform
