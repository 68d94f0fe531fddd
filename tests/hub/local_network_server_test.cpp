// The phone's listener over real loopback TCP, with hubs played by the test.
#include "dizodi/hub/local_network_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/heap_usage.h"
#include "support/log_capture.h"
#include "support/manual_scheduler.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using dizodi::platform::TcpConnection;
using dizodi::platform::TcpReadResult;

struct Owner : KVXLocalNetworkServerDelegate {
  std::vector<std::pair<Bytes, std::int64_t>> received;
  void didReceiveData(const Bytes& data, std::int64_t id) override { received.emplace_back(data, id); }
};

class LocalNetworkServerTest : public ::testing::Test {
 protected:
  dizodi::test::ScopedManualQueue queue;
  dizodi::test::LogCapture log;
  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  std::shared_ptr<KVXLocalNetworkServer> server = makeServer();

  std::shared_ptr<KVXLocalNetworkServer> makeServer(std::uint16_t port = 0) {
    auto s = std::make_shared<KVXLocalNetworkServer>(port, "127.0.0.1");
    s->delegate = owner;
    return s;
  }

  // A hub: one outgoing connection to the listener.
  std::unique_ptr<TcpConnection> hub(KVXLocalNetworkServer& s) {
    auto newest = [&] { return s.connectionsByID().empty() ? -1 : s.connectionsByID().rbegin()->first; };
    const auto before = newest();
    std::optional<std::optional<std::string>> ready;
    auto c = dizodi::platform::tcpNetwork()->connect("127.0.0.1", *s.listeningPort(),
                                                     [&](std::optional<std::string> e) { ready = e; });
    EXPECT_TRUE(queue->runUntil([&] { return ready && newest() > before; }));
    return c;
  }

  // A hub at another loopback address (`source`, such as "127.0.0.2"), on a
  // plain socket: its id on the listener, and the socket (closed by the test).
  std::pair<std::int64_t, int> hubFrom(KVXLocalNetworkServer& s, const char* source) {
    auto newest = [&] { return s.connectionsByID().empty() ? -1 : s.connectionsByID().rbegin()->first; };
    const auto before = newest();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(*s.listeningPort());
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_TRUE(queue->runUntil([&] { return newest() > before; }));
    return {newest(), fd};
  }

  TcpReadResult readFrom(TcpConnection& c, std::size_t n,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::optional<TcpReadResult> r;
    c.readExactly(n, [&](TcpReadResult x) { r = std::move(x); });
    EXPECT_TRUE(queue->runUntil([&] { return r.has_value(); }, deadline));
    return r.value_or(TcpReadResult{});
  }
};

TEST_F(LocalNetworkServerTest, AnswersEveryAnnouncedLengthAndHandsBodiesToItsOwner) {
  ASSERT_TRUE(server->start());
  auto h = hub(*server);
  const std::int64_t id = server->connectionsByID().begin()->first;

  h->write({{0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}}, nullptr);
  EXPECT_EQ(readFrom(*h, 3).bytes, (Bytes{0x00, 0x01, 0x01}));
  ASSERT_TRUE(queue->runUntil([&] { return owner->received.size() == 1; }));
  EXPECT_EQ(owner->received[0], (std::pair<Bytes, std::int64_t>{{'h', 'e', 'l', 'l', 'o'}, id}));
  EXPECT_TRUE(log.contains("Read 5 bytes"));

  // A zero prefix is skipped without an answer; the next two bytes are a new prefix.
  h->write({{0x00, 0x00, 0x00, 0x02, 'h', 'i'}}, nullptr);
  EXPECT_EQ(readFrom(*h, 3).bytes, (Bytes{0x00, 0x01, 0x01}));
  ASSERT_TRUE(queue->runUntil([&] { return owner->received.size() == 2; }));
  EXPECT_EQ(owner->received[1].first, (Bytes{'h', 'i'}));
  EXPECT_TRUE(log.contains("Received size prefix of 0"));

  // The content never reaches the log.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("hello"), std::string::npos) << line;
  }
}

