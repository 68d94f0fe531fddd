// The phone's listener over real loopback TCP, with hubs played by the test.
#include "dizodi/hub/local_network_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/heap_usage.h"
#include "support/log_capture.h"
#include "support/loopback_socket.h"
#include "support/manual_scheduler.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using dizodi::platform::TcpConnection;
using dizodi::platform::TcpReadResult;
using dizodi::test::connectFrom;
using dizodi::test::startConnect;

std::size_t openDescriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Connections waiting in the kernel's backlog of the loopback listener on `port`.
std::size_t backlogOf(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    unsigned address = 0, localPort = 0, state = 0, limit = 0, waiting = 0;
    if (std::sscanf(line.c_str(), " %*d: %8X:%4X %*8X:%*4X %2X %8X:%8X", &address, &localPort, &state, &limit,
                    &waiting) == 5 &&
        localPort == port && state == 0x0A) {
      return waiting;
    }
  }
  return 0;
}

// Polls `done` in real time (the library queue is not pumped).
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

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
    const int fd = connectFrom(source, *s.listeningPort());
    EXPECT_GE(fd, 0);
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

  // A seventeenth connection is taken in; the newest that never spoke makes room.
  auto extra = hub(*server);
  EXPECT_EQ(server->connectionsByID().size(), 16u);
  EXPECT_FALSE(server->connectionsByID().contains(first + 15));
  EXPECT_TRUE(server->connectionsByID().contains(first));
  EXPECT_TRUE(server->connectionsByID().contains(first + 1));
  EXPECT_TRUE(server->connectionsByID().contains(first + 16));
  auto r = readFrom(*hubs[15], 2);
  EXPECT_TRUE(r.endOfStream || r.error);
  EXPECT_TRUE(log.contains("closing one that never sent a frame (connection " + std::to_string(first + 15)));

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
  for (int i = 0; i < 20; ++i) {
    silent.push_back(hub(*server));
    queue->advance(KVXLocalNetworkServer::kEvictionGrace);
  }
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

