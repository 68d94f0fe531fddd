// What the Avahi browser makes of its browse and resolve events: one service
// per name, type and domain, whichever of its interfaces and protocols
// resolved first in order, and nothing of an instance that went.
#include "dizodi/platform/dnssd/internal/avahi_results.h"

#include <gtest/gtest.h>

namespace dizodi::platform::detail {
namespace {

constexpr int kIPv4 = 0;
constexpr int kIPv6 = 1;

AvahiInstance hub(const std::string& name, int protocol, int interface = 2) {
  return {name, "_loc-1._tcp", "local", protocol, interface};
}

DnssdService service(const std::string& name, const std::string& host) {
  return {name, "_loc-1._tcp", "local", host, 9490};
}

TEST(AvahiResultsTest, AResolvedInstanceIsAServiceAndOneWhoseBrowseEndedIsNot) {
  AvahiResults results;
  EXPECT_TRUE(results.add(hub("Hub-a", kIPv4)));
  EXPECT_FALSE(results.add(hub("Hub-a", kIPv4)));
  EXPECT_TRUE(results.current().empty());  // found, not yet resolved
  EXPECT_TRUE(results.resolved(hub("Hub-a", kIPv4), service("Hub-a", "192.0.2.7")));
  EXPECT_EQ(results.current(), std::vector<DnssdService>{service("Hub-a", "192.0.2.7")});

  // A resolver's answer for an instance already gone, or never browsed, adds nothing.
  EXPECT_FALSE(results.resolved(hub("Hub-b", kIPv4), service("Hub-b", "192.0.2.8")));
  EXPECT_TRUE(results.remove(hub("Hub-a", kIPv4)));
  EXPECT_FALSE(results.resolved(hub("Hub-a", kIPv4), service("Hub-a", "192.0.2.7")));
  EXPECT_TRUE(results.current().empty());
  EXPECT_FALSE(results.remove(hub("Hub-a", kIPv4)));
}

TEST(AvahiResultsTest, AServiceSeenSeveralWaysIsOneEntryPreferringIPv4UntilItsLastInstanceGoes) {
  AvahiResults results;
  for (auto instance : {hub("Hub-a", kIPv6), hub("Hub-a", kIPv4, 3), hub("Hub-a", kIPv4, 2), hub("Hub-b", kIPv6)}) {
    results.add(instance);
  }
  results.resolved(hub("Hub-a", kIPv6), service("Hub-a", "2001:db8::7"));
  EXPECT_EQ(results.current(), std::vector<DnssdService>{service("Hub-a", "2001:db8::7")});
  results.resolved(hub("Hub-a", kIPv4, 3), service("Hub-a", "192.0.2.3"));
  results.resolved(hub("Hub-a", kIPv4, 2), service("Hub-a", "192.0.2.2"));
  results.resolved(hub("Hub-b", kIPv6), service("Hub-b", "2001:db8::8"));
  EXPECT_EQ(results.current(),
            (std::vector<DnssdService>{service("Hub-a", "192.0.2.2"), service("Hub-b", "2001:db8::8")}));

  // Each instance that goes leaves the next one; the service goes with its last.
  results.remove(hub("Hub-a", kIPv4, 2));
  EXPECT_EQ(results.current().front(), service("Hub-a", "192.0.2.3"));
  EXPECT_TRUE(results.failed(hub("Hub-a", kIPv4, 3)));  // its resolver gave up
  EXPECT_EQ(results.current().front(), service("Hub-a", "2001:db8::7"));
  results.remove(hub("Hub-a", kIPv6));
  EXPECT_EQ(results.current(), std::vector<DnssdService>{service("Hub-b", "2001:db8::8")});
}

TEST(AvahiResultsTest, AnIPv6LinkLocalAddressNamesItsInterface) {
  const struct {
    AvahiFoundAddress address;
    std::string host;
  } cases[] = {
      {{"192.0.2.7", 1}, "192.0.2.7"},   {{"2001:db8::7", 1}, "2001:db8::7"},
      {{"fe80::1", 1}, "fe80::1%lo"},    {{"fe80::1", 0}, "fe80::1"},  // no interface
      {{"fe80::1", 1 << 30}, "fe80::1"},                               // an interface that is not there
  };
  for (const auto& c : cases) EXPECT_EQ(avahiHost(c.address), c.host) << c.address.text;
}

}  // namespace
}  // namespace dizodi::platform::detail