TEST_F(LocalNetworkServerTest, ForgetsAConnectionWhoseHubClosesItsSide) {
  ASSERT_TRUE(server->start());
  struct Case {
    const char* name;
    Bytes sent;
    Bytes answer;
  };
  const Case cases[] = {
      {"after a complete frame", {0x00, 0x01, 0x2a}, {0x00, 0x01, 0x01}},
      {"right after a prefix", {0x00, 0x04}, {0x00, 0x01, 0x01}},
      {"in the middle of a prefix", {0x00}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = hub(*server);
    h->write({c.sent}, nullptr);
    if (!c.answer.empty()) {
      EXPECT_EQ(readFrom(*h, 3).bytes, c.answer);
    }
    h->close();
    h.reset();
    EXPECT_TRUE(queue->runUntil([&] { return server->connectionsByID().empty(); }));
  }
}

TEST_F(LocalNetworkServerTest, NumbersConnectionsInOrderAndLimitsHowManyStayOpen) {
  ASSERT_TRUE(server->start());
  std::vector<std::unique_ptr<TcpConnection>> hubs;
  for (std::size_t i = 0; i < 16; ++i) {
    hubs.push_back(hub(*server));
    queue->advance(std::chrono::seconds(1));  // the first is idle the longest
  }
  ASSERT_EQ(server->connectionsByID().size(), 16u);
  auto first = server->connectionsByID().begin()->first;
  EXPECT_EQ(server->connectionsByID().rbegin()->first, first + 15);
  // The first one speaks, so the second is now idle the longest.
  hubs[0]->write({{0x00, 0x01, 0x07}}, nullptr);
  EXPECT_EQ(readFrom(*hubs[0], 3).bytes, (Bytes{0x00, 0x01, 0x01}));

  // A seventeenth connection is taken in; the one idle the longest makes room.
  auto extra = hub(*server);
  EXPECT_EQ(server->connectionsByID().size(), 16u);
  EXPECT_FALSE(server->connectionsByID().contains(first + 1));
  EXPECT_TRUE(server->connectionsByID().contains(first));
  EXPECT_TRUE(server->connectionsByID().contains(first + 16));
  auto r = readFrom(*hubs[1], 2);
  EXPECT_TRUE(r.endOfStream || r.error);
  EXPECT_TRUE(log.contains("closing one that never sent a frame (connection " + std::to_string(first + 1)));

  hubs.clear();
  extra.reset();
  ASSERT_TRUE(queue->runUntil([&] { return server->connectionsByID().empty(); }));
  auto next = hub(*server);
  EXPECT_EQ(server->connectionsByID().begin()->first, first + 17);
}

// Connections that come and go do not push out hubs that have spoken: one
// that never delivered a frame goes first, and a peer address holding its
// share makes room only from its own connections.
TEST_F(LocalNetworkServerTest, ChurnDoesNotEvictHubsThatSpoke) {
  ASSERT_TRUE(server->start());
  // Real hubs at addresses of their own; each sends a frame, then is quiet.
  std::vector<std::pair<std::int64_t, int>> hubs;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    hubs.push_back(hubFrom(*server, source));
    const std::uint8_t frame[] = {0x00, 0x01, 0x2a};
    ASSERT_EQ(::write(hubs.back().second, frame, sizeof frame), 3);
  }
  ASSERT_TRUE(queue->runUntil([&] { return owner->received.size() == 3; }));
  queue->advance(std::chrono::seconds(1));

  // Silent newcomers fill the listener; the next ones close silent ones.
  std::vector<std::unique_ptr<TcpConnection>> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(hub(*server));
  EXPECT_EQ(server->connectionsByID().size(), KVXLocalNetworkServer::kMaxConnections);
  for (const auto& h : hubs) EXPECT_TRUE(server->connectionsByID().contains(h.first));

  // A churning peer whose connections each send one frame: it holds more
  // than its share, so it makes room from its own, never from the hubs idle
  // longer than it.
  for (int i = 0; i < 24; ++i) {
    auto c = hub(*server);
    c->write({{0x00, 0x01, 0x00}}, nullptr);
    EXPECT_EQ(readFrom(*c, 3).bytes, (Bytes{0x00, 0x01, 0x01}));
    queue->advance(std::chrono::seconds(1));
    silent.push_back(std::move(c));
  }
  EXPECT_EQ(server->connectionsByID().size(), KVXLocalNetworkServer::kMaxConnections);
  for (const auto& h : hubs) EXPECT_TRUE(server->connectionsByID().contains(h.first));
  for (const auto& h : hubs) ::close(h.second);
}

