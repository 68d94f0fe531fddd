/*
 * Keeps one browse's instances in two stages, announced in seen_ and resolved in found_; found_
 * holds only announced instances, and current() reads it alone.
 */
#include "dizodi/platform/dnssd/internal/avahi_results.h"

#include <net/if.h>
#include <utility>

namespace dizodi::platform::detail {

std::string avahiHost(const AvahiFoundAddress& address) {
  // With a positive index whose interface is eth0, "fe80::1" becomes "fe80::1%eth0"; if the name
  // lookup fails, the bare address is returned.
  if (address.scopeInterface <= 0 || !address.text.starts_with("fe80:")) return address.text;
  char name[IF_NAMESIZE] = {};
  if (!::if_indextoname(static_cast<unsigned>(address.scopeInterface), name)) return address.text;
  return address.text + "%" + name;
}

bool AvahiResults::add(const AvahiInstance& instance) { return seen_.insert(instance).second; }

bool AvahiResults::remove(const AvahiInstance& instance) {
  seen_.erase(instance);
  return found_.erase(instance) > 0;
}

bool AvahiResults::resolved(const AvahiInstance& instance, DnssdService service) {
  if (!seen_.count(instance)) return false;
  found_[instance] = std::move(service);
  return true;
}

// The instance stays in seen_, so a later resolved() can put it back.
bool AvahiResults::failed(const AvahiInstance& instance) { return found_.erase(instance) > 0; }

std::vector<DnssdService> AvahiResults::current() const {
  // One entry per service: its first resolved instance (IPv4 before IPv6).
  std::vector<DnssdService> services;
  for (const auto& [instance, service] : found_) {
    // Checking only the last entry suffices because found_ sorts by name, type and domain first,
    // making a service's instances adjacent.
    if (!services.empty() && services.back().name == service.name && services.back().type == service.type &&
        services.back().domain == service.domain) {
      continue;
    }
    services.push_back(service);
  }
  return services;
}

}  // namespace dizodi::platform::detail
