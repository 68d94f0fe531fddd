#pragma once
// The DNS-SD (Bonjour) browse seam: finds the services of one type in one
// domain on the local network and resolves each to a host and port.
//
// Used from the library queue; results arrive on it. Destroying the browse
// handle stops it; no result arrives after that. The default uses Avahi's
// client API and needs a running avahi daemon: without one, browse() fails
// and says why.
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/result.h"

namespace dizodi::platform {

struct DnssdService {
  std::string name;    // the service instance name
  std::string type;    // "_x._tcp"
  std::string domain;  // "local."
  std::string host;    // resolved host name or address
  std::uint16_t port = 0;
  bool operator==(const DnssdService&) const = default;
};

class DnssdBrowse {
 public:
  virtual ~DnssdBrowse() = default;
};

class DnssdBrowser {
 public:
  // Receives the whole current set of resolved services each time it changes.
  using ResultsHandler = std::function<void(std::vector<DnssdService>)>;
  // What browse() gives: the browse's handle, or why browsing cannot start.
  // A browser returns either as it is (`return std::make_unique<MyBrowse>(...);`
  // or `return std::string("no daemon");`).
  class [[nodiscard]] BrowseResult : public dizodi::detail::Result<std::unique_ptr<DnssdBrowse>, std::string> {
   public:
    using Result::Result;
    // The handle of a class derived from DnssdBrowse, as it is.
    template <std::derived_from<DnssdBrowse> Handle>
    BrowseResult(std::unique_ptr<Handle> handle) : Result(std::unique_ptr<DnssdBrowse>(std::move(handle))) {}
  };

  virtual ~DnssdBrowser() = default;
  // Starts browsing `type` (for example "_abc._tcp") in `domain`; when
  // browsing cannot start, why (for the log).
  virtual BrowseResult browse(const std::string& type, const std::string& domain, ResultsHandler onResults) = 0;
};

// The browser of the process: the Avahi default unless one was installed.
std::shared_ptr<DnssdBrowser> dnssdBrowser();
void setDnssdBrowser(std::shared_ptr<DnssdBrowser> browser);
std::shared_ptr<DnssdBrowser> makeAvahiDnssdBrowser();

}  // namespace dizodi::platform
