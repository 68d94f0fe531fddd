/*
 * Cuts the byte streams of accepted TCP sockets into length-prefixed frames, answers each
 * announced length and passes the bodies on. A connection reads in a loop of receive(), pump() and
 * consume(), which calls up through a weak delegate to the server and from there to its owner;
 * answers come back down through send() and flush(). A full answer queue halts the loop, and the
 * write callback restarts it. The server owns the connections in connectionsByID_, and waiting_
 * marks those of them without a place, so the two must change together. Timers and socket
 * callbacks hold weak pointers, so both classes must be owned by a shared_ptr before start() is
 * called.
 */
#include "dizodi/hub/local_network_server.h"

#include <atomic>
#include <utility>

#include "dizodi/platform/log.h"

namespace {

// The largest size two bytes can carry. send() keeps only the low 16 bits of the size, so without
// this bound a body of 65536 bytes would go out announced as 00 00.
constexpr std::size_t kMaxBody = 0xFFFF;
// Bounds one read, not one frame: a body of 65535 bytes with its prefix is 65537 bytes, so it
// takes at least five reads, gathered in buffer_.
constexpr std::size_t kReadChunk = 16 * 1024;

// Connection ids: process-wide, never reused.
std::int64_t nextConnectionId() {
  static std::atomic<std::int64_t> counter{0};
  return counter.fetch_add(1);
}

void localNetworkLog(const std::string& text) { dizodi::logLine("DIZodi: local network: " + text); }

// " (N of them since the last report)" when a line stands for more than its own event.
std::string since(std::uint64_t count, const char* what) {
  if (count <= 1) return {};
  return " (" + std::to_string(count) + " " + what + " since the last report)";
}

}  // namespace

// The first event gets a line because lastLine is still empty. Later ones only add up; no timer
// reports them, so a remainder waits for the next event or for cancel(). Events at 0, 10, 20 and
// 61 seconds give two lines, with the counts 1 and 3.
std::optional<std::uint64_t> KVXLocalNetworkConnection::IntervalCount::add(std::uint64_t n) {
  count += n;
  const auto now = dizodi::platform::libraryQueue()->now();
  if (lastLine && now - *lastLine < KVXLocalNetworkServer::kZeroPrefixLogInterval) return std::nullopt;
  lastLine = now;
  return take();
}

// ---------------------------------------------------------------------------
// KVXLocalNetworkConnection

KVXLocalNetworkConnection::KVXLocalNetworkConnection(std::unique_ptr<dizodi::platform::TcpConnection> connection,
                                                     std::int64_t id, std::chrono::steady_clock::duration idleTimeout)
    : id(id), connection_(std::move(connection)), idleTimeout_(idleTimeout) {}

KVXLocalNetworkConnection::~KVXLocalNetworkConnection() { idleTimer_.cancel(); }

std::string KVXLocalNetworkConnection::description() const {
  return "connection " + std::to_string(id) + (connection_ ? " from " + connection_->peer() : std::string());
}

std::string KVXLocalNetworkConnection::peerAddress() const {
  if (!connection_) return {};
  std::string peer = connection_->peer();
  // Cut at the last colon, since an IPv6 address has colons of its own. A text without one is
  // returned whole.
  const auto colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

void KVXLocalNetworkConnection::start() {
  // An accepted socket is connected already.
  if (auto d = delegate.lock()) d->connectionOpened(*this);
  // The delegate may have closed the connection during the call above; arming a timer or reading
  // would then be wrong.
  if (ended_) return;
  // Sets the starting point of the idle time. Without it the first firing of the timer would
  // measure from the clock's epoch instead of from the opening.
  touch();
  openedAt_ = lastActivity_;
  armIdleTimer(idleTimeout_);
  receive();
}

void KVXLocalNetworkConnection::touch() { lastActivity_ = dizodi::platform::libraryQueue()->now(); }

void KVXLocalNetworkConnection::armIdleTimer(std::chrono::steady_clock::duration after) {
  // A weak pointer, so a pending timer does not keep a forgotten connection alive.
  idleTimer_ = dizodi::platform::libraryQueue()->postAfter(after, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->idleTimerFired();
  });
}

void KVXLocalNetworkConnection::idleTimerFired() {
  if (ended_) return;
  const auto idle = dizodi::platform::libraryQueue()->now() - lastActivity_;
  // Frames do not move the timer; it finds out here how long is left. With a timeout of 60 seconds
  // and the last frame at 45, it fires at 60, sees 15 seconds of idling, waits 45 more and closes
  // at 105.
  if (idle < idleTimeout_) {
    armIdleTimer(idleTimeout_ - idle);
    return;
  }
  localNetworkLog(description() + " idle, closing it");
  end();
}

