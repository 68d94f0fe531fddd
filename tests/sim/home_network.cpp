/*
 * Models TCP in process: both ends of a connection share one `Pipe`, and what one end does reaches
 * the other as a task on the library queue. Each direction keeps the due time of its latest
 * arrival, so data, end and reset stay in order however the latencies fall. Bytes for the library
 * gather in the pipe's inbox until a read takes them, while bytes for the peer go straight to its
 * `onData`. `SimConnection` and `HomePeer` own the pipe, which points back to its peer weakly, as
 * the network does to its pipes. So the world must keep the `HomePeer` it is given if it wants its
 * callbacks.
 */
#include "sim/home_network.h"

#include <algorithm>
#include <utility>

#include "dizodi/platform/scheduler.h"

namespace dizodi::sim {
namespace {

using Clock = platform::Scheduler::Clock;

// Bytes a peer that stopped reading takes before the library's writes stall.
constexpr std::size_t kPeerWindow = 2048;

}  // namespace

// One connection: the bytes each way, the library's read waiting, and who
// ended it. Tasks hold it weakly: a killed process's queue may keep them.
struct Pipe : std::enable_shared_from_this<Pipe> {
  // With `exact` set the read waits for `count` bytes; without it, `count` is an upper limit and
  // one byte is enough.
  struct Read {
    bool exact = false;
    std::size_t count = 0;
    platform::TcpConnection::ReadHandler handler;
  };

  // Drawn afresh for each delayed task. Both functions call into the network, which must therefore
  // outlive the pipe's use of them.
  std::function<std::chrono::milliseconds()> latency;
  std::function<std::size_t()> pieces;
  std::string address;
  std::uint16_t port = 0;
  bool accepted = false;    // by the library's listener
  bool libraryEnd = false;  // the library holds an end (dialled, or accepted)
  Clock::time_point openedAt{};

  // Towards the library.
  std::vector<std::uint8_t> inbox;
  // Bytes already buffered are still served after the end arrives, whereas a reset makes the next
  // read fail even if bytes are waiting.
  bool inboxEnded = false;
  bool resetArrived = false;
  Clock::time_point lastToLibrary{};
  std::optional<Read> read;
  // Towards the peer.
  Clock::time_point lastToPeer{};
  bool peerReading = true;
  // Counted from `stopReading` on; nothing lowers it, so the window fills once and stays full.
  std::size_t unreadByPeer = 0;
  std::vector<platform::TcpConnection::WriteHandler> stalled;
  std::weak_ptr<HomePeer> peer;

  bool libraryClosed = false;
  bool peerSaw = false;  // the peer saw the end (reset, or the library's close)
  bool peerReset = false;
  bool peerFinished = false;

  // Runs `task` at `*last` or later, after a latency: in order with what
  // went the same way before.
  void later(Clock::time_point& last, std::function<void(Pipe&)> task) {
    auto queue = platform::libraryQueue();
    // A short latency must not overtake earlier traffic: if the last arrival is due in 100 ms and
    // this draw is 20 ms, the task is also due in 100 ms.
    const auto at = std::max(queue->now() + latency(), last);
    last = at;
    queue->postAfter(at - queue->now(), [weak = weak_from_this(), task = std::move(task)] {
      if (auto self = weak.lock()) task(*self);
    });
  }
  // Has no latency and ignores the order of `later`, so it can run before traffic that is still on
  // its way.
  void post(std::function<void(Pipe&)> task) {
    platform::libraryQueue()->post([weak = weak_from_this(), task = std::move(task)] {
      if (auto self = weak.lock()) task(*self);
    });
  }

  void serveRead() {
    // Runs after each arrival and each new read; a read that can't be met yet stays pending for
    // the next call.
    if (libraryClosed || !read) return;
    platform::TcpReadResult r;
    if (resetArrived) {
      r.error = "connection reset by peer";
    } else if (read->exact && inbox.size() >= read->count) {
      // With 6 bytes buffered, an exact read of 4 takes 4 and leaves 2 for the next read.
      r.bytes.assign(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(read->count));
    } else if (!read->exact && !inbox.empty()) {
      r.bytes.assign(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(std::min(read->count, inbox.size())));
    } else if (inboxEnded) {
      // The stream ended short: an exact read of 10 with 6 bytes buffered gets those 6 together
      // with the end mark.
      r.bytes = inbox;
      r.endOfStream = true;
    } else {
      return;
    }
    inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(r.bytes.size()));
    // The read is cleared before its handler runs, because the handler may start the next read,
    // which would otherwise be wiped here.
    auto handler = std::move(read->handler);
    read.reset();
    handler(std::move(r));
  }

