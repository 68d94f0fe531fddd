/*
 * Keeps the announced services in a list and hands the matching ones to browses through tasks
 * posted to the library queue. The browser holds its browses weakly and the handle given to the
 * caller holds the lasting strong reference, so dropping the handle ends the browse. One mutex
 * guards the lists; it is released before publishTo is called, because publishTo takes it again.
 */
#include "support/in_process_dnssd.h"

#include <algorithm>

#include "dizodi/platform/scheduler.h"

namespace dizodi::test {

struct InProcessDnssdBrowser::Browse {
  std::string type;
  std::string domain;
  ResultsHandler handler;
};

namespace {
// Holds the browse as void, since all it has to do is keep it alive; the shared pointer still
// destroys it as a Browse.
class Handle final : public platform::DnssdBrowse {
 public:
  explicit Handle(std::shared_ptr<void> browse) : browse_(std::move(browse)) {}

 private:
  std::shared_ptr<void> browse_;
};
}  // namespace

platform::DnssdBrowser::BrowseResult InProcessDnssdBrowser::browse(const std::string& type, const std::string& domain,
                                                                   ResultsHandler onResults) {
  auto b = std::make_shared<Browse>(Browse{type, domain, std::move(onResults)});
  {
    std::lock_guard lock(mutex_);
    // Returns before the browse is recorded, so failed attempts do not show in browsedTypes().
    if (unavailable_) return *unavailable_;
    browses_.push_back(b);
    browsedTypes_.push_back(type);
  }
  publishTo(b);
  return std::make_unique<Handle>(b);
}

void InProcessDnssdBrowser::setUnavailable(std::optional<std::string> why) {
  std::lock_guard lock(mutex_);
  unavailable_ = std::move(why);
}

void InProcessDnssdBrowser::publishTo(const std::shared_ptr<Browse>& browse, bool evenEmpty) const {
  std::vector<platform::DnssdService> found;
  {
    std::lock_guard lock(mutex_);
    for (const auto& s : services_) {
      if (s.type == browse->type && s.domain == browse->domain) found.push_back(s);
    }
  }
  if (found.empty() && !evenEmpty) return;
  std::weak_ptr<Browse> weak = browse;
  // The task carries a snapshot taken now and only a weak reference: a browse dropped before the
  // task runs is not called, and one being called stays alive until its handler returns.
  platform::libraryQueue()->post([weak, found = std::move(found)]() mutable {
    if (auto b = weak.lock()) b->handler(std::move(found));
  });
}

std::vector<platform::DnssdService> InProcessDnssdBrowser::services() const {
  std::lock_guard lock(mutex_);
  return services_;
}

void InProcessDnssdBrowser::announce(platform::DnssdService service) {
  std::vector<std::shared_ptr<Browse>> live;
  {
    std::lock_guard lock(mutex_);
    auto same = [&](const platform::DnssdService& s) {
      return s.name == service.name && s.type == service.type && s.domain == service.domain;
    };
    // An update is a removal and an append, so with A and B announced, announcing A again leaves
    // the order B, A.
    services_.erase(std::remove_if(services_.begin(), services_.end(), same), services_.end());
    services_.push_back(service);
    for (const auto& w : browses_) {
      if (auto b = w.lock()) live.push_back(b);
    }
  }
  for (const auto& b : live) {
    if (b->type == service.type && b->domain == service.domain) publishTo(b);
  }
}

// Matching browses are told even when no service of that name was announced.
void InProcessDnssdBrowser::withdraw(const std::string& name, const std::string& type, const std::string& domain) {
  std::vector<std::shared_ptr<Browse>> live;
  {
    std::lock_guard lock(mutex_);
    services_.erase(std::remove_if(services_.begin(), services_.end(),
                                   [&](const platform::DnssdService& s) {
                                     return s.name == name && s.type == type && s.domain == domain;
                                   }),
                    services_.end());
    for (const auto& w : browses_) {
      if (auto b = w.lock(); b && b->type == type && b->domain == domain) live.push_back(b);
    }
  }
  // Browses of the type are told the new set, empty or not.
  for (const auto& b : live) publishTo(b, true);
}

std::vector<std::string> InProcessDnssdBrowser::browsedTypes() const {
  std::lock_guard lock(mutex_);
  return browsedTypes_;
}

// Ended browses stay in the list as expired pointers, so its size would count the finished ones
// too.
int InProcessDnssdBrowser::activeBrowses() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(browses_.begin(), browses_.end(), [](const auto& w) { return !w.expired(); }));
}

ScopedInProcessDnssd::ScopedInProcessDnssd() : browser_(std::make_shared<InProcessDnssdBrowser>()) {
  platform::setDnssdBrowser(browser_);
}

ScopedInProcessDnssd::~ScopedInProcessDnssd() { platform::setDnssdBrowser(nullptr); }

}  // namespace dizodi::test
