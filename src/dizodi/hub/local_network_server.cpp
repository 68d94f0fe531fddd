#include "dizodi/hub/local_network_server.h"

#include <atomic>
#include <utility>

#include "dizodi/platform/log.h"

namespace {

constexpr std::size_t kMaxBody = 0xFFFF;

// Connection ids: process-wide, never reused.
std::int64_t nextConnectionId() {
  static std::atomic<std::int64_t> counter{0};
  return counter.fetch_add(1);
}

void log(const std::string& text) { dizodi::logLine("DIZodi: local network: " + text); }

}  // namespace

// ---------------------------------------------------------------------------
// KVXLocalNetworkConnection

KVXLocalNetworkConnection::KVXLocalNetworkConnection(std::unique_ptr<dizodi::platform::TcpConnection> connection,
                                                     std::int64_t id, std::chrono::steady_clock::duration idleTimeout)
    : id(id), connection_(std::move(connection)), idleTimeout_(idleTimeout) {}

KVXLocalNetworkConnection::~KVXLocalNetworkConnection() { idleTimer_.cancel(); }

std::string KVXLocalNetworkConnection::description() const {
  return "connection " + std::to_string(id) + (connection_ ? " from " + connection_->peer() : std::string());
}

void KVXLocalNetworkConnection::start() {
  // An accepted socket is connected already.
  if (auto d = delegate.lock()) d->connectionOpened(*this);
  if (ended_) return;
  touch();
  receive();
}

void KVXLocalNetworkConnection::touch() {
  idleTimer_.cancel();
  idleTimer_ = dizodi::platform::libraryQueue()->postAfter(idleTimeout_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->ended_) return;
    log(self->description() + " idle, closing it");
    self->end();
  });
}

void KVXLocalNetworkConnection::receive() {
  if (ended_) return;
  connection_->readExactly(2, [weak = weak_from_this()](dizodi::platform::TcpReadResult prefix) {
    auto self = weak.lock();
    if (!self || self->ended_) return;
    if (prefix.endOfStream) {
      self->end();
      return;
    }
    if (prefix.error) {
      self->reportError(*prefix.error);
      return;
    }
    self->touch();
    const std::size_t size = (std::size_t{prefix.bytes[0]} << 8) | prefix.bytes[1];
    if (size == 0) {
      log("Received size prefix of 0");
      self->receive();
      return;
    }
    log("Read " + std::to_string(size) + " bytes");
    if (auto d = self->delegate.lock()) d->connectionStartReceivedData(*self, prefix.bytes);
    if (self->ended_) return;
    self->connection_->readExactly(size, [weak](dizodi::platform::TcpReadResult body) {
      auto self = weak.lock();
      if (!self || self->ended_) return;
      if (!body.bytes.empty()) {
        if (auto d = self->delegate.lock()) d->connectionReceivedData(*self, body.bytes);
        if (self->ended_) return;
      }
      if (body.endOfStream) {
        self->end();
      } else if (body.error) {
        self->reportError(*body.error);
      } else {
        self->touch();
        self->receive();
      }
    });
  });
}

void KVXLocalNetworkConnection::reportError(const std::string& error) {
  if (auto d = delegate.lock()) d->connectionError(*this, error);
  // A connection that cannot read any more is of no use: close and forget it.
  end();
}

void KVXLocalNetworkConnection::send(const std::vector<std::uint8_t>& body) {
  if (ended_) return;
  if (body.size() > kMaxBody) {
    if (auto d = delegate.lock()) d->connectionError(*this, "a body of " + std::to_string(body.size()) +
                                                              " bytes does not fit a two-byte length");
    return;
  }
  log("Send " + std::to_string(body.size()) + " bytes");
  std::vector<std::uint8_t> prefix{static_cast<std::uint8_t>(body.size() >> 8),
                                   static_cast<std::uint8_t>(body.size() & 0xFF)};
  connection_->write({std::move(prefix), body}, [weak = weak_from_this()](std::optional<std::string> error) {
    auto self = weak.lock();
    if (!self || !error || self->ended_) return;
    if (auto d = self->delegate.lock()) d->connectionError(*self, *error);
  });
}