  // The library's read fails from now on; its stalled writes fail.
  void resetLibrarySide() {
    resetArrived = true;
    // The list is emptied first and the handlers are posted, so none of them runs inside this
    // loop.
    for (auto& h : std::exchange(stalled, {})) {
      post([h = std::move(h)](Pipe&) { h("connection reset by peer"); });
    }
    serveRead();
  }

  void tellPeerClosed() {
    // Both a reset and a close can lead here; the flag keeps `onClosed` to one call.
    if (peerSaw) return;
    peerSaw = true;
    if (auto p = peer.lock(); p && p->onClosed) p->onClosed();
  }
};

namespace {

class SimConnection final : public platform::TcpConnection {
 public:
  explicit SimConnection(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  // Dropping the connection counts as closing it, so the peer still hears of the end.
  ~SimConnection() override { close(); }

  void readExactly(std::size_t count, ReadHandler handler) override { startRead(true, count, std::move(handler)); }
  void readSome(std::size_t maxCount, ReadHandler handler) override { startRead(false, maxCount, std::move(handler)); }

  void write(std::vector<std::vector<std::uint8_t>> buffers, WriteHandler handler) override {
    auto& p = *pipe_;
    if (p.libraryClosed) return;
    if (p.resetArrived) {
      p.post([handler = std::move(handler)](Pipe&) { handler("connection reset by peer"); });
      return;
    }
    std::vector<std::uint8_t> bytes;
    for (const auto& b : buffers) bytes.insert(bytes.end(), b.begin(), b.end());
    if (!p.peerReading) {
      // With 1500 bytes unread, a write of 500 fits (2000), while one of 600 (2100) stalls and its
      // handler waits for a reset or is dropped by `close`.
      if (p.unreadByPeer + bytes.size() > kPeerWindow) {
        p.stalled.push_back(std::move(handler));
        return;
      }
      p.unreadByPeer += bytes.size();
    } else {
      p.later(p.lastToPeer, [bytes](Pipe& q) {
        // Checked on arrival, not when written: the peer may have reset the connection in between.
        if (q.peerReset || q.peerSaw) return;
        if (auto peer = q.peer.lock(); peer && peer->onData) peer->onData(bytes);
      });
    }
    // Success means the bytes were taken, not that the peer has read them; the handler doesn't
    // wait for the delivery above.
    p.post([handler = std::move(handler)](Pipe& q) {
      if (!q.libraryClosed) handler(std::nullopt);
    });
  }

  void close() override {
    auto& p = *pipe_;
    if (p.libraryClosed) return;
    p.libraryClosed = true;
    // Pending read and write handlers are dropped without being called.
    p.read.reset();
    p.stalled.clear();
    // Goes the same way as the data, so the peer gets earlier writes before it hears of the close.
    p.later(p.lastToPeer, [](Pipe& q) { q.tellPeerClosed(); });
  }

  std::string peer() const override { return pipe_->address + ":" + std::to_string(pipe_->port); }

 private:
  void startRead(bool exact, std::size_t count, ReadHandler handler) {
    // One read is held at a time, so a new one replaces a pending one. It is served from the
    // queue, which keeps the handler from running inside the caller's own call.
    pipe_->read = Pipe::Read{exact, count, std::move(handler)};
    pipe_->post([](Pipe& q) { q.serveRead(); });
  }

  std::shared_ptr<Pipe> pipe_;
};

}  // namespace

class SimListener final : public platform::TcpListener {
 public:
  SimListener(HomeNetwork& network, std::uint16_t port) : network_(network), port_(port) {}
  // Frees the port. The network must outlive its listeners, since this reaches back into it.
  ~SimListener() override { network_.listeners_.erase(port_); }
  std::uint16_t port() const override { return port_; }