void KVXLocalNetworkConnection::zeroPrefixes(std::uint64_t count) {
  if (auto due = zeroPrefixes_.add(count)) reportZeroPrefixes(*due);
}

void KVXLocalNetworkConnection::reportZeroPrefixes(std::uint64_t count) {
  if (count == 0) return;
  if (count == 1) {
    localNetworkLog("Received size prefix of 0 (" + description() + ")");
  } else {
    localNetworkLog("Received size prefix of 0, " + std::to_string(count) + " times since the last report (" +
                    description() + ")");
  }
}

// One read is outstanding at a time: pump() asks for the next after the callback of the last, or
// after a pause, during which none was pending. That keeps the bytes in buffer_ in order.
void KVXLocalNetworkConnection::receive() {
  if (ended_) return;
  // Whatever has arrived, up to a chunk: a stream of tiny frames costs one
  // read per chunk, not one per frame.
  connection_->readSome(kReadChunk, [weak = weak_from_this()](dizodi::platform::TcpReadResult result) {
    auto self = weak.lock();
    if (!self || self->ended_) return;
    self->buffer_.insert(self->buffer_.end(), result.bytes.begin(), result.bytes.end());
    // Frames already complete are consumed before the failure is reported; a partial body is
    // dropped here, unlike at the end of the stream. An error that comes together with endOfStream
    // takes the end-of-stream path below.
    if (result.error && !result.endOfStream) {
      self->consume();
      if (!self->ended_) self->reportError(*result.error);
      return;
    }
    // Kept in a member because pump() may stop at a pause first; the run that follows the pause
    // must still know that no more bytes will come.
    self->peerEnded_ = result.endOfStream;
    self->pump();
  });
}

void KVXLocalNetworkConnection::pump() {
  consume();
  if (ended_ || paused_) return;
  if (!peerEnded_) return receive();
  // A body cut short by the end of the stream is handed over as it stands.
  if (bodySize_ && !buffer_.empty()) {
    hand(std::exchange(buffer_, {}));
    if (ended_) return;
  }
  end();
}

void KVXLocalNetworkConnection::consume() {
  // A cursor walks the buffer, which is erased once at the end, so many small frames do not shift
  // it each time. For 00 00 00 02 AA BB 00 the cursor goes to 2, 4 and 6: one zero prefix, one
  // body of two bytes, and the last 00 stays for the next read.
  std::size_t at = 0;
  std::uint64_t zeros = 0;  // counted in one go: a flood of them costs a compare each
  // The delegate calls inside the loop can end the connection, so this is tested again before each
  // step.
  while (!ended_) {
    const std::size_t available = buffer_.size() - at;
    if (!bodySize_) {
      if (available < 2) break;
      // Checked before a prefix is taken, because each announced size adds an answer; a body
      // already announced is still handed over. At three bytes an answer, 1365 of them make 4095
      // bytes and let one more in, 1366 make 4098 and pause.
      if (outgoing_.size() >= KVXLocalNetworkServer::kMaxQueuedAnswerBytes) {
        pause();
        break;
      }
      // High byte first: 01 2C gives 1 * 256 + 44 = 300.
      const std::size_t size = (std::size_t{buffer_[at]} << 8) | buffer_[at + 1];
      if (size == 0) {
        // Not activity: a peer sending nothing else is still idle.
        ++zeros;
        at += 2;
        continue;
      }
      // Reported before the frame that follows them, so the log keeps the order of arrival. It
      // also leaves no count pending if a delegate call ends the connection.
      if (zeros > 0) zeroPrefixes(std::exchange(zeros, 0));
      const std::vector<std::uint8_t> prefix(buffer_.begin() + at, buffer_.begin() + at + 2);
      at += 2;
      touch();
      bodySize_ = size;
      if (auto due = framesRead_.add(1))
        localNetworkLog("Read " + std::to_string(size) + " bytes" + since(*due, "frames"));
      if (auto d = delegate.lock()) d->connectionStartReceivedData(*this, prefix);
      continue;
    }
    if (available < *bodySize_) break;
    const std::vector<std::uint8_t> body(buffer_.begin() + at, buffer_.begin() + at + *bodySize_);
    at += *bodySize_;
    bodySize_.reset();
    touch();
    // From now on makeRoomFor() judges this connection by its idle time and no longer as a silent
    // one.
    delivered_ = true;
    hand(body);
  }
  if (ended_) return;
  if (zeros > 0) zeroPrefixes(zeros);
  // What stays is an incomplete prefix or body or, after a pause, everything from the next prefix
  // on.
  buffer_.erase(buffer_.begin(), buffer_.begin() + at);
}

