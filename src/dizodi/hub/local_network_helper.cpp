#include "dizodi/hub/local_network_helper.h"

#include <algorithm>
#include <utility>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/dnssd/dnssd_browser.h"
#include "dizodi/platform/log.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/platform/tcp/tcp.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/rest/api_client.h"

namespace {

constexpr std::size_t kReplyChunk = 64;

bool isAlphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `target` occurs in `name` as a whole element: neither a letter nor a digit
// touches it on either side ("Hub-<uuid>" names the hub <uuid>, not a hub
// whose uuid is a part of it).
bool holdsElement(const std::string& name, const std::string& target) {
  for (std::size_t at = name.find(target); at != std::string::npos; at = name.find(target, at + 1)) {
    const std::size_t end = at + target.size();
    if ((at == 0 || !isAlphanumeric(name[at - 1])) && (end == name.size() || !isAlphanumeric(name[end]))) return true;
  }
  return false;
}

bool nameMatches(const std::string& serviceName, const std::vector<std::string>& targets) {
  return std::any_of(targets.begin(), targets.end(),
                     [&](const std::string& t) { return !t.empty() && holdsElement(serviceName, t); });
}

}  // namespace

// One exchange: its browse, its connections, its deadline and its completion.
class KVXLocalNetworkHelper::Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::weak_ptr<KVXLocalNetworkHelper> owner, std::vector<std::uint8_t> frame,
           std::vector<std::string> targets, std::function<void(bool)> completion)
      : owner_(std::move(owner)),
        frame_(std::move(frame)),
        targets_(std::move(targets)),
        completion_(std::move(completion)) {}

  void start(const std::string& serviceType) {
    auto queue = dizodi::platform::libraryQueue();
    std::weak_ptr<Exchange> weak = weak_from_this();
    deadline_ = queue->postAfter(kDeadline, [weak] {
      if (auto self = weak.lock()) self->finish(false);
    });
    browse_ = dizodi::platform::dnssdBrowser()->browse(serviceType, kDomain,
                                                       [weak](std::vector<dizodi::platform::DnssdService> found) {
                                                         if (auto self = weak.lock()) self->onResults(found);
                                                       });
    if (!browse_) {
      // Discovery is unavailable: no hub can be found, so fail now rather
      // than at the deadline.
      queue->post([weak] {
        if (auto self = weak.lock()) self->finish(false);
      });
    }
  }

  // Reports `ok` once and releases everything the exchange holds.
  void finish(bool ok) {
    if (done_) return;
    done_ = true;
    auto keep = shared_from_this();
    deadline_.cancel();
    browse_.reset();
    connections_.clear();
    if (auto owner = owner_.lock()) owner->exchanges_.erase(keep);
    if (auto completion = std::exchange(completion_, nullptr)) completion(ok);
  }

 private:
  void onResults(const std::vector<dizodi::platform::DnssdService>& found) {
    for (const auto& service : found) {
      if (done_) return;
      if (!nameMatches(service.name, targets_)) continue;
      if (connections_.size() >= kMaxServicesPerExchange) return;
      // A service already handled by this exchange is not sent to again.
      if (!handled_.insert(service.name + "\n" + service.host + ":" + std::to_string(service.port)).second) continue;
      connectTo(service);
    }
  }

  void connectTo(const dizodi::platform::DnssdService& service) {
    auto index = connections_.size();
    std::weak_ptr<Exchange> weak = weak_from_this();
    connections_.push_back(dizodi::platform::tcpNetwork()->connect(
        service.host, service.port, [weak, index](std::optional<std::string> error) {
          auto self = weak.lock();
          if (!self || self->done_ || error) return;  // a connection that never opens leaves it to the deadline
          self->sendOn(index);
        }));
  }

  void sendOn(std::size_t index) {
    std::weak_ptr<Exchange> weak = weak_from_this();
    connections_[index]->write({frame_}, [weak](std::optional<std::string> error) {
      auto self = weak.lock();
      if (self && error) self->finish(false);
    });
    readReply(index, std::make_shared<std::vector<std::uint8_t>>());
  }

  // Reads until the reply holds two bytes or the hub ends the stream.
  void readReply(std::size_t index, std::shared_ptr<std::vector<std::uint8_t>> reply) {
    std::weak_ptr<Exchange> weak = weak_from_this();
    connections_[index]->readSome(kReplyChunk, [weak, index, reply](dizodi::platform::TcpReadResult r) {
      auto self = weak.lock();
      if (!self || self->done_) return;
      reply->insert(reply->end(), r.bytes.begin(), r.bytes.end());
      if (reply->size() < 2 && !r.endOfStream && !r.error) {
        self->readReply(index, reply);
        return;
      }
      if (reply->empty() || (r.error && reply->size() < 2)) {
        self->finish(false);
        return;
      }
      if (bytesToUInt16(*reply) == 1) {
        dizodi::logLine("DIZodi: ---------loc ctl");
        self->finish(true);
      } else {
        self->finish(false);
      }
    });
  }

  std::weak_ptr<KVXLocalNetworkHelper> owner_;
  std::vector<std::uint8_t> frame_;
  std::vector<std::string> targets_;
  std::function<void(bool)> completion_;
  std::unique_ptr<dizodi::platform::DnssdBrowse> browse_;
  std::vector<std::unique_ptr<dizodi::platform::TcpConnection>> connections_;
  std::set<std::string> handled_;
  dizodi::platform::TimerHandle deadline_;
  bool done_ = false;
};