 private:
  HomeNetwork& network_;
  std::uint16_t port_;
};

// ---- the peer's end ----

void HomePeer::send(const std::vector<std::uint8_t>& bytes, std::function<void()> arrived) {
  auto& p = *pipe_;
  if (p.peerReset || p.peerFinished || bytes.empty()) return;
  // TCP keeps the order of a connection's bytes, not their grouping.
  const std::size_t pieces = std::min(p.pieces(), bytes.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    // The last piece takes the remainder: 10 bytes in 3 pieces go as 3, 3 and 4.
    const std::size_t end = i + 1 == pieces ? bytes.size() : at + std::max<std::size_t>(1, bytes.size() / pieces);
    std::vector<std::uint8_t> piece(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
    const bool last = i + 1 == pieces;
    p.later(p.lastToLibrary, [piece = std::move(piece), arrived = last ? arrived : nullptr](Pipe& q) {
      if (q.resetArrived) return;
      q.inbox.insert(q.inbox.end(), piece.begin(), piece.end());
      // Runs before the read is served, so the sender's callback comes ahead of the library's
      // reaction to these bytes.
      if (arrived) arrived();
      q.serveRead();
    });
  }
}

void HomePeer::finish() {
  auto& p = *pipe_;
  if (p.peerReset || p.peerFinished) return;
  p.peerFinished = true;
  p.later(p.lastToLibrary, [](Pipe& q) {
    q.inboxEnded = true;
    q.serveRead();
  });
}

void HomePeer::reset() {
  auto& p = *pipe_;
  if (p.peerReset || p.peerSaw) return;
  // Takes effect on the peer's side at once: writes still on their way to it are dropped, and
  // `onClosed` does not run for its own reset. The library learns of it after the bytes sent
  // earlier.
  p.peerReset = p.peerSaw = true;
  p.later(p.lastToLibrary, [](Pipe& q) { q.resetLibrarySide(); });
}

void HomePeer::stopReading() { pipe_->peerReading = false; }
bool HomePeer::open() const { return !pipe_->peerReset && !pipe_->peerSaw; }
bool HomePeer::libraryHolds() const { return !pipe_->libraryClosed; }
const std::string& HomePeer::address() const { return pipe_->address; }
std::chrono::steady_clock::time_point HomePeer::openedAt() const { return pipe_->openedAt; }

// ---- the network ----

std::chrono::milliseconds HomeNetwork::latency() {
  const auto fault = faults ? mix_.fault(random_, "home network") : std::string_view();
  if (fault == "slow") return std::chrono::milliseconds(400 + random_.below(3000));
  return std::chrono::milliseconds(random_.below(faults ? 150 : 5));
}

std::shared_ptr<Pipe> HomeNetwork::newPipe(const std::string& peerAddress, std::uint16_t port) {
  auto pipe = std::make_shared<Pipe>();
  pipe->openedAt = platform::libraryQueue()->now();
  pipe->latency = [this] { return latency(); };
  pipe->pieces = [this] {
    return faults && mix_.fault(random_, "home network") == "pieces" ? 2 + random_.below(2) : std::uint64_t{1};
  };
  pipe->address = peerAddress;
  pipe->port = port;
  // Pipes whose two ends are gone are swept out here, which keeps the list from growing over a
  // long run.
  std::erase_if(pipes_, [](const std::weak_ptr<Pipe>& w) { return w.expired(); });
  pipes_.push_back(pipe);
  return pipe;
}

void HomeNetwork::addEndpoint(const std::string& host, std::uint16_t port, Endpoint endpoint) {
  endpoints_[host + ":" + std::to_string(port)] = std::move(endpoint);
}

dizodi::detail::Result<std::unique_ptr<platform::TcpListener>> HomeNetwork::listen(std::uint16_t port,
                                                                                   platform::TcpListenerEvents events,
                                                                                   const std::optional<std::string>&) {
  // Port 0 asks for any port and takes the next one of a running counter.
  if (port == 0) port = nextPort_++;
  if (listeners_.count(port)) return KVXError::custom("address already in use", KVXErrorCode::unknow);
  listeners_[port] = std::move(events);
  log_.add("home network: the phone listens on port " + std::to_string(port));
  return std::unique_ptr<platform::TcpListener>(std::make_unique<SimListener>(*this, port));
}

std::unique_ptr<platform::TcpConnection> HomeNetwork::connect(const std::string& host, std::uint16_t port,
                                                              ConnectHandler onReady) {
  auto pipe = newPipe(host, port);
  pipe->libraryEnd = true;
  auto connection = std::make_unique<SimConnection>(pipe);
  auto it = endpoints_.find(host + ":" + std::to_string(port));
  const std::string name = it == endpoints_.end() ? host : "the hub of " + it->second.owner;
  // Runs even when the process is dead or the connection is then refused.
  if (it != endpoints_.end() && it->second.dialled) it->second.dialled();
  // `refuse` is not asked when the network is dead or the host unknown. An endpoint must set
  // `refuse`, `hang` and `accept`, which are called unchecked; `dialled` may be empty.
  if (dead_ || it == endpoints_.end() || it->second.refuse()) {
    log_.add("home network: " + name + " refuses a connection");
    // There is no peer to tell, so the pipe counts as already seen closed.
    pipe->peerSaw = true;
    pipe->later(pipe->lastToLibrary, [onReady = std::move(onReady)](Pipe& q) {
      if (!q.libraryClosed) onReady("connection refused");
    });
    return connection;
  }
  if (it->second.hang()) {
    log_.add("home network: a connection to " + name + " never opens");
    // `onReady` is not called; the connection counts as open until the library closes it.
    pipe->peerSaw = true;
    return connection;
  }
  // Copied, so the task doesn't depend on the endpoint's entry, which `addEndpoint` may replace
  // meanwhile.
  auto accept = it->second.accept;
  pipe->later(pipe->lastToLibrary, [accept, onReady = std::move(onReady)](Pipe& q) {
    if (q.libraryClosed) return;
    auto peer = std::make_shared<HomePeer>(q.shared_from_this());
    q.peer = peer;
    // The world gets its end first and can set its callbacks before the library learns that the
    // connection is ready.
    accept(peer);
    onReady(std::nullopt);
  });
  return connection;
}

std::shared_ptr<HomePeer> HomeNetwork::connectToPhone(const std::string& address, std::uint16_t port) {
  if (dead_ || !listeners_.count(port)) return nullptr;
  auto pipe = newPipe(address, port);
  auto peer = std::make_shared<HomePeer>(pipe);
  pipe->peer = peer;
  pipe->later(pipe->lastToLibrary, [this, port](Pipe& q) {
    auto it = listeners_.find(port);
    // The listener was there when the peer dialled but may have gone during the latency; the peer
    // then sees its connection close.
    if (it == listeners_.end() || !it->second.onAccept) {
      q.resetLibrarySide();
      q.tellPeerClosed();
      return;
    }
    q.accepted = q.libraryEnd = true;
    it->second.onAccept(std::make_unique<SimConnection>(q.shared_from_this()));
  });
  return peer;
}

void HomeNetwork::kill() {
  dead_ = true;
  for (const auto& w : pipes_) {
    auto p = w.lock();
    if (!p || p->libraryClosed) continue;
    // Posted, so the peers' callbacks don't run inside this loop over `pipes_`, which a new
    // connection would change. Having no latency, the reset overtakes bytes in flight, and those
    // are discarded on arrival.
    p->post([](Pipe& q) {
      q.resetLibrarySide();
      q.tellPeerClosed();
    });
  }
}

std::optional<std::uint16_t> HomeNetwork::listeningPort() const {
  if (listeners_.empty()) return std::nullopt;
  // With several listeners this is the lowest port, as the map is ordered by port.
  return listeners_.begin()->first;
}

std::size_t HomeNetwork::openConnections() const {
  return static_cast<std::size_t>(std::count_if(pipes_.begin(), pipes_.end(), [](const std::weak_ptr<Pipe>& w) {
    auto p = w.lock();
    // Dialled connections count from the start, even while opening; a peer's connection counts
    // once the listener has accepted it.
    return p && p->libraryEnd && !p->libraryClosed;
  }));
}

std::size_t HomeNetwork::openAccepted() const {
  return static_cast<std::size_t>(std::count_if(pipes_.begin(), pipes_.end(), [](const std::weak_ptr<Pipe>& w) {
    auto p = w.lock();
    return p && p->accepted && !p->libraryClosed;
  }));
}

}  // namespace dizodi::sim
