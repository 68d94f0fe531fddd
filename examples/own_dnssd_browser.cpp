// An app's own DNS-SD browser, installed before the first command: this one
// does not browse, it gives the library the hubs the app knows already (from
// its own settings, say; here from the command line: name host port ...).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/platform/dnssd/dnssd_browser.h"
#include "dizodi/platform/scheduler.h"

namespace {

struct KnownHub {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
};

// The browse's handle: the results go while it lives.
class MyBrowse : public dizodi::platform::DnssdBrowse {
 public:
  explicit MyBrowse(std::shared_ptr<dizodi::platform::DnssdBrowser::ResultsHandler> onResults)
      : onResults_(std::move(onResults)) {}

 private:
  std::shared_ptr<dizodi::platform::DnssdBrowser::ResultsHandler> onResults_;
};

class MyBrowser : public dizodi::platform::DnssdBrowser {
 public:
  explicit MyBrowser(std::vector<KnownHub> hubs) : hubs_(std::move(hubs)) {}

  BrowseResult browse(const std::string& type, const std::string& domain, ResultsHandler onResults) override {
    if (hubs_.empty()) return std::string("no hub is configured");
    std::vector<dizodi::platform::DnssdService> found;
    for (const auto& hub : hubs_) found.push_back({hub.name, type, domain, hub.host, hub.port});
    auto handler = std::make_shared<ResultsHandler>(std::move(onResults));
    // The results arrive on the library queue, and not after the handle is gone.
    dizodi::platform::libraryQueue()->post([weak = std::weak_ptr(handler), found]() mutable {
      if (auto h = weak.lock()) (*h)(std::move(found));
    });
    return std::make_unique<MyBrowse>(std::move(handler));
  }

 private:
  std::vector<KnownHub> hubs_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<KnownHub> hubs;
  for (int i = 1; i + 2 < argc; i += 3) {
    hubs.push_back({argv[i], argv[i + 1], static_cast<std::uint16_t>(std::strtoul(argv[i + 2], nullptr, 10))});
  }
  dizodi::platform::setDnssdBrowser(std::make_shared<MyBrowser>(std::move(hubs)));
  // The app goes on as examples/quickstart.cpp does; commands to its hubs
  // find them through MyBrowser.
  return 0;
}