void KVXLocalNetworkConnection::hand(const std::vector<std::uint8_t>& body) {
  if (auto due = bodiesHanded_.add(1)) {
    localNetworkLog("received " + std::to_string(body.size()) + " bytes on connection " + std::to_string(id) +
                    since(*due, "bodies"));
  }
  if (auto d = delegate.lock()) d->connectionReceivedData(*this, body);
}

void KVXLocalNetworkConnection::reportError(const std::string& error) {
  if (auto d = delegate.lock()) d->connectionError(*this, error);
  // A connection that cannot read any more is of no use: close and forget it.
  end();
}

void KVXLocalNetworkConnection::send(const std::vector<std::uint8_t>& body) {
  if (ended_) return;
  // Refused before a byte is queued, so the stream stays correctly framed and the connection stays
  // open.
  if (body.size() > kMaxBody) {
    if (auto d = delegate.lock())
      d->connectionError(*this, "a body of " + std::to_string(body.size()) + " bytes does not fit a two-byte length");
    return;
  }
  if (auto due = answersSent_.add(1))
    localNetworkLog("Send " + std::to_string(body.size()) + " bytes" + since(*due, "frames"));
  outgoing_.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  outgoing_.push_back(static_cast<std::uint8_t>(body.size() & 0xFF));
  outgoing_.insert(outgoing_.end(), body.begin(), body.end());
  flush();
}

void KVXLocalNetworkConnection::flush() {
  if (ended_ || writing_ || outgoing_.empty()) return;
  // The whole queue goes out as one write, and answers queued meanwhile form the next: three
  // one-byte answers become a single write of nine bytes.
  writing_ = true;
  connection_->write({std::exchange(outgoing_, {})}, [weak = weak_from_this()](std::optional<std::string> error) {
    auto self = weak.lock();
    if (!self || self->ended_) return;
    self->writing_ = false;
    // A connection whose answers cannot be sent is of no use either.
    if (error) return self->reportError(*error);
    self->flush();
    // flush() has just moved the waiting answers into a new write, so reading resumes while that
    // write is still in flight. It goes through pump() because buffer_ may hold frames from before
    // the pause, or the peer may have ended.
    if (self->paused_ && self->outgoing_.empty()) {
      self->paused_ = false;
      self->pump();
    }
  });
}

void KVXLocalNetworkConnection::pause() {
  paused_ = true;
  if (++pauses_ > 1) return;
  // Once per connection: a peer that never reads would otherwise fill the log too.
  localNetworkLog(description() + " does not read its answers: " + std::to_string(outgoing_.size()) +
                  " bytes of them are waiting; reading stops until they are sent");
}

// Calls no delegate, so the server can use it while it removes the connection itself; end() is the
// way that reports. Counts are logged while ended_ is still false, so a second call logs nothing.
void KVXLocalNetworkConnection::cancel() {
  if (!ended_) {
    // What the last lines did not count yet.
    reportZeroPrefixes(zeroPrefixes_.take());
    const auto read = framesRead_.take();
    const auto sent = answersSent_.take();
    const auto handed = bodiesHanded_.take();
    if (read + sent + handed > 0) {
      localNetworkLog(description() + ": since the last report " + std::to_string(read) + " frames read, " +
                      std::to_string(sent) + " sent, " + std::to_string(handed) + " bodies handed over");
    }
  }
  if (!ended_ && pauses_ > 1) {
    localNetworkLog(description() + " stopped being read " + std::to_string(pauses_) +
                    " times for answers it did not read");
  }
  // Set before the socket closes, so a read or write callback still to come returns without
  // touching the state.
  ended_ = true;
  idleTimer_.cancel();
  connection_->close();
}

void KVXLocalNetworkConnection::end() {
  if (ended_) return;
  // connectionClosed() erases the server's pointer, which may be the last one; this copy keeps the
  // object alive until the call returns.
  auto keep = shared_from_this();
  cancel();
  if (auto d = delegate.lock()) d->connectionClosed(*this);
}

// ---------------------------------------------------------------------------
// KVXLocalNetworkServer

KVXLocalNetworkServer::KVXLocalNetworkServer(std::uint16_t port, std::optional<std::string> bindAddress)
    : port_(port), bindAddress_(std::move(bindAddress)) {}

KVXLocalNetworkServer::~KVXLocalNetworkServer() {
  // Connections can outlive the server, as connectionsByID() lets others copy the pointers, so
  // they are closed explicitly.
  for (auto& [id, c] : connectionsByID_) c->cancel();
}

