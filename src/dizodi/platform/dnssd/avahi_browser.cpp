// The default DNS-SD browser on Avahi's client API. Each browse has its own
// connection to the avahi daemon, driven by Avahi's threaded poll: browse and
// resolve events arrive on that poll's thread, which keeps what was found and
// hands each new whole set to the library queue.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/platform/dnssd/dnssd_browser.h"
#include "dizodi/platform/dnssd/internal/avahi_results.h"
#include "dizodi/platform/internal/process_slot.h"
#include "dizodi/platform/scheduler.h"

namespace dizodi::platform {
namespace {

using detail::AvahiInstance;

// Alive while the browse is: results posted after it ended are dropped.
struct BrowseAlive {};

// Lets go of the threaded poll, the client and everything made on it.
struct AvahiPollDeleter {
  void operator()(AvahiThreadedPoll* poll) const { avahi_threaded_poll_free(poll); }
};
struct AvahiClientDeleter {
  void operator()(AvahiClient* client) const { avahi_client_free(client); }
};

// What the poll thread keeps of one browse. Made and torn down by the owner
// while the poll thread is not running; in between, only the poll thread
// touches it.
class BrowseCore {
 public:
  BrowseCore(std::shared_ptr<Scheduler> queue, std::weak_ptr<BrowseAlive> token, DnssdBrowser::ResultsHandler handler)
      : queue_(std::move(queue)), token_(std::move(token)), handler_(std::move(handler)) {}

  static void onBrowse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                       AvahiLookupResultFlags, void* context) {
    auto* self = static_cast<BrowseCore*>(context);
    if ((event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) || !name || !type || !domain) return;
    const AvahiInstance instance{name, type, domain, protocol, interface};
    if (event == AVAHI_BROWSER_REMOVE) {
      self->resolvers_.erase(instance);
      if (self->results_.remove(instance)) self->publish();
      return;
    }
    if (!self->results_.add(instance)) return;
    AvahiServiceResolver* resolver =
        avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface, protocol, name, type, domain,
                                   protocol, static_cast<AvahiLookupFlags>(0), &BrowseCore::onResolve, self);
    if (resolver) self->resolvers_.emplace(instance, Resolver(resolver));
  }

  static void onResolve(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiResolverEvent event,
                        const char* name, const char* type, const char* domain, const char* /*hostName*/,
                        const AvahiAddress* address, uint16_t port, AvahiStringList*, AvahiLookupResultFlags,
                        void* context) {
    auto* self = static_cast<BrowseCore*>(context);
    if (!name || !type || !domain) return;
    const AvahiInstance instance{name, type, domain, protocol, interface};
    if (event != AVAHI_RESOLVER_FOUND || !address) {
      if (self->results_.failed(instance)) self->publish();
      return;
    }
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, address);
    const std::string host = detail::avahiHost({text, interface});
    if (self->results_.resolved(instance, DnssdService{name, type, domain, host, port})) self->publish();
  }

  // Drops the resolvers; the owner calls it before freeing the client.
  void clear() { resolvers_.clear(); }

 private:
  struct ResolverDeleter {
    void operator()(AvahiServiceResolver* resolver) const { avahi_service_resolver_free(resolver); }
  };
  using Resolver = std::unique_ptr<AvahiServiceResolver, ResolverDeleter>;

  // Hands the current set to the library queue when it differs from the last.
  void publish() {
    auto results = results_.current();
    if (results == published_) return;
    published_ = results;
    queue_->post([token = token_, handler = handler_, results = std::move(results)]() mutable {
      if (token.lock() && handler) handler(std::move(results));
    });
  }

  std::shared_ptr<Scheduler> queue_;
  std::weak_ptr<BrowseAlive> token_;
  DnssdBrowser::ResultsHandler handler_;
  detail::AvahiResults results_;
  std::map<AvahiInstance, Resolver> resolvers_;
  std::vector<DnssdService> published_;
};

class AvahiBrowse final : public DnssdBrowse {
 public:
  AvahiBrowse(std::unique_ptr<AvahiThreadedPoll, AvahiPollDeleter> poll,
              std::unique_ptr<AvahiClient, AvahiClientDeleter> client, std::unique_ptr<BrowseCore> core,
              std::shared_ptr<BrowseAlive> token)
      : poll_(std::move(poll)), client_(std::move(client)), core_(std::move(core)), token_(std::move(token)) {}
  ~AvahiBrowse() override {
    // Results already on their way to the queue are dropped there; the poll
    // thread is joined, so nothing calls the core after this.
    token_.reset();
    avahi_threaded_poll_stop(poll_.get());
    core_->clear();
    client_.reset();  // frees the service browser with it
  }
  AvahiBrowse(const AvahiBrowse&) = delete;
  AvahiBrowse& operator=(const AvahiBrowse&) = delete;

 private:
  // Declared in the order they are made: freed in reverse.
  std::unique_ptr<AvahiThreadedPoll, AvahiPollDeleter> poll_;
  std::unique_ptr<AvahiClient, AvahiClientDeleter> client_;
  std::unique_ptr<BrowseCore> core_;
  std::shared_ptr<BrowseAlive> token_;
};

std::string avahiUnavailable(int error) { return std::string("avahi: ") + avahi_strerror(error); }

class AvahiDnssdBrowser final : public DnssdBrowser {
 public:
  BrowseResult browse(const std::string& type, const std::string& domain, ResultsHandler onResults) override {
    std::unique_ptr<AvahiThreadedPoll, AvahiPollDeleter> poll(avahi_threaded_poll_new());
    if (!poll) return avahiUnavailable(AVAHI_ERR_NO_MEMORY);
    auto token = std::make_shared<BrowseAlive>();
    auto core = std::make_unique<BrowseCore>(libraryQueue(), token, std::move(onResults));
    int error = 0;
    // Without a daemon this fails at once rather than waiting for one.
    std::unique_ptr<AvahiClient, AvahiClientDeleter> client(avahi_client_new(
        avahi_threaded_poll_get(poll.get()), static_cast<AvahiClientFlags>(0), nullptr, nullptr, &error));
    if (!client) return avahiUnavailable(error);
    if (!avahi_service_browser_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                   domain.empty() ? nullptr : domain.c_str(), static_cast<AvahiLookupFlags>(0),
                                   &BrowseCore::onBrowse, core.get())) {
      return avahiUnavailable(avahi_client_errno(client.get()));
    }
    if (avahi_threaded_poll_start(poll.get()) < 0) return avahiUnavailable(AVAHI_ERR_FAILURE);
    return std::unique_ptr<DnssdBrowse>(
        std::make_unique<AvahiBrowse>(std::move(poll), std::move(client), std::move(core), std::move(token)));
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
