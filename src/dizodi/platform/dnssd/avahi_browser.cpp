// The default DNS-SD browser on Avahi's Bonjour-compatible API. Each browse
// and each resolve is a service reference whose socket is watched on the
// network thread; results are collected there and handed to the library
// queue as whole sets.
#include <arpa/inet.h>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <dns_sd.h>
#include <map>
#include <tuple>
#include <utility>

#include "dizodi/platform/dnssd/dnssd_browser.h"
#include "dizodi/platform/internal/process_slot.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/platform/tcp/internal/network_thread.h"

namespace dizodi::platform {
namespace {

using Token = detail::OwnerToken;

// One service reference with its socket watch; network thread only.
class Watched {
 public:
  Watched(DNSServiceRef ref, asio::io_context& io) : ref_(ref), fd_(io, DNSServiceRefSockFD(ref)) {}
  ~Watched() {
    asio::error_code ec;
    fd_.cancel(ec);
    fd_.release();  // the reference owns the socket
    DNSServiceRefDeallocate(ref_);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  // Processes replies whenever the socket is readable, until cancelled.
  void watch(std::weak_ptr<void> owner) {
    fd_.async_wait(asio::posix::stream_descriptor::wait_read, [this, owner](const asio::error_code& ec) {
      if (ec || owner.expired()) return;
      if (DNSServiceProcessResult(ref_) != kDNSServiceErr_NoError) return;
      if (!owner.expired()) watch(owner);
    });
  }

 private:
  DNSServiceRef ref_;
  asio::posix::stream_descriptor fd_;
};

using Key = std::tuple<std::string, std::string, std::string>;  // name, type, domain

// The network-thread side of one browse.
class BrowseCore : public std::enable_shared_from_this<BrowseCore> {
 public:
  BrowseCore(std::shared_ptr<Scheduler> queue, std::weak_ptr<Token> token, DnssdBrowser::ResultsHandler handler)
      : queue_(std::move(queue)), token_(std::move(token)), handler_(std::move(handler)) {}

  void start(DNSServiceRef browseRef) {
    browse_ = std::make_unique<Watched>(browseRef, detail::networkContext());
    browse_->watch(weak_from_this());
  }

  void stop() {
    resolves_.clear();
    browse_.reset();
  }

  static void DNSSD_API onBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                 DNSServiceErrorType error, const char* name, const char* type, const char* domain,
                                 void* context) {
    auto* self = static_cast<BrowseCore*>(context);
    if (error != kDNSServiceErr_NoError || !name || !type || !domain) return;
    Key key{name, type, domain};
    if (flags & kDNSServiceFlagsAdd) {
      if (self->resolves_.count(key)) return;
      DNSServiceRef ref = nullptr;
      auto* pending = new std::pair<BrowseCore*, Key>(self, key);
      if (DNSServiceResolve(&ref, 0, interfaceIndex, name, type, domain, &BrowseCore::onResolve, pending) !=
          kDNSServiceErr_NoError) {
        delete pending;
        return;
      }
      self->pending_[key].reset(pending);
      auto watched = std::make_unique<Watched>(ref, detail::networkContext());
      watched->watch(self->weak_from_this());
      self->resolves_[key] = std::move(watched);
    } else {
      self->resolves_.erase(key);
      self->pending_.erase(key);
      if (self->found_.erase(key)) self->publish();
    }
  }

  static void DNSSD_API onResolve(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error, const char*,
                                  const char* host, uint16_t portNetworkOrder, uint16_t, const unsigned char*,
                                  void* context) {
    auto* pending = static_cast<std::pair<BrowseCore*, Key>*>(context);
    BrowseCore* self = pending->first;
    if (error != kDNSServiceErr_NoError || !host) return;
    const auto& [name, type, domain] = pending->second;
    self->found_[pending->second] = DnssdService{name, type, domain, host, ntohs(portNetworkOrder)};
    self->publish();
  }

 private:
  void publish() {
    std::vector<DnssdService> results;
    for (const auto& [k, s] : found_) results.push_back(s);
    queue_->post([token = token_, handler = handler_, results = std::move(results)]() mutable {
      if (token.lock() && handler) handler(std::move(results));
    });
  }

  std::shared_ptr<Scheduler> queue_;
  std::weak_ptr<Token> token_;
  DnssdBrowser::ResultsHandler handler_;
  std::unique_ptr<Watched> browse_;
  std::map<Key, std::unique_ptr<Watched>> resolves_;
  std::map<Key, std::unique_ptr<std::pair<BrowseCore*, Key>>> pending_;
  std::map<Key, DnssdService> found_;
};

class AvahiBrowse final : public DnssdBrowse {
 public:
  AvahiBrowse(std::shared_ptr<BrowseCore> core, std::shared_ptr<Token> token)
      : core_(std::move(core)), token_(std::move(token)) {}
  ~AvahiBrowse() override {
    token_.reset();
    asio::post(detail::networkContext(), [core = std::move(core_)] { core->stop(); });
  }

 private:
  std::shared_ptr<BrowseCore> core_;
  std::shared_ptr<Token> token_;
};

class AvahiDnssdBrowser final : public DnssdBrowser {
 public:
  BrowseResult browse(const std::string& type, const std::string& domain, ResultsHandler onResults) override {
    auto token = std::make_shared<Token>();
    auto core = std::make_shared<BrowseCore>(libraryQueue(), token, std::move(onResults));
    DNSServiceRef ref = nullptr;
    DNSServiceErrorType rc = DNSServiceBrowse(&ref, 0, kDNSServiceInterfaceIndexAny, type.c_str(), domain.c_str(),
                                              &BrowseCore::onBrowse, core.get());
    if (rc != kDNSServiceErr_NoError || !ref) {
      return "error " + std::to_string(rc) + "; is the avahi daemon running?";
    }
    asio::post(detail::networkContext(), [core, ref] { core->start(ref); });
    return std::unique_ptr<DnssdBrowse>(std::make_unique<AvahiBrowse>(std::move(core), std::move(token)));
  }
};

}  // namespace

std::shared_ptr<DnssdBrowser> makeAvahiDnssdBrowser() { return std::make_shared<AvahiDnssdBrowser>(); }

std::shared_ptr<DnssdBrowser> dnssdBrowser() {
  return dizodi::detail::processSlot<DnssdBrowser>().get(makeAvahiDnssdBrowser);
}

void setDnssdBrowser(std::shared_ptr<DnssdBrowser> browser) {
  dizodi::detail::processSlot<DnssdBrowser>().set(std::move(browser));
}

}  // namespace dizodi::platform