void KVXLocalNetworkServer::setEndpoint(std::uint16_t port, std::optional<std::string> bindAddress) {
  port_ = port;
  bindAddress_ = std::move(bindAddress);
}

std::optional<std::uint16_t> KVXLocalNetworkServer::listeningPort() const {
  if (!listener_) return std::nullopt;
  return listener_->port();
}

bool KVXLocalNetworkServer::start() {
  if (listener_) return true;
  dizodi::platform::TcpListenerEvents events;
  // The server owns the listener, so a strong pointer in its events would keep both alive for
  // good.
  std::weak_ptr<KVXLocalNetworkServer> weak = weak_from_this();
  events.onAccept = [weak](std::unique_ptr<dizodi::platform::TcpConnection> c) {
    if (auto self = weak.lock()) self->didAccept(std::move(c));
  };
  events.onFailed = [weak](std::string error) {
    if (auto self = weak.lock()) self->listenerDidFail(error);
  };
  events.limits = {kMaxConnections,     kMaxAcceptsPerSecond, kAcceptBurst, kMaxAcceptsPerAddressPerSecond,
                   kAddressAcceptBurst, kListenBacklog};
  auto listening = dizodi::platform::tcpNetwork()->listen(port_, std::move(events), bindAddress_);
  if (!listening.ok()) {
    localNetworkLog("server could not listen on port " + std::to_string(port_) + ": " +
                    listening.error().description());
    return false;
  }
  listener_ = std::move(listening).value();
  if (!delegate.expired()) localNetworkLog("server ready on port " + std::to_string(listener_->port()));
  return true;
}

void KVXLocalNetworkServer::listenerDidFail(const std::string& error) {
  localNetworkLog("server did fail, error: " + error);
  // start() returns early while listener_ is set, so the failed listener must go before a new one
  // can be created.
  stop();
}

void KVXLocalNetworkServer::didAccept(std::unique_ptr<dizodi::platform::TcpConnection> tcp) {
  auto connection = std::make_shared<KVXLocalNetworkConnection>(std::move(tcp), nextConnectionId(), kIdleTimeout);
  // makeRoomFor() runs only when the places are full, and closes a connection as a side effect.
  // The new one is not in the map yet, so it cannot be chosen. With 16 silent connections opened
  // 50 ms ago nothing may be closed, and the new one waits.
  const bool waits = placesTaken() >= kMaxConnections && !makeRoomFor(connection->peerAddress(), false);
  if (waits && waiting_.size() >= kMaxWaitingNewcomers) {
    if (waiting_.empty()) {
      localNetworkLog(std::to_string(kMaxConnections) + " connections are open and the others are new: closing " +
                      connection->description() + " at once");
      connection->cancel();
      return;
    }
    // The oldest waiting has had the longest to speak.
    auto oldest = connectionsByID_.extract(*waiting_.begin()).mapped();
    // Ids grow with each accept, so the first in the set is the oldest. It leaves both containers,
    // since cancel() does not call connectionClosed().
    waiting_.erase(waiting_.begin());
    localNetworkLog(std::to_string(kMaxWaitingNewcomers) + " new connections wait for a place: closing the oldest (" +
                    oldest->description() + ")");
    oldest->cancel();
  }
  // Delegate, map entry and waiting mark must be in place before start(): a frame from an id that
  // is not in the map gets no answer.
  connection->delegate = weak_from_this();
  connectionsByID_[connection->id] = connection;
  if (waits) waiting_.insert(connection->id);
  localNetworkLog("Server accepted " + connection->description() +
                  (waits ? std::string(", waiting for a place until it sends a frame") : std::string()));
  connection->start();
}

void KVXLocalNetworkServer::takePlace(KVXLocalNetworkConnection& connection) {
  // Room is made while it still waits, so it is never the one closed for it
  // (nor counted in its address's share).
  if (placesTaken() >= kMaxConnections) makeRoomFor(connection.peerAddress(), true);
  // Ends the wait, which raises placesTaken() by one: 16 places go to 15 with the one closed above
  // and back to 16 here. When full, and with `spoke` true, there is a candidate to close, so the
  // result is not checked.
  waiting_.erase(connection.id);
}

