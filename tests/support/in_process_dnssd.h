#pragma once
// A DNS-SD browser for tests: services are announced by the test and found by
// every browse of their type and domain, in the library queue like the real one.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/platform/dnssd/dnssd_browser.h"

namespace dizodi::test {

class InProcessDnssdBrowser final : public platform::DnssdBrowser,
                                    public std::enable_shared_from_this<InProcessDnssdBrowser> {
 public:
  BrowseResult browse(const std::string& type, const std::string& domain, ResultsHandler onResults) override;
  // While `why` is set, every browse fails with it, as one does where no
  // discovery daemon runs.
  void setUnavailable(std::optional<std::string> why);

  // Announces a service (or updates one of the same name, type and domain).
  void announce(platform::DnssdService service);
  // Withdraws a service; the browses of its type are told what is left.
  void withdraw(const std::string& name, const std::string& type, const std::string& domain = "local.");
  // The services announced and not withdrawn, oldest first.
  std::vector<platform::DnssdService> services() const;
  // Browses started so far, with their types.
  std::vector<std::string> browsedTypes() const;
  // Browses not yet stopped.
  int activeBrowses() const;

 private:
  struct Browse;
  // Tells `browse` the services of its type; a browse that has found none is
  // told nothing unless `evenEmpty`.
  void publishTo(const std::shared_ptr<Browse>& browse, bool evenEmpty = false) const;

  mutable std::mutex mutex_;
  std::vector<platform::DnssdService> services_;
  std::vector<std::weak_ptr<Browse>> browses_;
  std::vector<std::string> browsedTypes_;
  std::optional<std::string> unavailable_;
};

// Installs an in-process browser as the process's browser for the life of the object.
class ScopedInProcessDnssd {
 public:
  ScopedInProcessDnssd();
  ~ScopedInProcessDnssd();
  InProcessDnssdBrowser* operator->() { return browser_.get(); }
  InProcessDnssdBrowser& operator*() { return *browser_; }
  std::shared_ptr<InProcessDnssdBrowser> get() { return browser_; }

 private:
  std::shared_ptr<InProcessDnssdBrowser> browser_;
};

}  // namespace dizodi::test
