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

// The kept browse of one home's service type: the services it has resolved
// (once it has told) and the exchanges waiting for its next results.
struct KVXLocalNetworkHelper::ServiceWatch {
  std::string type;
  std::unique_ptr<dizodi::platform::DnssdBrowse> browse;
  std::optional<std::vector<dizodi::platform::DnssdService>> announced;
  std::vector<std::weak_ptr<Exchange>> exchanges;
  dizodi::platform::Scheduler::Clock::time_point lastUsed;
};

// One exchange: its connections, its deadline and its completion.
class KVXLocalNetworkHelper::Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::weak_ptr<KVXLocalNetworkHelper> owner, std::vector<std::uint8_t> frame,
           std::vector<std::string> targets, std::function<void(bool)> completion)
      : owner_(std::move(owner)),
        frame_(std::move(frame)),
        targets_(std::move(targets)),
        completion_(std::move(completion)) {}

  void start(const std::shared_ptr<dizodi::platform::Scheduler>& queue, const std::shared_ptr<ServiceWatch>& watch) {
    std::weak_ptr<Exchange> weak = weak_from_this();
    deadline_ = queue->postAfter(kDeadline, [weak] {
      if (auto self = weak.lock()) self->finish(false);
    });
    if (!watch) {
      // Discovery is unavailable: no hub can be found, so fail now rather
      // than at the deadline.
      queue->post([weak] {
        if (auto self = weak.lock()) self->finish(false);
      });
      return;
    }
    auto& waiting = watch->exchanges;
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(), [](const auto& w) { return w.expired(); }),
                  waiting.end());
    waiting.push_back(weak);
    watch_ = watch;  // kept while the exchange runs, however many homes come after
    if (watch->announced) onResults(*watch->announced);
  }

  // Reports `ok` once and releases everything the exchange holds.
  void finish(bool ok) {
    if (done_) return;
    done_ = true;
    auto keep = shared_from_this();
    deadline_.cancel();
    watch_.reset();
    sends_.clear();
    if (auto owner = owner_.lock()) owner->exchanges_.erase(keep);
    if (auto completion = std::exchange(completion_, nullptr)) completion(ok);
  }

  void onResults(const std::vector<dizodi::platform::DnssdService>& found) {
    for (const auto& service : found) {
      if (done_) return;
      if (!nameMatches(service.name, targets_)) continue;
      if (sends_.size() >= kMaxServicesPerExchange) return;
      // A service already handled by this exchange is not sent to again.
      if (!handled_.insert(service.name + "\n" + service.host + ":" + std::to_string(service.port)).second) continue;
      sendTo(service);
    }
  }

 private:
  // Connects, sends the frame and reads the reply on the network's side; the
  // outcome comes back in one piece.
  void sendTo(const dizodi::platform::DnssdService& service) {
    auto onOutcome = [weak = weak_from_this()](dizodi::platform::TcpExchangeResult r) {
      auto self = weak.lock();
      // A connection that never opens leaves it to the deadline.
      if (!self || self->done_ || !r.connected) return;
      const bool ok = !r.writeError && isSuccess(r.reply);
      if (ok) dizodi::logLine("DIZodi: ---------loc ctl");
      self->finish(ok);
    };
    sends_.push_back(dizodi::platform::tcpNetwork()->exchange(service.host, service.port, frame_, 2, kReplyChunk,
                                                              std::move(onOutcome)));
  }

  // Two bytes (or one the hub ended the stream after) reading 1.
  static bool isSuccess(const dizodi::platform::TcpReadResult& r) {
    if (r.bytes.empty() || (r.error && r.bytes.size() < 2)) return false;
    return bytesToUInt16(r.bytes) == 1;
  }

  std::weak_ptr<KVXLocalNetworkHelper> owner_;
  std::vector<std::uint8_t> frame_;
  std::vector<std::string> targets_;
  std::function<void(bool)> completion_;
  std::shared_ptr<ServiceWatch> watch_;
  std::vector<std::unique_ptr<dizodi::platform::TcpExchange>> sends_;  // one per hub service sent to
  std::set<std::string> handled_;
  dizodi::platform::TimerHandle deadline_;
  bool done_ = false;
};

std::shared_ptr<KVXLocalNetworkHelper::ServiceWatch> KVXLocalNetworkHelper::watchFor(const std::string& serviceType) {
  const auto now = dizodi::platform::libraryQueue()->now();
  auto same = std::find_if(watches_.begin(), watches_.end(), [&](const auto& w) { return w->type == serviceType; });
  if (same != watches_.end() && now - (*same)->lastUsed < kBrowseKeptFor) {
    auto watch = *same;
    watch->lastUsed = now;
    watches_.erase(same);
    watches_.push_back(watch);
    return watch;
  }
  // Browses unused for long are stopped, and the least recently used one
  // makes room for the new one.
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                [&](const auto& w) { return now - w->lastUsed >= kBrowseKeptFor; }),
                 watches_.end());
  if (watches_.size() >= kKeptBrowses) watches_.erase(watches_.begin());
  auto watch = std::make_shared<ServiceWatch>();
  watch->type = serviceType;
  watch->lastUsed = now;
  std::weak_ptr<ServiceWatch> weak = watch;
  auto browse = dizodi::platform::dnssdBrowser()->browse(serviceType, kDomain,
                                                         [weak](std::vector<dizodi::platform::DnssdService> found) {
                                                           auto watch = weak.lock();
                                                           if (!watch) return;
                                                           watch->announced = std::move(found);
                                                           // An exchange may end while its neighbours are told.
                                                           auto waiting = watch->exchanges;
                                                           for (const auto& w : waiting) {
                                                             if (auto exchange = w.lock())
                                                               exchange->onResults(*watch->announced);
                                                           }
                                                         });
  // Every command meets an unavailable discovery: it is said once, and again
  // only after a browse started in between.
  if (!browse.ok()) {
    if (!discoveryUnavailableTold_) {
      dizodi::logLine("DIZodi: local network: service discovery is not available (" + browse.error() +
                      "); commands to hubs go through the cloud");
    }
    discoveryUnavailableTold_ = true;
    return nullptr;
  }
  discoveryUnavailableTold_ = false;
  watch->browse = std::move(browse).value();
  watches_.push_back(watch);
  return watch;
}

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
  exchange->start(dizodi::platform::libraryQueue(), watchFor("_" + serviceName + "._tcp"));
}

void KVXLocalNetworkHelper::cancel() {
  auto running = exchanges_;
  for (const auto& e : running) e->finish(false);
  watches_.clear();
}

void KVXLocalNetworkHelper::shutDown() {
  if (shutDown_) return;
  shutDown_ = true;
  hostSettings_ = nullptr;
  cancel();
  server_->stop();
}

// The listener says the bodies it hands over, a line a minute per
// connection with their count: one line per body would let a peer flood the log.
void KVXLocalNetworkHelper::didReceiveData(const std::vector<std::uint8_t>&, std::int64_t) {}