std::shared_ptr<KVXLocalNetworkHelper> KVXLocalNetworkHelper::make(std::uint16_t listenerPort,
                                                                   std::optional<std::string> bindAddress) {
  std::shared_ptr<KVXLocalNetworkHelper> helper(new KVXLocalNetworkHelper());
  helper->server_ = std::make_shared<KVXLocalNetworkServer>(listenerPort, std::move(bindAddress));
  helper->server_->delegate = helper;
  return helper;
}

std::shared_ptr<KVXLocalNetworkHelper> KVXLocalNetworkHelper::make(HostSettingsSource hostSettings) {
  auto helper = make();
  helper->hostSettings_ = std::move(hostSettings);
  return helper;
}

KVXLocalNetworkHelper::~KVXLocalNetworkHelper() = default;

void KVXLocalNetworkHelper::startServer() {
  if (shutDown_) return;
  if (auto settings = hostSettings_ ? hostSettings_() : nullptr) {
    std::optional<std::string> address;
    if (!settings->localListenerAddress.empty()) address = settings->localListenerAddress;
    server_->setEndpoint(settings->localListenerPort, std::move(address));
  }
  server_->start();
}

void KVXLocalNetworkHelper::send(const std::vector<std::uint8_t>& frame, const std::vector<std::string>& targets,
                                 const std::string& serviceName, std::function<void(bool)> completion) {
  std::vector<std::uint8_t> copy = frame;
  // The port the listener is bound to (the configured one may be 0: any).
  if (shutDown_ || !KVXMsgBytes::setFramePort(server_->listeningPort().value_or(server_->port()), copy)) {
    dizodi::platform::libraryQueue()->post([completion = std::move(completion)] {
      if (completion) completion(false);
    });
    return;
  }
  auto exchange = std::make_shared<Exchange>(weak_from_this(), std::move(copy), targets, std::move(completion));
  exchanges_.insert(exchange);
  exchange->start("_" + serviceName + "._tcp");
}

void KVXLocalNetworkHelper::cancel() {
  auto running = exchanges_;
  for (const auto& e : running) e->finish(false);
}

void KVXLocalNetworkHelper::shutDown() {
  if (shutDown_) return;
  shutDown_ = true;
  hostSettings_ = nullptr;
  cancel();
  server_->stop();
}

void KVXLocalNetworkHelper::didReceiveData(const std::vector<std::uint8_t>& data, std::int64_t connectionID) {
  dizodi::logLine("DIZodi: local network: id: " + std::to_string(connectionID) + " - received " +
                  std::to_string(data.size()) + " bytes");
}