// A peer that never reads until the test reads for it: a plain socket whose
// thread sends `frames` over and over until the socket is shut. Its receive
// buffer stays the kernel's own: one shrunk to the least can leave the
// window it offers shut for good once it reads again.
class DeafPeer {
 public:
  DeafPeer(std::uint16_t port, Bytes frames) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    sender_ = std::thread([this, frames = std::move(frames)] {
      for (std::size_t at = 0;; at %= frames.size()) {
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
  // Reads `n` bytes (blocking), counting them in `count` as they come.
  Bytes read(std::size_t n, std::atomic<std::size_t>& count) {
    Bytes out(n);
    std::size_t at = 0;
    while (at < n) {
      const auto got = ::recv(fd_, out.data() + at, n - at, 0);
      if (got <= 0) break;
      at += static_cast<std::size_t>(got);
      count = at;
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
// says so once, and serves other hubs meanwhile. Decided by what is counted:
// the listener stops reading before the heap grows by a MiB, and once the peer
// reads, it reads on until the peer has every answer, or it stalls (stopped,
// with nothing left to send).
TEST_F(LocalNetworkServerTest, PeerThatNeverReadsLeavesMemoryFlat) {
  constexpr std::size_t kGrowth = 1024 * 1024;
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
  Bytes frames(3 * 4096, 0x00);  // 00 01 00 ...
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
  // However long a loaded machine takes to fill the kernel's buffers.
  constexpr auto kNoLimit = std::chrono::hours(1);
  queue->runUntil([&] { return floodConnection->readingPaused() || dizodi::test::heapInUse() > baseline + kGrowth; },
                  kNoLimit);
  ASSERT_TRUE(floodConnection->readingPaused()) << "the heap grew by a MiB first";

  auto real = hub(*server);
  const std::int64_t realId = server->connectionsByID().rbegin()->first;
  real->write({{0x00, 0x02, 'o', 'k'}}, nullptr);
  EXPECT_EQ(readFrom(*real, 3).bytes, (Bytes{0x00, 0x01, 0x01}));
  ASSERT_TRUE(queue->runUntil([&] { return counter->last.has_value(); }));
  EXPECT_EQ(*counter->last, (std::pair<Bytes, std::int64_t>{{'o', 'k'}, realId}));

  EXPECT_EQ(lines->flood, 1u);
  const std::size_t after = dizodi::test::heapInUse();
  std::printf("heap in use before: %zu bytes; after %zu frames were taken: %zu bytes (%+lld)\n", baseline,
              counter->bodies - 1, after, static_cast<long long>(after) - static_cast<long long>(baseline));
  EXPECT_LT(after, baseline + kGrowth);

  // Once the peer reads, the listener answers and takes its frames again:
  // the answers to every frame taken so far, and to some more.
  const std::size_t taken = counter->bodies;
  const std::size_t kRead = 3 * (taken + 10'000);
  Bytes answers(kRead, 0x01);  // 00 01 01 ...
  for (std::size_t i = 0; i < answers.size(); i += 3) answers[i] = 0x00;
  std::optional<Bytes> read;
  std::atomic<std::size_t> readBytes{0};
  std::atomic<bool> readDone{false};
  std::thread reader([&] {
    read = flood.read(kRead, readBytes);
    readDone = true;
    queue->post([] {});  // the wait below looks again only when a task comes
  });
  // Stalled: reading stopped with no answer left to send, which only the
  // listener can change.
  auto stalled = [&] { return floodConnection->readingPaused() && !floodConnection->answersPending(); };
  queue->runUntil([&] { return readDone.load() || stalled(); }, kNoLimit);
  const bool done = readDone.load();
  if (!done) ::shutdown(flood.fd(), SHUT_RDWR);  // the reader gives up
  reader.join();
  EXPECT_TRUE(done) << "stalled after " << readBytes.load() << " of " << kRead << " bytes";
  EXPECT_EQ(read, answers);
  EXPECT_GT(counter->bodies, taken);
  std::lock_guard lock(lines->mutex);
  EXPECT_EQ(lines->flood, 1u) << "a flood is reported once";
}

// While the library queue is busy, the listener holds at most its
// connection limit of accepted connections for it; the rest of a churning
// peer's connections wait in the kernel's backlog, which is small, costing
// no descriptor.
TEST_F(LocalNetworkServerTest, AHeldQueueLeavesPeersInTheBacklogNotInDescriptors) {
  constexpr std::size_t kLimit = KVXLocalNetworkServer::kMaxConnections;
  constexpr std::size_t kBacklog = KVXLocalNetworkServer::kListenBacklog;
  constexpr std::size_t kChurn = kLimit + kBacklog;
  ASSERT_TRUE(server->start());
  const auto port = *server->listeningPort();
  const std::size_t before = openDescriptors();
  // The queue is held (not pumped) while the peers connect and hang up.
  for (std::size_t i = 0; i < kChurn; ++i) {
    // The listener takes the first connections on its own thread: on a busy
    // machine it may lag, and the backlog must have room for the rest.
    if (i == kLimit) {
      ASSERT_TRUE(eventually([&] { return backlogOf(port) == 0; })) << backlogOf(port);
    }
    const std::string source = "127.0.3." + std::to_string(i + 1);
    const int fd = connectFrom(source.c_str(), port);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Exactly the limit is taken from the backlog, and no more.
  EXPECT_TRUE(eventually([&] { return backlogOf(port) == kChurn - kLimit; })) << backlogOf(port);
  const std::size_t held = openDescriptors();
  std::printf("descriptors before: %zu; with the queue held after %zu connections: %zu (%zu in the backlog)\n", before,
              kChurn, held, backlogOf(port));
  EXPECT_LE(held, before + kLimit);
  // Past the backlog the kernel takes no more (Linux holds one past it).
  std::vector<int> outside;
  for (int i = 0; i < 8; ++i) outside.push_back(startConnect(("127.0.4." + std::to_string(i + 1)).c_str(), port));
  EXPECT_LE(backlogOf(port), kBacklog + 1);
  for (const int fd : outside) ::close(fd);

  // Once the queue runs, the listener takes them in again.
  auto accepted = [&] {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find("Server accepted") != std::string::npos ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(queue->runUntil([&] { return accepted() > kLimit; }));
}

// A listener full of connections that never sent a frame: a new connection
// closes the newest of those past their grace, never one still in it; when
// all are in their grace, the new one waits, and its first frame takes the
// place of the oldest of them.
TEST_F(LocalNetworkServerTest, NewConnectionsCloseTheNewestSilentOnePastItsGrace) {
  using std::chrono::milliseconds;
  constexpr auto kGrace = KVXLocalNetworkServer::kEvictionGrace;
  struct Case {
    const char* name;
    milliseconds lastAge;  // the age of the newest of the sixteen when the seventeenth comes
    std::size_t closed;    // which of the sixteen is closed
    bool atOnce;           // the sixteen came all at once
  };
  const Case cases[] = {
      {"the newest a step past its grace", kGrace, 15, false},
      {"the newest a step inside its grace", kGrace - milliseconds(1), 14, false},
      {"every one inside its grace", milliseconds(0), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = makeServer();
    ASSERT_TRUE(s->start());
    // Fifteen a second apart (or all at once, in the last row), then the
    // sixteenth, `lastAge` before the seventeenth comes.
    std::vector<std::unique_ptr<TcpConnection>> peers;
    for (int i = 0; i < 16; ++i) {
      peers.push_back(hub(*s));
      if (i < 15 && !c.atOnce) queue->advance(std::chrono::seconds(1));
    }
    const auto first = s->connectionsByID().begin()->first;
    queue->advance(c.lastAge);
    const int fd = connectFrom("127.0.0.1", *s->listeningPort());
    ASSERT_GE(fd, 0);
    // The seventeenth's answer shows where it was taken in.
    const std::uint8_t frame[] = {0x00, 0x01, 0x2a};
    ASSERT_EQ(::write(fd, frame, sizeof frame), 3);
    std::uint8_t answer[3] = {};
    std::atomic<long> got{-2};
    std::thread reader([&] {
      got = ::recv(fd, answer, sizeof answer, MSG_WAITALL);
      queue->post([] {});  // wakes the pump
    });
    ASSERT_TRUE(queue->runUntil([&] { return got != -2; }));
    reader.join();
    for (std::size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(s->connectionsByID().contains(first + static_cast<std::int64_t>(i)), i != c.closed) << i;
    }
    EXPECT_EQ(got, 3);
    EXPECT_EQ(s->connectionsByID().size(), 16u);
    ::close(fd);
  }
}

// An address that holds exactly its share of a full listener makes room from
// its own connections; one short of it closes the connection idle the
// longest, another address's.
TEST_F(LocalNetworkServerTest, AnAddressAtItsShareMakesRoomFromItsOwn) {
  constexpr std::size_t kShare = KVXLocalNetworkServer::kMaxConnectionsPerAddress;
  for (const std::size_t held : {kShare - 1, kShare}) {
    SCOPED_TRACE(held);
    auto s = makeServer();
    ASSERT_TRUE(s->start());
    std::vector<std::pair<std::int64_t, int>> others;
    std::vector<std::pair<std::int64_t, int>> own;
    std::size_t spoken = owner->received.size();
    auto speak = [&](const std::pair<std::int64_t, int>& peer) {
      const std::uint8_t frame[] = {0x00, 0x01, 0x2a};
      ASSERT_EQ(::write(peer.second, frame, sizeof frame), 3);
      ASSERT_TRUE(queue->runUntil([&] { return owner->received.size() == spoken + 1; }));
      ++spoken;
    };
    // Other addresses fill the listener but for the address's own; all spoke,
    // and are idle longer than the address's connections.
    for (std::size_t i = 0; i < KVXLocalNetworkServer::kMaxConnections - held; ++i) {
      const std::string source = "127.0.1." + std::to_string(i + 1);
      others.push_back(hubFrom(*s, source.c_str()));
      speak(others.back());
    }
    queue->advance(std::chrono::seconds(1));
    for (std::size_t i = 0; i < held; ++i) {
      own.push_back(hubFrom(*s, "127.0.0.9"));
      speak(own.back());
    }
    queue->advance(std::chrono::seconds(1));

    auto newcomer = hubFrom(*s, "127.0.0.9");
    EXPECT_EQ(s->connectionsByID().size(), KVXLocalNetworkServer::kMaxConnections);
    EXPECT_TRUE(s->connectionsByID().contains(newcomer.first));
    EXPECT_EQ(s->connectionsByID().contains(own.front().first), held < kShare);
    EXPECT_EQ(s->connectionsByID().contains(others.front().first), held == kShare);
    for (std::size_t i = 1; i < others.size(); ++i) EXPECT_TRUE(s->connectionsByID().contains(others[i].first));
    for (const auto& peer : others) ::close(peer.second);
    for (const auto& peer : own) ::close(peer.second);
    ::close(newcomer.second);
  }
}

// A thousand addresses each keep a silent connection open, opening a new one
// as soon as the listener closes theirs, while a hub sends frames: every frame
// is answered, and a connection of the hub's that has been answered is kept.
// (A fresh connection waiting for a place may still be closed for newer ones
// before its frame is read; the hub then connects again, as a hub does.)
TEST_F(LocalNetworkServerTest, AHubIsAnsweredWhileAThousandAddressesChurn) {
  constexpr int kAddresses = 1000;
  constexpr int kFrames = 24;
  ASSERT_TRUE(server->start());
  const auto port = *server->listeningPort();
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> churned{0};
  std::thread churn([&] {
    std::vector<pollfd> fds(kAddresses, pollfd{-1, POLLIN, 0});
    auto open = [&](int i) {
      const std::string source = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      fds[i].fd = connectFrom(source.c_str(), port);
      ++churned;
    };
    for (int i = 0; i < kAddresses; ++i) open(i);
    while (!stop) {
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (int i = 0; i < kAddresses && !stop; ++i) {
        if (fds[i].revents == 0) continue;
        ::close(fds[i].fd);  // closed by the listener (or never connected): again
        open(i);
      }
    }
    for (const auto& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  });
  std::atomic<int> answered{0};
  std::atomic<int> connections{0};
  std::atomic<int> lostAfterAnswer{0};
  std::atomic<bool> done{false};
  std::thread hubThread([&] {
    while (churned < kAddresses + 100) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int fd = -1;
    bool answeredOnThis = false;
    for (int attempt = 0; answered < kFrames && attempt < 4 * kFrames; ++attempt) {
      if (fd < 0) {
        fd = connectFrom("127.0.0.2", port);
        ++connections;
        answeredOnThis = false;
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      }
      const std::uint8_t frame[] = {0x00, 0x01, 0x2a};
      std::uint8_t answer[3] = {};
      if (fd >= 0 && ::send(fd, frame, sizeof frame, MSG_NOSIGNAL) == 3 &&
          ::recv(fd, answer, sizeof answer, MSG_WAITALL) == 3) {
        ++answered;
        answeredOnThis = true;
      } else if (fd >= 0) {
        if (answeredOnThis) ++lostAfterAnswer;
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
    done = true;
  });
  // The queue's clock follows real time.
  auto last = std::chrono::steady_clock::now();
  const auto deadline = last + std::chrono::seconds(120);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    queue->runUntil([&] { return done.load(); }, std::chrono::milliseconds(5));
    const auto now = std::chrono::steady_clock::now();
    queue->advance(now - last);
    last = now;
  }
  stop = true;
  queue->runUntil([] { return false; }, std::chrono::milliseconds(50));
  churn.join();
  hubThread.join();
  std::printf("frames answered: %d of %d, over %d connections of the hub, while %zu connections churned\n",
              answered.load(), kFrames, connections.load(), churned.load());
  EXPECT_EQ(answered, kFrames);
  EXPECT_EQ(lostAfterAnswer, 0);
}

// Hubs on a flooded home network: one that gives each frame two seconds,
// connecting again within them when its connection is closed, as a hub does.
class LocalNetworkFloodTest : public LocalNetworkServerTest {
 protected:
  static constexpr int kFrames = 8;
  static constexpr auto kHubTimeout = std::chrono::seconds(2);

  // Runs `flood` (given the port and a stop flag) for a second, then the
  // hub's frames beside it: how many were answered in time.
  int framesAnsweredDuring(const std::function<void(std::uint16_t, const std::atomic<bool>&)>& flood) {
    EXPECT_TRUE(server->start());
    const auto port = *server->listeningPort();
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::thread flooder([&] { flood(port, stop); });
    std::thread hub([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      for (int frame = 0; frame < kFrames; ++frame) {
        answered += sendWithin(port, kHubTimeout) ? 1 : 0;
      }
      done = true;
    });
    // The queue's clock follows real time.
    auto last = std::chrono::steady_clock::now();
    while (!done) {
      queue->runUntil([&] { return done.load(); }, std::chrono::milliseconds(5));
      const auto now = std::chrono::steady_clock::now();
      queue->advance(now - last);
      last = now;
    }
    stop = true;
    hub.join();
    flooder.join();
    queue->runUntil([] { return false; }, std::chrono::milliseconds(50));
    return answered;
  }

  // One frame from the hub's address, answered within `limit` or not.
  static bool sendWithin(std::uint16_t port, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (answeredOnOneConnection(port, deadline)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a hub's pause before it tries again
    }
    return false;
  }

  // One frame from the hub's address on one connection, answered by
  // `deadline` or not (closed: not).
  static bool answeredOnOneConnection(std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
    auto left = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    const int fd = connectWithin("127.0.0.2", port, left());
    if (fd < 0) return false;
    const std::uint8_t frame[] = {0x00, 0x01, 0x2a};
    std::uint8_t answer[3] = {};
    std::size_t got = 0;
    if (::send(fd, frame, sizeof frame, MSG_NOSIGNAL) == 3) {
      pollfd p{fd, POLLIN, 0};
      while (got < 3 && left().count() > 0 && ::poll(&p, 1, static_cast<int>(left().count())) > 0) {
        const auto n = ::recv(fd, answer + got, sizeof answer - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
    return got == 3;
  }

  // A connection from `source` established within `limit`, or -1.
  static int connectWithin(const char* source, std::uint16_t port, std::chrono::milliseconds limit) {
    const int fd = startConnect(source, port);
    pollfd p{fd, POLLOUT, 0};
    int error = -1;
    socklen_t size = sizeof error;
    if (fd >= 0 && ::poll(&p, 1, static_cast<int>(std::max<long>(limit.count(), 0))) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
      return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
  }

  // Opens connections from the sources `source(i)` gives, `perSecond` of
  // them, each held a second and then closed (the peer's churn).
  static void churn(std::uint16_t port, const std::atomic<bool>& stop, int perSecond,
                    const std::function<std::string(int)>& source) {
    std::vector<std::pair<std::chrono::steady_clock::time_point, int>> held;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; !stop; ++i) {
      std::this_thread::sleep_until(start + i * std::chrono::microseconds(1'000'000 / perSecond));
      const auto now = std::chrono::steady_clock::now();
      while (!held.empty() && now - held.front().first > std::chrono::seconds(1)) {
        ::close(held.front().second);
        held.erase(held.begin());
      }
      if (const int fd = startConnect(source(i).c_str(), port); fd >= 0) held.emplace_back(now, fd);
    }
    for (const auto& [at, fd] : held) ::close(fd);
  }
};

// One address churning connections faster than the accept rate: its
// connections past its share are closed as soon as they are accepted, and
// the hub's wait in the kernel's backlog stays short.
TEST_F(LocalNetworkFloodTest, AHubIsAnsweredWhileOneAddressChurnsPastTheRate) {
  const int answered = framesAnsweredDuring([](std::uint16_t port, const std::atomic<bool>& stop) {
    churn(port, stop, 1000, [](int) { return std::string("127.0.0.3"); });
  });
  std::printf("one address churning 1000 connections a second: %d of %d frames answered\n", answered, kFrames);
  EXPECT_EQ(answered, kFrames);
}

// Silent connections from a thousand addresses, each address well inside
// its share and all of them below the accept rate.
TEST_F(LocalNetworkFloodTest, AHubIsAnsweredWhileAThousandAddressesHoldSilentConnections) {
  const int answered = framesAnsweredDuring([](std::uint16_t port, const std::atomic<bool>& stop) {
    churn(port, stop, 200, [](int i) {
      i %= 1000;
      return "127.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    });
  });
  std::printf("a thousand addresses, 200 silent connections a second: %d of %d frames answered\n", answered, kFrames);
  EXPECT_EQ(answered, kFrames);
}

// Silent connections from many addresses fill every place, all in their
// grace, and `waiting` more wait beside them; then a hub sends a frame on one
// connection. The clock stands throughout, so what the hub gets is decided by
// the frame alone, never by a timer: its frame takes the place of the oldest
// silent connection and is answered; past the bound of those waiting, the
// oldest waiting is closed for it.
TEST_F(LocalNetworkFloodTest, AHubThatSpeaksGetsPastSilentConnectionsInTheirGrace) {
  constexpr std::size_t kPlaces = KVXLocalNetworkServer::kMaxConnections;
  constexpr std::size_t kWaiting = KVXLocalNetworkServer::kMaxWaitingNewcomers;
  const std::size_t rows[] = {0, kWaiting - 1, kWaiting};
  int answered = 0;
  for (const std::size_t waiting : rows) {
    SCOPED_TRACE(waiting);
    auto s = makeServer();
    ASSERT_TRUE(s->start());
    std::vector<std::pair<std::int64_t, int>> silent;
    for (std::size_t i = 0; i < kPlaces + waiting; ++i) {
      const std::string source = "127.5." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      silent.push_back(hubFrom(*s, source.c_str()));
    }
    ASSERT_EQ(s->connectionsByID().size(), kPlaces + waiting);
    const auto timersBefore = queue->pendingTimers();
    // The hub meets them all: every one is open before it connects. It waits
    // for its answer or for its connection to close, whichever comes (the
    // receive limit only keeps a broken listener from hanging the test).
    std::atomic<bool> done{false};
    long got = -2;
    int fd = -1;  // kept open until the end: the hub's connection stays
    std::thread hub([&, port = *s->listeningPort()] {
      fd = connectFrom("127.0.0.2", port);
      if (fd >= 0) {
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::uint8_t frame[] = {0x00, 0x01, 0x2a};
        std::uint8_t answer[3] = {};
        got = ::send(fd, frame, sizeof frame, MSG_NOSIGNAL) == 3 ? ::recv(fd, answer, sizeof answer, MSG_WAITALL) : -1;
      }
      done = true;
      queue->post([] {});  // wakes the pump
    });
    queue->runUntil([&] { return done.load(); });
    hub.join();
    EXPECT_EQ(got, 3) << "the hub's frame was not answered";
    answered += got == 3 ? 1 : 0;
    // One idle timer a connection: the hub's came, the closed ones' went.
    EXPECT_EQ(queue->pendingTimers(), timersBefore - (waiting == kWaiting ? 1 : 0));
    EXPECT_FALSE(s->connectionsByID().contains(silent.front().first)) << "the oldest silent one gave way";
    for (std::size_t i = 1; i < silent.size(); ++i) {
      EXPECT_EQ(s->connectionsByID().contains(silent[i].first), i != kPlaces || waiting < kWaiting) << i;
    }
    for (const auto& peer : silent) ::close(peer.second);
    if (fd >= 0) ::close(fd);
  }
  std::printf("a hub past silent connections in their grace: %d of %zu frames answered\n", answered, std::size(rows));
}

// A flood of frames from one peer logs a line per kind a minute, each with
// the count since the last.
TEST_F(LocalNetworkServerTest, AFrameFloodLogsALineAMinuteWithTheCount) {
  constexpr std::size_t kFrames = 100'000;
  ASSERT_TRUE(server->start());
  auto h = hub(*server);
  Bytes frames;
  for (std::size_t i = 0; i < kFrames; ++i) frames.insert(frames.end(), {0x00, 0x01, 0x07});
  h->write({std::move(frames)}, nullptr);
  ASSERT_EQ(readFrom(*h, 3 * kFrames, std::chrono::seconds(100)).bytes.size(), 3 * kFrames);
  ASSERT_TRUE(queue->runUntil([&] { return owner->received.size() == kFrames; }, std::chrono::seconds(100)));
  // Lines of each kind, and the frames the last line of that kind stands for.
  auto lines = [&](const std::string& kind) {
    std::pair<std::size_t, std::uint64_t> out{0, 0};
    for (const auto& line : log.lines()) {
      if (line.find(kind) == std::string::npos) continue;
      ++out.first;
      const auto at = line.find(" (");
      out.second = at == std::string::npos || line.find(" since the last report") == std::string::npos
                       ? 1
                       : std::stoull(line.substr(at + 2));
    }
    return out;
  };
  for (const char* kind : {"Read 1 bytes", "Send 1 bytes", "received 1 bytes"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(lines(kind), (std::pair<std::size_t, std::uint64_t>{1, 1}));
  }
  // A step inside the minute: still counted. At the minute: a line with the count.
  queue->advance(KVXLocalNetworkServer::kZeroPrefixLogInterval - std::chrono::seconds(1));
  h->write({{0x00, 0x01, 0x07}}, nullptr);
  EXPECT_EQ(readFrom(*h, 3).bytes, (Bytes{0x00, 0x01, 0x01}));
  ASSERT_TRUE(queue->runUntil([&] { return owner->received.size() == kFrames + 1; }));
  EXPECT_EQ(lines("Read 1 bytes").first, 1u);
  queue->advance(std::chrono::seconds(1));
  h->write({{0x00, 0x01, 0x07}}, nullptr);
  EXPECT_EQ(readFrom(*h, 3).bytes, (Bytes{0x00, 0x01, 0x01}));
  ASSERT_TRUE(queue->runUntil([&] { return owner->received.size() == kFrames + 2; }));
  for (const char* kind : {"Read 1 bytes", "Send 1 bytes", "received 1 bytes"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(lines(kind), (std::pair<std::size_t, std::uint64_t>{2, kFrames + 1}));
  }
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
};

// `network` as the process's TCP network for the scope's length.
class ScopedTcpNetwork {
 public:
  explicit ScopedTcpNetwork(std::shared_ptr<dizodi::platform::TcpNetwork> network)
      : previous_(dizodi::platform::tcpNetwork()) {
    dizodi::platform::setTcpNetwork(std::move(network));
  }
  ~ScopedTcpNetwork() { dizodi::platform::setTcpNetwork(previous_); }
  ScopedTcpNetwork(const ScopedTcpNetwork&) = delete;
  ScopedTcpNetwork& operator=(const ScopedTcpNetwork&) = delete;

 private:
  std::shared_ptr<dizodi::platform::TcpNetwork> previous_;
};

// A connection the fake network hands over, from any peer address (IPv6
// ones too: loopback offers ::1 alone), that delivers what the test gives it.
struct ScriptedPeer : TcpConnection {
  std::string address;
  TcpConnection::ReadHandler reader;
  bool* closed;
  ScriptedPeer(std::string a, bool* c) : address(std::move(a)), closed(c) {}
  void readExactly(std::size_t, ReadHandler) override {}
  void readSome(std::size_t, ReadHandler h) override { reader = std::move(h); }
  std::size_t writes = 0;  // answers written (their completions never come)
  void write(std::vector<Bytes>, WriteHandler) override { ++writes; }
  void close() override { *closed = true; }
  std::string peer() const override { return address + ":40000"; }
};

// The places an address holds are counted by its /64 when it is IPv6, whole
// when it is IPv4 (mapped into IPv6 or not): at its share of a full
// listener, a new connection of its own closes one of its own.
TEST_F(LocalNetworkServerTest, AnIPv6PrefixHoldsOneShareOfThePlaces) {
  constexpr std::size_t kShare = KVXLocalNetworkServer::kMaxConnectionsPerAddress;
  struct Case {
    const char* name;
    std::string held;  // the share's addresses, a digit added to each
    std::string newcomer;
    bool ownOnly;  // the newcomer closes one of the share's, not another address's
  };
  const Case cases[] = {
      {"addresses of one /64, then another of it", "2001:db8:0:1::", "2001:db8:0:1::99", true},
      {"addresses of one /64, then one of another /64", "2001:db8:0:1::", "2001:db8:0:2::1", false},
      {"mapped IPv4 addresses, then another", "::ffff:10.0.0.", "::ffff:10.0.0.99", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FailingNetwork>();
    ScopedTcpNetwork network(fake);
    std::vector<std::unique_ptr<bool>> closed;  // outlives the server, which closes them
    auto s = makeServer(9490);
    ASSERT_TRUE(s->start());
    // Each sends a frame, a second after the one before: the others first,
    // then the share's, so the others are idle the longest.
    auto accept = [&](const std::string& address) {
      closed.push_back(std::make_unique<bool>(false));
      auto peer = std::make_unique<ScriptedPeer>(address, closed.back().get());
      auto* p = peer.get();
      fake->events.onAccept(std::move(peer));
      ASSERT_TRUE(p->reader);
      std::exchange(p->reader, nullptr)(TcpReadResult{{0x00, 0x01, 0x2a}, false, std::nullopt});
      queue->advance(std::chrono::seconds(1));
    };
    constexpr std::size_t kOthers = KVXLocalNetworkServer::kMaxConnections - kShare;
    for (std::size_t i = 0; i < kOthers; ++i) accept("192.168.1." + std::to_string(i + 1));
    for (std::size_t i = 0; i < kShare; ++i) accept(c.held + std::to_string(i + 1));
    accept(c.newcomer);
    EXPECT_EQ(owner->received.size(), KVXLocalNetworkServer::kMaxConnections + 1);
    EXPECT_EQ(s->connectionsByID().size(), KVXLocalNetworkServer::kMaxConnections);
    EXPECT_EQ(*closed[kOthers], c.ownOnly) << "the share's first";
    EXPECT_EQ(*closed[0], !c.ownOnly) << "the first of the others";
    owner->received.clear();
  }
}

// A full listener whose silent connections are all in their grace, with
// newcomers waiting beside it, on the fake network (the queue's clock stands
// until a row moves it). What each step leaves: a waiting newcomer whose peer
// hangs up leaves its waiting place free; one whose first frame comes while a
// place is free takes it and closes nobody; with no place free it closes one
// that never sent a frame, never itself, in its grace or past it.
TEST_F(LocalNetworkServerTest, AWaitingNewcomerClosesAConnectionOnlyWhenNoPlaceIsFree) {
  constexpr std::size_t kPlaces = KVXLocalNetworkServer::kMaxConnections;
  constexpr std::size_t kWaiting = KVXLocalNetworkServer::kMaxWaitingNewcomers;
  struct Peer {
    ScriptedPeer* peer;
    std::int64_t id;
    bool* closed;
  };
  struct Case {
    const char* name;
    bool placeFreed;                        // a silent one's peer hangs up before the newcomer speaks
    std::chrono::milliseconds speaksAfter;  // how long after they all came
    std::size_t closedHolder;               // which silent one its frame closes (kPlaces: none)
  };
  constexpr auto kGrace = KVXLocalNetworkServer::kEvictionGrace;
  const Case cases[] = {
      {"no place free, all in their grace", false, kGrace - std::chrono::milliseconds(1), 0},
      {"no place free, all past their grace", false, kGrace, kPlaces - 1},
      {"a place freed while it waited", true, kGrace, kPlaces},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FailingNetwork>();
    ScopedTcpNetwork network(fake);
    std::vector<std::unique_ptr<bool>> closedFlags;  // outlive the server, which closes them
    auto s = makeServer(9490);
    ASSERT_TRUE(s->start());
    auto accept = [&](const std::string& address) {
      closedFlags.push_back(std::make_unique<bool>(false));
      auto peer = std::make_unique<ScriptedPeer>(address, closedFlags.back().get());
      Peer out{peer.get(), 0, closedFlags.back().get()};
      fake->events.onAccept(std::move(peer));
      out.id = s->connectionsByID().empty() ? -1 : s->connectionsByID().rbegin()->first;
      return out;
    };
    auto deliver = [](Peer& p, TcpReadResult r) {
      ASSERT_TRUE(p.peer->reader);
      std::exchange(p.peer->reader, nullptr)(std::move(r));
    };
    std::vector<Peer> holders, waiting;
    for (std::size_t i = 0; i < kPlaces; ++i) holders.push_back(accept("192.168.1." + std::to_string(i + 1)));
    for (std::size_t i = 0; i < kWaiting; ++i) waiting.push_back(accept("192.168.2." + std::to_string(i + 1)));
    ASSERT_EQ(s->connectionsByID().size(), kPlaces + kWaiting);

    // The first waiting one's peer hangs up: it is forgotten, and the next
    // newcomer waits in its stead without closing another waiting one.
    deliver(waiting[0], TcpReadResult{{}, true, std::nullopt});
    EXPECT_FALSE(s->connectionsByID().contains(waiting[0].id));
    waiting.push_back(accept("192.168.3.1"));
    EXPECT_EQ(s->connectionsByID().size(), kPlaces + kWaiting);
    EXPECT_FALSE(*waiting[1].closed) << "a waiting one was closed for a place the one that left freed";
    // The bound holds again: the next one closes the oldest waiting.
    waiting.push_back(accept("192.168.3.2"));
    EXPECT_TRUE(*waiting[1].closed);
    EXPECT_EQ(s->connectionsByID().size(), kPlaces + kWaiting);
    for (const auto& h : holders) EXPECT_FALSE(*h.closed);

    if (c.placeFreed) deliver(holders[3], TcpReadResult{{}, true, std::nullopt});
    queue->advance(c.speaksAfter);
    Peer& speaker = waiting.back();
    deliver(speaker, TcpReadResult{{0x00, 0x01, 0x2a}, false, std::nullopt});
    ASSERT_FALSE(*speaker.closed) << "the newcomer closed itself";
    EXPECT_TRUE(s->connectionsByID().contains(speaker.id));
    EXPECT_EQ(speaker.peer->writes, 1u) << "its frame was answered";
    for (std::size_t i = 0; i < holders.size(); ++i) {
      if (c.placeFreed && i == 3) continue;
      EXPECT_EQ(*holders[i].closed, i == c.closedHolder) << i;
    }
    for (std::size_t i = 2; i + 1 < waiting.size(); ++i) EXPECT_FALSE(*waiting[i].closed) << i;
    EXPECT_EQ(s->connectionsByID().size(), kPlaces + kWaiting - 1) << "one left or was closed for the speaker";
    owner->received.clear();
  }
}

TEST_F(LocalNetworkServerTest, RecreatesAFailedListenerOnTheNextStart) {
  auto fake = std::make_shared<FailingNetwork>();
  ScopedTcpNetwork network(fake);
  auto s = makeServer(9490);
  ASSERT_TRUE(s->start());
  EXPECT_TRUE(s->start());
  EXPECT_EQ(fake->listens, 1);
  bool closed = false;
  fake->events.onAccept(std::make_unique<ScriptedPeer>("192.168.1.2", &closed));
  EXPECT_EQ(s->connectionsByID().size(), 1u);
  fake->events.onFailed("network down");
  EXPECT_TRUE(s->connectionsByID().empty());
  EXPECT_TRUE(closed);
  EXPECT_TRUE(log.contains("server did fail, error: network down"));
  EXPECT_FALSE(s->listeningPort());
  EXPECT_TRUE(s->start());
  EXPECT_EQ(fake->listens, 2);
}

}  // namespace
