#pragma once
// What the Avahi browser has found of one browse, apart from Avahi: the
// instances it was told of (a service is one instance per interface and
// protocol it is seen on) and those resolved, turned into the set the
// browse's handler gets.
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dizodi/platform/dnssd/dnssd_browser.h"

namespace dizodi::platform::detail {

struct AvahiInstance {
  std::string name;
  std::string type;
  std::string domain;
  int protocol = 0;   // Avahi's: IPv4 (0) sorts before IPv6 (1)
  int interface = 0;  // the interface's index
  auto operator<=>(const AvahiInstance&) const = default;
};

class AvahiResults {
 public:
  // A browse's new instance; false when it was already known.
  bool add(const AvahiInstance& instance);
  // An instance gone; true when the set changed (it had been resolved).
  bool remove(const AvahiInstance& instance);
  // An instance resolved to `service`; false when the instance is not known
  // (it went before its resolver answered).
  bool resolved(const AvahiInstance& instance, DnssdService service);
  // An instance that could no longer be resolved; true when the set changed.
  bool failed(const AvahiInstance& instance);
  // The resolved services, one per name, type and domain (the first of its
  // instances in the order above), ordered by name.
  std::vector<DnssdService> current() const;

 private:
  std::set<AvahiInstance> seen_;
  std::map<AvahiInstance, DnssdService> found_;
};

// An address Avahi resolved, in its text form, and the interface it was seen
// on.
struct AvahiFoundAddress {
  std::string text;
  int scopeInterface = 0;
};
// The host a connection can reach: the address, and for an IPv6 link-local
// address the name of its interface after "%".
std::string avahiHost(const AvahiFoundAddress& address);

}  // namespace dizodi::platform::detail
