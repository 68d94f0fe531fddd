#pragma once
// The phone's side of the local-network transport to the home's hubs.
//
// It owns the listener for hubs (KVXLocalNetworkServer, port 9490) and sends
// single command frames: it finds the hub's Bonjour service "_<location>._tcp"
// in "local.", connects to the services whose name holds a target name as a
// whole element (bounded by the name's ends or by characters that are not
// letters or digits, as in "Hub-<uuid>"), at most kMaxServicesPerExchange of
// them, sends the bare frame with the listener port written into bytes 5 and 6, and
// reports whether the hub answered 00 01 within 0.3 seconds.
//
// Every exchange is kept apart from the others (its own connections and
// deadline) and reports exactly once: true on a success reply, false on a
// failure reply, a send error or the deadline, whichever comes first; the
// others are then cancelled. The browse of a home's services is kept for the
// next exchanges to that home (at most kKeptBrowses homes, each until
// kBrowseKeptFor has passed without an exchange to it): they go at once to the
// services it has resolved and that are still announced. Runs on the library
// queue; completions run there.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dizodi/hub/local_network_server.h"

namespace dizodi {
struct HostSettings;
}

class KVXLocalNetworkHelper : public KVXLocalNetworkServerDelegate,
                              public std::enable_shared_from_this<KVXLocalNetworkHelper> {
 public:
  static constexpr std::uint16_t kListenerPort = 9490;
  static constexpr std::chrono::milliseconds kDeadline{300};
  static constexpr const char* kDomain = "local.";
  // Services one exchange connects to; later matches are ignored.
  static constexpr std::size_t kMaxServicesPerExchange = 4;
  // Homes whose browse is kept between exchanges, and for how long unused.
  static constexpr std::size_t kKeptBrowses = 4;
  static constexpr std::chrono::minutes kBrowseKeptFor{5};

  // The helper of the process, made by the process's facade (DIZodi), with a
  // listener on the host settings' port (9490 unless set).
  static std::shared_ptr<KVXLocalNetworkHelper> shared();

  // A helper whose listener uses `listenerPort` (0: any free port) on
  // `bindAddress` (every local address when absent).
  static std::shared_ptr<KVXLocalNetworkHelper> make(std::uint16_t listenerPort = kListenerPort,
                                                     std::optional<std::string> bindAddress = std::nullopt);
  // A helper whose listener takes its port and address from the host
  // settings each time it starts.
  using HostSettingsSource = std::function<std::shared_ptr<const dizodi::HostSettings>()>;
  static std::shared_ptr<KVXLocalNetworkHelper> make(HostSettingsSource hostSettings);

  ~KVXLocalNetworkHelper() override;

  const std::shared_ptr<KVXLocalNetworkServer>& server() const { return server_; }

  // Starts the listener (again after a failure; nothing while it runs).
  void startServer();

  // Sends `frame` to the hubs of `serviceName` whose service name holds one
  // of `targets` as a whole element; `completion` (optional) gets the outcome once.
  void send(const std::vector<std::uint8_t>& frame, const std::vector<std::string>& targets,
            const std::string& serviceName, std::function<void(bool)> completion);

  // Ends every exchange under way (each reports false) and stops the kept browses.
  void cancel();
  // For good, when the facade that made the helper goes: ends every exchange
  // and closes the listener. From then on the helper reads no host settings,
  // starts no listener and every send reports false.
  void shutDown();

  // Exchanges under way.
  std::size_t pendingExchanges() const { return exchanges_.size(); }
  // Homes whose browse is kept.
  std::size_t keptBrowses() const { return watches_.size(); }

  void didReceiveData(const std::vector<std::uint8_t>& data, std::int64_t connectionID) override;

 private:
  class Exchange;
  struct ServiceWatch;
  KVXLocalNetworkHelper() = default;
  // The kept browse of `serviceType`, started when there is none; null when
  // discovery is unavailable.
  std::shared_ptr<ServiceWatch> watchFor(const std::string& serviceType);

  std::shared_ptr<KVXLocalNetworkServer> server_;
  HostSettingsSource hostSettings_;
  bool shutDown_ = false;
  // The log has said that discovery is unavailable, and no browse started since.
  bool discoveryUnavailableTold_ = false;
  std::set<std::shared_ptr<Exchange>> exchanges_;
  std::vector<std::shared_ptr<ServiceWatch>> watches_;  // most recently used last
};