bool KVXLocalNetworkServer::makeRoomFor(const std::string& address, bool spoke) {
  // An address that holds its share already makes room from its own
  // connections, so churn from one peer never closes another's.
  const std::string key = dizodi::platform::addressShareKey(address);
  auto holdsPlace = [&](const auto& entry) { return !waiting_.contains(entry.first); };
  auto own = [&](const KVXLocalNetworkConnection& c) {
    return dizodi::platform::addressShareKey(c.peerAddress()) == key;
  };
  std::size_t fromAddress = 0;
  for (const auto& entry : connectionsByID_) fromAddress += holdsPlace(entry) && own(*entry.second) ? 1 : 0;
  // With four places held, only the address's own connections are candidates below; with three,
  // those of every address are.
  const bool ownOnly = fromAddress >= kMaxConnectionsPerAddress;
  const auto now = dizodi::platform::libraryQueue()->now();
  // One that never delivered a frame goes first, the newest first, so a burst
  // of new connections closes its own and not a hub's that is about to be
  // read; but none in its grace, unless for one that spoke (then the oldest
  // in its grace, which has had the longest). Then, while no new one waits
  // in its grace, the one idle the longest (the oldest among equals).
  auto fresh = connectionsByID_.end();
  auto young = connectionsByID_.end();
  auto idle = connectionsByID_.end();
  // The map runs in order of acceptance, so the strict comparisons keep the older of two equals,
  // and the >= for `fresh` keeps the newer.
  for (auto it = connectionsByID_.begin(); it != connectionsByID_.end(); ++it) {
    const auto& c = *it->second;
    if (!holdsPlace(*it) || (ownOnly && !own(c))) continue;
    if (c.delivered()) {
      if (idle == connectionsByID_.end() || c.lastActivity() < idle->second->lastActivity()) idle = it;
    } else if (now - c.openedAt() < kEvictionGrace) {
      if (young == connectionsByID_.end() || c.openedAt() < young->second->openedAt()) young = it;
    } else if (fresh == connectionsByID_.end() || c.openedAt() >= fresh->second->openedAt()) {
      fresh = it;
    }
  }
  const bool graceWaits = young != connectionsByID_.end();
  // Take one connection that delivered 40 seconds ago and a silent one opened 50 ms ago. A mere
  // newcomer closes neither and waits; one that spoke closes the silent one. At 200 ms the silent
  // one is past its grace and goes in both cases.
  auto victim = fresh != connectionsByID_.end() ? fresh : graceWaits ? (spoke ? young : connectionsByID_.end()) : idle;
  if (victim == connectionsByID_.end()) return false;
  // Holds the connection past the erase, since the log line and cancel() still need it.
  auto connection = victim->second;
  connectionsByID_.erase(victim);
  localNetworkLog(std::to_string(kMaxConnections) + " connections are open: closing " +
                  (connection->delivered() ? "the one idle the longest (" : "one that never sent a frame (") +
                  connection->description() + ")");
  connection->cancel();
  return true;
}

void KVXLocalNetworkServer::stop() {
  listener_.reset();
  stopAllConnections();
}

void KVXLocalNetworkServer::stopAllConnections() {
  waiting_.clear();
  // The map is emptied first, so it holds none of these while they close. cancel() does not
  // report, hence the closing line is logged here.
  auto connections = std::exchange(connectionsByID_, {});
  for (auto& [id, c] : connections) {
    c->cancel();
    localNetworkLog("Server connection closed (" + c->description() + ")");
  }
}

void KVXLocalNetworkServer::connectionOpened(KVXLocalNetworkConnection& connection) {
  localNetworkLog("Server connection opened (" + connection.description() + ")");
}

void KVXLocalNetworkServer::connectionClosed(KVXLocalNetworkConnection& connection) {
  localNetworkLog("Server connection closed (" + connection.description() + ")");
  // end() holds a pointer across this call, so `connection` is still valid after the erase.
  connectionsByID_.erase(connection.id);
  waiting_.erase(connection.id);
}

void KVXLocalNetworkServer::connectionError(KVXLocalNetworkConnection& connection, const std::string& error) {
  localNetworkLog("Server connection error: " + error + " (" + connection.description() + ")");
}

void KVXLocalNetworkServer::connectionStartReceivedData(KVXLocalNetworkConnection& connection,
                                                        const std::vector<std::uint8_t>&) {
  auto it = connectionsByID_.find(connection.id);
  if (it == connectionsByID_.end()) return;
  // Comes before the answer, at the first non-zero prefix and not at the whole body. It may erase
  // another entry of the map, which leaves `it` valid.
  if (waiting_.contains(connection.id)) takePlace(connection);
  it->second->send({0x01});
}

void KVXLocalNetworkServer::connectionReceivedData(KVXLocalNetworkConnection& connection,
                                                   const std::vector<std::uint8_t>& data) {
  if (auto d = delegate.lock()) d->didReceiveData(data, connection.id);
}
