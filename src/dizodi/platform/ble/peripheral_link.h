#pragma once
// One connection to one peripheral, shared by everything that talks to it
// (a provisioning bearer, a proxy bearer, firmware-update writes). While any
// user holds it there is one link per peripheral identifier; it is the
// peripheral's single delegate and fans every peripheral callback out to its
// users, and it owns the connection through a central of its own: the first
// open connects, the last close cancels. A connection that fails or drops is
// reported once to every user that had opened the link.
//
// Library queue only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/result.h"
#include "dizodi/platform/ble/bluetooth_adapter.h"

namespace dizodi::platform::ble {

// The texts of a link that cannot connect or lost its connection.
inline constexpr const char* kLinkNoAdapter = "Bluetooth is unavailable";
inline constexpr const char* kLinkConnectFailed = "Connection failed";
inline constexpr const char* kLinkDisconnected = "Disconnected";
inline constexpr const char* kLinkPoweredOff = "Bluetooth is not powered on";

// A user of a link: the peripheral's callbacks plus the connection's.
class LinkUser : public PeripheralDelegate {
 public:
  // The link is connected (called at once when it already was).
  virtual void linkDidConnect(Peripheral& /*peripheral*/) {}
  // The connection failed or dropped while this user had the link open; the
  // user's open is over. Not called for the user's own close.
  virtual void linkDidClose(Peripheral& /*peripheral*/, const std::optional<std::string>& /*error*/) {}
};

class PeripheralLink : public PeripheralDelegate,
                       public CentralDelegate,
                       public std::enable_shared_from_this<PeripheralLink> {
 public:
  // The link of `peripheral`: the one in use for its identifier, else a new one.
  static std::shared_ptr<PeripheralLink> of(const std::shared_ptr<Peripheral>& peripheral);
  ~PeripheralLink() override;
  PeripheralLink(const PeripheralLink&) = delete;
  PeripheralLink& operator=(const PeripheralLink&) = delete;

  const std::shared_ptr<Peripheral>& peripheral() const { return peripheral_; }
  bool isConnected() const { return connected_; }

  // Users are held weakly and hear every peripheral callback.
  void addUser(const std::shared_ptr<LinkUser>& user);
  void removeUser(const LinkUser* user);
  // Opens the link for `user` (added first when needed). The error when no
  // Bluetooth adapter exists.
  dizodi::detail::Result<void> open(const std::shared_ptr<LinkUser>& user);
  // Ends `user`'s open; the last one cancels the connection.
  void close(const LinkUser* user);

  // ---- CentralDelegate ----
  // An adapter that stops being powered on ends the connection.
  void centralDidUpdateState(BluetoothState state) override;
  void didConnect(const std::shared_ptr<Peripheral>& peripheral) override;
  void didFailToConnect(const std::shared_ptr<Peripheral>& peripheral,
                        const std::optional<std::string>& error) override;
  void didDisconnect(const std::shared_ptr<Peripheral>& peripheral, const std::optional<std::string>& error) override;

  // ---- PeripheralDelegate (fanned out) ----
  void didDiscoverServices(Peripheral& peripheral, const std::optional<std::string>& error) override;
  void didDiscoverCharacteristics(Peripheral& peripheral, const std::string& service,
                                  const std::optional<std::string>& error) override;
  void didUpdateValue(Peripheral& peripheral, const std::string& characteristic, const Bytes& value) override;
  void didWriteValue(Peripheral& peripheral, const std::string& characteristic,
                     const std::optional<std::string>& error) override;
  void isReadyToSendWriteWithoutResponse(Peripheral& peripheral) override;

 private:
  explicit PeripheralLink(std::shared_ptr<Peripheral> peripheral);
  std::vector<std::shared_ptr<LinkUser>> users() const;
  void lost(const std::optional<std::string>& error);
  bool isOpener(const LinkUser* user) const;

  std::shared_ptr<Peripheral> peripheral_;
  std::shared_ptr<Central> central_;
  std::vector<std::weak_ptr<LinkUser>> users_;
  std::vector<const LinkUser*> openers_;
  bool connecting_ = false;
  bool connected_ = false;
};

}  // namespace dizodi::platform::ble