// Sixteen sockets that only ever send zero prefixes hold no slot against a
// real hub, and are closed once a minute has passed without a frame.
TEST_F(LocalNetworkServerTest, NearSilentSocketsDoNotLockOutARealPeer) {
  ASSERT_TRUE(server->start());
  std::vector<std::unique_ptr<TcpConnection>> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(hub(*server));
  auto whisper = [&] {
    for (auto& s : silent) s->write({{0x00, 0x00}}, nullptr);
    // A frame after the zero prefixes shows they have all been read.
    for (auto& s : silent) s->write({{0x00, 0x01, 0x00}}, nullptr);
    for (auto& s : silent) EXPECT_EQ(readFrom(*s, 3).bytes, (Bytes{0x00, 0x01, 0x01}));
  };
  whisper();

  auto real = hub(*server);
  real->write({{0x00, 0x02, 'o', 'k'}}, nullptr);
  EXPECT_EQ(readFrom(*real, 3).bytes, (Bytes{0x00, 0x01, 0x01}));
  ASSERT_TRUE(queue->runUntil([&] {
    return !owner->received.empty() && owner->received.back().first == Bytes{'o', 'k'};
  }));
  EXPECT_EQ(server->connectionsByID().size(), 16u);

  // Zero prefixes alone are no activity: 60 s after their last frame the
  // whisperers are closed, however many zero prefixes they send meanwhile.
  std::vector<std::unique_ptr<TcpConnection>> left;
  for (auto& s : silent) {
    if (s) left.push_back(std::move(s));
  }
  for (int i = 0; i < 5; ++i) {
    queue->advance(std::chrono::seconds(11));
    for (auto& s : left) s->write({{0x00, 0x00, 0x00, 0x00}}, nullptr);
  }
  queue->advance(std::chrono::seconds(4));  // 59 s
  EXPECT_EQ(server->connectionsByID().size(), 16u);
  queue->advance(std::chrono::seconds(1));  // 60 s
  ASSERT_TRUE(queue->runUntil([&] { return server->connectionsByID().empty(); }));
}

// A flood of zero prefixes costs nothing that stays: no timer or log line
// per prefix, one line a minute with the count.
TEST_F(LocalNetworkServerTest, ZeroPrefixFloodLeavesMemoryFlat) {
  constexpr std::size_t kPrefixes = 1'000'000;
  ASSERT_TRUE(server->start());
  auto h = hub(*server);
  h->write({{0x00, 0x01, 0x07}}, nullptr);  // warm up
  EXPECT_EQ(readFrom(*h, 3).bytes, (Bytes{0x00, 0x01, 0x01}));
  const std::size_t baseline = dizodi::test::heapInUse();
  Bytes zeros(2 * kPrefixes, 0x00);
  const std::size_t before = dizodi::test::heapInUse();  // the bytes to send included

  h->write({std::move(zeros), {0x00, 0x01, 0x07}}, nullptr);
  EXPECT_EQ(readFrom(*h, 3, std::chrono::seconds(100)).bytes, (Bytes{0x00, 0x01, 0x01}));
  const std::size_t after = dizodi::test::heapInUse();
  std::printf("heap in use before: %zu bytes; after %zu zero prefixes: %zu bytes (%+lld)\n", baseline, kPrefixes, after,
              static_cast<long long>(after) - static_cast<long long>(baseline));
  EXPECT_LT(after, before + 1024 * 1024);
  EXPECT_EQ(queue->pendingTimers(), 1u);  // the connection's idle timer alone

  // Lines and the zero prefixes they report ("Received size prefix of 0"
  // stands for one, "..., N times since the last report" for N).
  auto reported = [&] {
    std::pair<std::size_t, std::uint64_t> out{0, 0};
    for (const auto& line : log.lines()) {
      auto at = line.find("Received size prefix of 0");
      if (at == std::string::npos) continue;
      ++out.first;
      auto rest = line.substr(at + 25);
      out.second += rest.rfind(", ", 0) == 0 ? std::stoull(rest.substr(2)) : 1;
    }
    return out;
  };
  EXPECT_EQ(reported().first, 1u);
  // The next line comes a minute after the first and carries the count of the rest.
  queue->advance(std::chrono::seconds(59));
  h->write({{0x00, 0x00, 0x00, 0x01, 0x07}}, nullptr);
  EXPECT_EQ(readFrom(*h, 3).bytes, (Bytes{0x00, 0x01, 0x01}));
  EXPECT_EQ(reported().first, 1u);
  queue->advance(std::chrono::seconds(1));
  h->write({{0x00, 0x00, 0x00, 0x01, 0x07}}, nullptr);
  EXPECT_EQ(readFrom(*h, 3).bytes, (Bytes{0x00, 0x01, 0x01}));
  EXPECT_EQ(reported(), (std::pair<std::size_t, std::uint64_t>{2, kPrefixes + 2}));
}