void KVXLocalNetworkConnection::cancel() {
  ended_ = true;
  idleTimer_.cancel();
  connection_->close();
}

void KVXLocalNetworkConnection::end() {
  if (ended_) return;
  auto keep = shared_from_this();
  cancel();
  if (auto d = delegate.lock()) d->connectionClosed(*this);
}

// ---------------------------------------------------------------------------
// KVXLocalNetworkServer

KVXLocalNetworkServer::KVXLocalNetworkServer(std::uint16_t port, std::optional<std::string> bindAddress)
    : port_(port), bindAddress_(std::move(bindAddress)) {}

KVXLocalNetworkServer::~KVXLocalNetworkServer() {
  for (auto& [id, c] : connectionsByID_) c->cancel();
}

std::optional<std::uint16_t> KVXLocalNetworkServer::listeningPort() const {
  if (!listener_) return std::nullopt;
  return listener_->port();
}

bool KVXLocalNetworkServer::start() {
  if (listener_) return true;
  dizodi::platform::TcpListenerEvents events;
  std::weak_ptr<KVXLocalNetworkServer> weak = weak_from_this();
  events.onAccept = [weak](std::unique_ptr<dizodi::platform::TcpConnection> c) {
    if (auto self = weak.lock()) self->didAccept(std::move(c));
  };
  events.onFailed = [weak](std::string error) {
    if (auto self = weak.lock()) self->listenerDidFail(error);
  };
  std::string error;
  listener_ = dizodi::platform::tcpNetwork()->listen(port_, std::move(events), bindAddress_, &error);
  if (!listener_) {
    log("server could not listen on port " + std::to_string(port_) + ": " + error);
    return false;
  }
  if (!delegate.expired()) log("server ready on port " + std::to_string(listener_->port()));
  return true;
}

void KVXLocalNetworkServer::listenerDidFail(const std::string& error) {
  log("server did fail, error: " + error);
  listener_.reset();
  stopAllConnections();
}

void KVXLocalNetworkServer::didAccept(std::unique_ptr<dizodi::platform::TcpConnection> tcp) {
  if (connectionsByID_.size() >= kMaxConnections) {
    log("refused a connection from " + tcp->peer() + ": " + std::to_string(kMaxConnections) +
        " connections are open");
    tcp->close();
    return;
  }
  auto connection = std::make_shared<KVXLocalNetworkConnection>(std::move(tcp), nextConnectionId(), kIdleTimeout);
  connection->delegate = weak_from_this();
  connectionsByID_[connection->id] = connection;
  log("Server accepted " + connection->description());
  connection->start();
}

void KVXLocalNetworkServer::stopAllConnections() {
  auto connections = std::exchange(connectionsByID_, {});
  for (auto& [id, c] : connections) {
    c->cancel();
    log("Server connection closed (" + c->description() + ")");
  }
}

void KVXLocalNetworkServer::connectionOpened(KVXLocalNetworkConnection& connection) {
  log("Server connection opened (" + connection.description() + ")");
}

void KVXLocalNetworkServer::connectionClosed(KVXLocalNetworkConnection& connection) {
  log("Server connection closed (" + connection.description() + ")");
  connectionsByID_.erase(connection.id);
}

void KVXLocalNetworkServer::connectionError(KVXLocalNetworkConnection& connection, const std::string& error) {
  log("Server connection error: " + error + " (" + connection.description() + ")");
}

void KVXLocalNetworkServer::connectionStartReceivedData(KVXLocalNetworkConnection& connection,
                                                        const std::vector<std::uint8_t>&) {
  auto it = connectionsByID_.find(connection.id);
  if (it != connectionsByID_.end()) it->second->send({0x01});
}

void KVXLocalNetworkServer::connectionReceivedData(KVXLocalNetworkConnection& connection,
                                                   const std::vector<std::uint8_t>& data) {
  log("received " + std::to_string(data.size()) + " bytes on connection " + std::to_string(connection.id));
  if (auto d = delegate.lock()) d->didReceiveData(data, connection.id);
}