// A peer that never reads: a plain socket with the smallest receive buffer,
// whose frames a thread of its own sends until the listener stops taking them.
class DeafPeer {
 public:
  DeafPeer(std::uint16_t port, Bytes frames) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    sender_ = std::thread([this, frames = std::move(frames)] {
      std::size_t at = 0;
      while (at < frames.size()) {
        const auto n = ::send(fd_, frames.data() + at, frames.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
      }
    });
  }
  ~DeafPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a send still blocked
    sender_.join();
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Reads `n` bytes (blocking).
  Bytes read(std::size_t n) {
    Bytes out(n);
    std::size_t at = 0;
    while (at < n) {
      const auto got = ::recv(fd_, out.data() + at, n - at, 0);
      if (got <= 0) break;
      at += static_cast<std::size_t>(got);
    }
    out.resize(at);
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::thread sender_;
};

// A hub that sends frames and never reads its answers holds a few KiB of
// them at most: the listener stops reading that hub until its answers drain,
// says so once, and serves other hubs meanwhile.
TEST_F(LocalNetworkServerTest, PeerThatNeverReadsLeavesMemoryFlat) {
  constexpr std::size_t kFrames = 2'000'000;  // more answers than the kernel's socket buffers hold
  struct Counter : KVXLocalNetworkServerDelegate {
    std::size_t bodies = 0;
    std::optional<std::pair<Bytes, std::int64_t>> last;
    void didReceiveData(const Bytes& data, std::int64_t id) override {
      ++bodies;
      if (data.size() > 1) last.emplace(data, id);
    }
  };
  auto counter = std::make_shared<Counter>();
  server->delegate = counter;
  ASSERT_TRUE(server->start());
  Bytes frames(3 * kFrames, 0x00);  // 00 01 00 ...
  for (std::size_t i = 1; i < frames.size(); i += 3) frames[i] = 0x01;
  // Lines are counted, and those about the flood kept: a line per frame would
  // weigh more than the listener.
  struct Lines {
    std::mutex mutex;
    std::size_t count = 0;
    std::size_t flood = 0;
  };
  auto lines = std::make_shared<Lines>();
  dizodi::setLogHandler([lines](std::string_view line) {
    std::lock_guard lock(lines->mutex);
    ++lines->count;
    if (line.find("does not read its answers") != std::string_view::npos) ++lines->flood;
  });
  const std::size_t baseline = dizodi::test::heapInUse();  // the bytes to send included

  DeafPeer flood(*server->listeningPort(), std::move(frames));
  ASSERT_TRUE(flood.connected());
  ASSERT_TRUE(queue->runUntil([&] { return !server->connectionsByID().empty(); }));
  const auto floodConnection = server->connectionsByID().begin()->second;
  ASSERT_TRUE(queue->runUntil([&] { return counter->bodies == kFrames || floodConnection->readingPaused(); },
                              std::chrono::seconds(100)));

  auto real = hub(*server);
  const std::int64_t realId = server->connectionsByID().rbegin()->first;
  real->write({{0x00, 0x02, 'o', 'k'}}, nullptr);
  EXPECT_EQ(readFrom(*real, 3).bytes, (Bytes{0x00, 0x01, 0x01}));
  ASSERT_TRUE(queue->runUntil([&] { return counter->last.has_value(); }));
  EXPECT_EQ(*counter->last, (std::pair<Bytes, std::int64_t>{{'o', 'k'}, realId}));

  EXPECT_EQ(lines->flood, 1u);
  const std::size_t after = dizodi::test::heapInUse();
  std::printf("heap in use before: %zu bytes; after %zu frames were sent and %zu taken: %zu bytes (%+lld)\n", baseline,
              kFrames, counter->bodies - 1, after, static_cast<long long>(after) - static_cast<long long>(baseline));
  EXPECT_LT(after, baseline + 1024 * 1024);
  EXPECT_LT(counter->bodies, kFrames) << "the listener stopped reading the peer";

  // Once the peer reads, the listener answers and takes its frames again:
  // the answers to every frame taken so far, and to some more.
  const std::size_t taken = counter->bodies;
  const std::size_t kRead = 3 * (taken + 10'000);
  Bytes answers(kRead, 0x01);  // 00 01 01 ...
  for (std::size_t i = 0; i < answers.size(); i += 3) answers[i] = 0x00;
  std::optional<Bytes> read;
  std::atomic<bool> readDone{false};
  std::thread reader([&] {
    read = flood.read(kRead);
    readDone = true;
  });
  const bool done = queue->runUntil([&] { return readDone.load(); }, std::chrono::seconds(100));
  if (!done) ::shutdown(flood.fd(), SHUT_RDWR);  // the reader gives up
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(read, answers);
  EXPECT_GT(counter->bodies, taken);
  std::lock_guard lock(lines->mutex);
  EXPECT_EQ(lines->flood, 1u) << "a flood is reported once";
}

TEST_F(LocalNetworkServerTest, ClosesAnIdleConnection) {
  ASSERT_TRUE(server->start());
  auto h = hub(*server);
  queue->advance(std::chrono::seconds(59));
  h->write({{0x00, 0x01, 0x07}}, nullptr);  // activity restarts the idle time
  EXPECT_EQ(readFrom(*h, 3).bytes, (Bytes{0x00, 0x01, 0x01}));
  queue->advance(std::chrono::seconds(59));
  EXPECT_EQ(server->connectionsByID().size(), 1u);
  EXPECT_EQ(queue->pendingTimers(), 1u);  // one idle timer, re-armed, never one per frame
  queue->advance(std::chrono::seconds(1));
  EXPECT_TRUE(server->connectionsByID().empty());
  auto r = readFrom(*h, 1);
  EXPECT_TRUE(r.endOfStream || r.error);
}

TEST_F(LocalNetworkServerTest, ListensAgainOnTheNextStartAfterThePortWasTaken) {
  ASSERT_TRUE(server->start());
  const auto port = *server->listeningPort();
  auto second = makeServer(port);
  EXPECT_FALSE(second->start());
  EXPECT_TRUE(log.contains("server could not listen on port " + std::to_string(port)));
  EXPECT_FALSE(second->listeningPort());
  server.reset();
  EXPECT_TRUE(second->start());
  EXPECT_EQ(second->listeningPort(), port);
  EXPECT_TRUE(second->start());  // running: nothing to do
}

// A network whose listener the test can make fail (a real one cannot be).
class FailingNetwork : public dizodi::platform::TcpNetwork {
 public:
  dizodi::platform::TcpListenerEvents events;
  int listens = 0;
  struct Listener : dizodi::platform::TcpListener {
    std::uint16_t port() const override { return 9490; }
  };
  dizodi::detail::Result<std::unique_ptr<dizodi::platform::TcpListener>> listen(
      std::uint16_t, dizodi::platform::TcpListenerEvents ev, const std::optional<std::string>&) override {
    ++listens;
    events = std::move(ev);
    return std::unique_ptr<dizodi::platform::TcpListener>(std::make_unique<Listener>());
  }
  std::unique_ptr<TcpConnection> connect(const std::string&, std::uint16_t, ConnectHandler) override { return nullptr; }
  struct Connection : TcpConnection {
    bool* closed;
    explicit Connection(bool* c) : closed(c) {}
    void readExactly(std::size_t, ReadHandler) override {}
    void readSome(std::size_t, ReadHandler) override {}
    void write(std::vector<Bytes>, WriteHandler) override {}
    void close() override { *closed = true; }
    std::string peer() const override { return "hub"; }
  };
};

TEST_F(LocalNetworkServerTest, RecreatesAFailedListenerOnTheNextStart) {
  auto real = dizodi::platform::tcpNetwork();
  auto fake = std::make_shared<FailingNetwork>();
  dizodi::platform::setTcpNetwork(fake);
  auto s = makeServer(9490);
  ASSERT_TRUE(s->start());
  EXPECT_TRUE(s->start());
  EXPECT_EQ(fake->listens, 1);
  bool closed = false;
  fake->events.onAccept(std::make_unique<FailingNetwork::Connection>(&closed));
  EXPECT_EQ(s->connectionsByID().size(), 1u);
  fake->events.onFailed("network down");
  EXPECT_TRUE(s->connectionsByID().empty());
  EXPECT_TRUE(closed);
  EXPECT_TRUE(log.contains("server did fail, error: network down"));
  EXPECT_FALSE(s->listeningPort());
  EXPECT_TRUE(s->start());
  EXPECT_EQ(fake->listens, 2);
  dizodi::platform::setTcpNetwork(real);
}

}  // namespace
