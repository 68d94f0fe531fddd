// The radio: lights and plugs near the phone advertise; the app scans for
// them (a list, or one it picks), stops a scan, locates a light, asks for
// Bluetooth, turns it off and on, and puts its own mesh and plug delegates in
// place. A scan hands out only what advertised since it began and before it
// was stopped, of a kind it looks for; a delegate put in place is the one the
// service holds; a delegate the service no longer holds hears nothing; a
// replaced Bluetooth handler hears nothing; the locate under way ends when it
// is stopped or its service is released, and a locate ends once. Aimed: in some seeds the store never
// takes the mesh connection mode, so each connection looks for proxies of its
// network on its own; a locate there often has a light added before come
// near as a proxy, taken by the locate's connection, whose link then drops.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dizodi/cache/data_manager.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/manual_scheduler.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

// The app's mesh delegate: it names each provisioned light and puts it in a
// group (one it has cached, or one nobody has); `heard` judges each call.
class AppMeshDelegate final : public KVXMeshDelegate {
 public:
  AppMeshDelegate(std::function<void(const char*)> heard, std::string group)
      : heard_(std::move(heard)), group_(std::move(group)) {}
  void didProvisioningSuccess(
      std::function<void(std::optional<std::string>, std::optional<std::string>)> setDeviceInfoHandler) override {
    heard_("didProvisioningSuccess");
    if (setDeviceInfoHandler) setDeviceInfoHandler("Lamp", group_);
  }
  void didUpdateProgessing(std::int64_t) override { heard_("didUpdateProgessing"); }
  void didFinishAddMeshDevice(std::optional<KVXDevice>, std::optional<KVXError>) override {
    heard_("didFinishAddMeshDevice");
  }

 private:
  std::function<void(const char*)> heard_;
  std::string group_;
};

class AppSarnDelegate final : public KVXSarnDelegate {
 public:
  explicit AppSarnDelegate(std::function<void(const char*)> heard) : heard_(std::move(heard)) {}
  void didConnectDeviceSuccess(
      std::function<void(std::optional<std::string>, std::optional<std::string>)> setDeviceInfoHandler) override {
    heard_("didConnectDeviceSuccess");
    if (setDeviceInfoHandler) setDeviceInfoHandler(std::nullopt, std::nullopt);
  }
  void didScannedWifiInfo(const std::vector<KVXWifiInfo>&, std::function<void(std::string, std::string)>) override {
    heard_("didScannedWifiInfo");
  }
  void didUpdateProgessing(std::int64_t) override { heard_("didUpdateProgessing"); }
  void didFailedToConnectWifi(std::optional<std::string>, std::optional<std::string>,
                              KVXWifiConnectionErrorType) override {
    heard_("didFailedToConnectWifi");
  }
  void didFinishAddSarnDevice(std::optional<KVXDevice>, std::optional<KVXError>) override {
    heard_("didFinishAddSarnDevice");
  }

 private:
  std::function<void(const char*)> heard_;
};

// The draws of scanRadio() that choose a list of the lights near and a pick of one.
constexpr std::uint64_t kListScan = 0;
constexpr std::uint64_t kPickScan = 25;

std::vector<std::string> peripheralsOf(const std::vector<KVXMeshScannedDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.peripheral ? d.peripheral->identifier() : std::string("none"));
  return out;
}

}  // namespace

void World::actOnRadio() {
  advertiseNearby();
  const auto roll = random_.below(100);
  if (roll < 40) return scanRadio();
  if (roll < 50) {
    // Often the app leaves a pick it opened just now; mostly it scans again
    // right after a stop, often listing what is near (a pick it stopped must
    // then stay silent).
    if (random_.chance(30)) scanRadio(kPickScan);
    stopBleScan("stopScanBleDevice");
    if (random_.chance(60)) scanRadio(random_.chance(50) ? std::optional(kListScan) : std::nullopt);
    return;
  }
  if (roll < 70) return locateLight();
  if (roll < 85) return swapDelegates();
  askBluetooth();
}

void World::advertiseNearby() {
  // Now and then a new light or plug comes near, of the app's user's home.
  const SimUser* user = &random_.pick(cloud_.users());
  for (const auto& u : cloud_.users()) {
    if (u.id == appUser_) user = &u;
  }
  if (random_.chance(20)) mesh_->newLight(user->id, CloudModel::kLightProduct);
  if (random_.chance(10)) sarn_->newPlug(*user);
  std::string heard;
  for (const auto& a : mesh_->advertiseSome(CloudModel::kLightProduct)) {
    advertised_[a.peripheral].emplace_back(++adverts_, a.kind);
    heard += " " + a.peripheral + " (" + a.kind + ", " + std::to_string(a.rssi) + ")";
  }
  for (const auto& p : sarn_->advertiseSome()) {
    advertised_[p].emplace_back(++adverts_, "plug");
    heard += " " + p + " (plug)";
  }
  if (!heard.empty()) log_.add("bluetooth: advertising" + heard + " (up to " + std::to_string(adverts_) + ")");
}

void World::scanRadio(std::optional<std::uint64_t> kind) {
  auto device = app().device();
  const std::int64_t timeout = 2 + static_cast<std::int64_t>(random_.below(14));
  const auto roll = kind ? *kind : random_.below(100);
  RadioScan scan;
  scan.from = adverts_;
  scan.process = process_;
  std::size_t id = 0;
  const auto checked = [this](std::size_t call, bool picked) {
    return [this, call, picked](const auto& handed, std::optional<KVXError> e) {
      std::vector<KVXMeshScannedDevice> devices;
      if constexpr (requires { handed->begin(); }) {
        if (handed) devices = *handed;
      } else {
        if (handed) devices.push_back(*handed);
      }
      if (e && !devices.empty()) fail("a scan (call " + std::to_string(call) + ") failed and handed out devices");
      checkScanned(call, devices, picked);
      radioScans_[call].done = true;
      completed(call, e);
    };
  };
  // A newer scan on the mesh scanner leaves what an earlier stopped one hands out open.
  const auto newerBleScan = [this] {
    for (auto& [call, s] : radioScans_) {
      if (s.ble && s.stoppedAt) s.overlapped = true;
    }
  };
  if (roll < 25) {
    std::optional<KVXProductType> type;
    if (random_.chance(30)) type = random_.chance(80) ? KVXProductType::BM_Light_Bulb : KVXProductType::Sarn_Plug;
    scan.kinds = "light proxy";
    newerBleScan();
    scan.name = "scanAvailableBleDevices for " + std::to_string(timeout) + " s";
    id = track(scan.name);
    radioScans_[id] = scan;
    device->scanAvailableBleDevices(
        type, timeout, [this, id](const std::vector<KVXMeshScannedDevice>& found) { checkScanned(id, found, false); },
        checked(id, false));
  } else if (roll < 45) {
    scan.kinds = "light";
    newerBleScan();
    scan.name = "scanAvailableBleDevice for " + std::to_string(timeout) + " s";
    id = track(scan.name);
    radioScans_[id] = scan;
    device->scanAvailableBleDevice(timeout, checked(id, true));
  } else if (roll < 65) {
    std::optional<std::string> product;
    if (random_.chance(80)) product = random_.chance(80) ? CloudModel::kLightProduct : "0123456789ABCDEF";
    scan.kinds = "proxy";
    newerBleScan();
    scan.name = "scanMeshBleDeviceWith " + product.value_or("any product") + " for " + std::to_string(timeout) + " s";
    id = track(scan.name);
    radioScans_[id] = scan;
    device->scanMeshBleDeviceWith(product, timeout, checked(id, true));
  } else if (roll < 80) {
    scan.kinds = "plug";
    scan.ble = false;
    scan.name = "scanAvailableSarnDevices for " + std::to_string(timeout) + " s";
    id = track(scan.name);
    radioScans_[id] = scan;
    auto lists = std::make_shared<int>(0);
    device->scanAvailableSarnDevices(
        random_.chance(50) ? std::optional(KVXProductType::Sarn_Plug) : std::nullopt, timeout,
        [this, id, lists](std::optional<std::vector<KVXMeshScannedDevice>> found, std::optional<KVXError>) {
          if (radioScans_[id].process != process_) return;
          if (++*lists > 1) fail("the list of scanAvailableSarnDevices (call " + std::to_string(id) + ") came twice");
          if (found) checkScanned(id, *found, false);
        },
        checked(id, true));
  } else {
    scan.kinds = "plug";
    scan.ble = false;
    scan.name = "scanAvailableSarnDevice for " + std::to_string(timeout) + " s";
    id = track(scan.name);
    radioScans_[id] = scan;
    device->scanAvailableSarnDevice(timeout, checked(id, true));
  }
  // The devices near keep advertising while it runs.
  const int process = process_;
  for (int i = 0, n = 1 + static_cast<int>(random_.below(3)); i < n; ++i) {
    queue_->postAfter(std::chrono::milliseconds(random_.below(static_cast<std::uint64_t>(timeout) * 1000)),
                      [this, process] {
                        if (process == process_ && !killing_ && !ending_) advertiseNearby();
                      });
  }
}

void World::checkScanned(std::size_t id, const std::vector<KVXMeshScannedDevice>& devices, bool picked) {
  const auto& scan = radioScans_.at(id);
  if (ending_ || scan.process != process_) return;
  const std::string what = scan.name + " (call " + std::to_string(id) + ")";
  for (const auto& p : peripheralsOf(devices)) {
    if (picked && scan.stoppedAt) fail(what + " picked " + p + " after it was stopped");
    const auto it = advertised_.find(p);
    const bool seen = it != advertised_.end() && std::any_of(it->second.begin(), it->second.end(), [&](const auto& a) {
                        const bool beforeStop = !scan.stoppedAt || scan.overlapped || a.first <= *scan.stoppedAt;
                        return a.first > scan.from && beforeStop && scan.kinds.find(a.second) != std::string::npos;
                      });
    if (!seen) {
      fail(what + " handed out " + p + ", which advertised no " + scan.kinds + " since advertisement " +
           std::to_string(scan.from) + (scan.stoppedAt ? " up to its stop at " + std::to_string(*scan.stoppedAt) : ""));
    }
  }
}

void World::stopBleScan(const char* how) {
  log_.add(std::string("app: ") + how + " (after advertisement " + std::to_string(adverts_) + ")");
  for (auto& [call, s] : radioScans_) {
    if (s.ble && !s.stoppedAt && !s.done && s.process == process_) s.stoppedAt = adverts_;
  }
  if (std::string_view(how) == "cancelOTAProgress") return app().device()->cancelOTAProgress();
  app().device()->stopScanBleDevice();
}

void World::locateLight() {
  auto device = app().device();
  if (random_.chance(25)) {
    log_.add("app: stopLocateDevice");
    return device->stopLocateDevice();
  }
  std::optional<KVXDevice> hub;
  for (const auto& d : app().cache().allDevices()) {
    if (d.uuid && d.uuid->rfind("hub-", 0) == 0) hub = d;
  }
  if (!hub || random_.chance(10)) {
    hub = KVXDevice();
    hub->uuid = pickDevice();
  }
  // Mostly a light that comes near now, sometimes the one located last.
  const bool again = holder_ && random_.chance(25);
  KVXMeshScannedDevice light;
  if (again) {
    light = holder_->scanned;
  } else {
    light = mesh_->newLight(cloud_.ownerOf(*hub->uuid), CloudModel::kLightProduct);
  }
  const std::string name = light.peripheral->identifier();
  log_.add("app: locateMeshDevice " + name + " with " + hub->uuid.value_or(""));
  // The engine of the same light is kept with the first locate's closures.
  if (again && isService(holder_->service, device) && holder_->process == process_) {
    ++holder_->allowed;
    return device->locateMeshDevice(light, *hub, nullptr, nullptr);
  }
  auto locate = std::make_shared<Locating>();
  locate->light = name;
  locate->scanned = light;
  locate->service = device;
  locate->process = process_;
  locates_.push_back(locate);
  holder_ = locate;
  device->locateMeshDevice(
      light, *hub,
      [this, locate] {
        if (locate->process != process_) return;
        ++locate->started;
        log_.add("app: the light " + locate->light + " shows itself");
      },
      [this, locate] {
        if (locate->process != process_) return;
        log_.add("app: locating " + locate->light + " ended");
        if (++locate->finished > locate->allowed) {
          fail("didFinishLocating of " + locate->light + " ran " + std::to_string(locate->finished) + " times for " +
               std::to_string(locate->allowed) + " locate(s)");
        }
      });
  if (refusesConnectionMode_ && aim(50)) aimProxyDropDuringLocate(cloud_.ownerOf(*hub->uuid), name);
}

void World::aimProxyDropDuringLocate(const std::string& network, const std::string& located) {
  const auto proxy = mesh_->proxyOf(network, located);
  if (!proxy) return;
  log_.add("world: aimed: a proxy of the home's network comes near while a light is located, and its link drops");
  // Once the locate's engine is under way (its connection scanning), the
  // proxy advertises; a moment later its link drops.
  const int process = process_;
  queue_->postAfter(std::chrono::milliseconds(100), [this, process, proxy = *proxy] {
    if (process != process_ || killing_ || ending_ || !mesh_->advertiseProxy(proxy, CloudModel::kLightProduct)) return;
    advertised_[proxy].emplace_back(++adverts_, "proxy");
    log_.add("bluetooth: advertising " + proxy + " (proxy, -40) (up to " + std::to_string(adverts_) + ")");
  });
  queue_->postAfter(std::chrono::milliseconds(600), [this, process, proxy = *proxy] {
    if (process == process_ && !killing_ && !ending_) mesh_->dropLinkOf(proxy);
  });
}

void World::swapDelegates() {
  auto device = app().device();
  if (random_.chance(50)) {
    // What the service holds is what the app put there last.
    log_.add("app: meshDelegate");
    log_.add("app: sarnDelegate");
    if (isService(delegatesOf_, device) && process_ == delegatesProcess_ &&
        (device->meshDelegate() != meshDelegate_ || device->sarnDelegate() != sarnDelegate_)) {
      fail("the device service holds other delegates than the app put in place");
    }
    return;
  }
  putDelegate(random_.chance(50));
}

void World::putDelegate(bool mesh) {
  auto device = app().device();
  if (!isService(delegatesOf_, device) || process_ != delegatesProcess_) {
    meshDelegate_ = nullptr;
    sarnDelegate_ = nullptr;
  }
  delegatesOf_ = device;
  delegatesProcess_ = process_;
  const ServiceRef service = device;
  const int n = ++delegatesMade_;
  const auto heard = [this, n, service](const char* which, const char* call) {
    if (killing_ || ending_) return;
    auto current = facade_ ? facade_->device() : nullptr;
    // A service the app replaced ends what it had under way: its delegate
    // hears that end, and nothing else.
    if (!isService(service, current) && std::string_view(call).rfind("didFinish", 0) == 0) return;
    const bool held = isService(service, current) &&
                      (std::string_view(which) == "mesh" ? current->meshDelegate() == meshDelegate_
                                                         : current->sarnDelegate() == sarnDelegate_) &&
                      heldDelegate_[which] == n;
    if (!held)
      fail(std::string(which) + " delegate " + std::to_string(n) + " heard " + call + " after it was replaced");
  };
  if (mesh) {
    const auto groups = uuidsIn(app().cache().groupList());
    const std::string group = pickUuid(groups, "group-");
    meshDelegate_ = random_.chance(15)
                        ? nullptr
                        : std::make_shared<AppMeshDelegate>([heard](const char* call) { heard("mesh", call); }, group);
    heldDelegate_["mesh"] = meshDelegate_ ? n : 0;
    log_.add("app: setMeshDelegate " + std::string(meshDelegate_ ? std::to_string(n) : "none"));
    device->setMeshDelegate(meshDelegate_);
    if (device->meshDelegate() != meshDelegate_) fail("setMeshDelegate left another delegate in place");
  } else {
    sarnDelegate_ = random_.chance(15)
                        ? nullptr
                        : std::make_shared<AppSarnDelegate>([heard](const char* call) { heard("sarn", call); });
    heldDelegate_["sarn"] = sarnDelegate_ ? n : 0;
    log_.add("app: setSarnDelegate " + std::string(sarnDelegate_ ? std::to_string(n) : "none"));
    device->setSarnDelegate(sarnDelegate_);
    if (device->sarnDelegate() != sarnDelegate_) fail("setSarnDelegate left another delegate in place");
  }
}

void World::askBluetooth() {
  if (random_.chance(30)) {
    radioOff_ = !radioOff_;
    log_.add(std::string("bluetooth: the radio goes ") + (radioOff_ ? "off" : "on"));
    mesh_->adapter().setState(radioOff_ ? platform::BluetoothState::poweredOff : platform::BluetoothState::poweredOn);
    return;
  }
  auto device = app().device();
  const int n = ++permissionAsks_;
  const ServiceRef service = device;
  permissionAsker_ = {service, process_, n};
  log_.add("app: requestBluetoothPermission " + std::to_string(n));
  device->requestBluetoothPermission([this, n, service, process = process_](platform::BluetoothState) {
    if (killing_ || ending_ || process != process_) return;
    // Two calls leave only the second handler in place.
    if (sameService(std::get<0>(permissionAsker_), service) && std::get<2>(permissionAsker_) != n) {
      fail("the Bluetooth handler " + std::to_string(n) + " heard a state after handler " +
           std::to_string(std::get<2>(permissionAsker_)) + " replaced it");
    }
  });
}

void World::radioQuiet() {
  if (radioOff_) {
    radioOff_ = false;
    log_.add("bluetooth: the radio goes on");
    mesh_->adapter().setState(platform::BluetoothState::poweredOn);
  }
  if (!holder_ || !facade_ || holder_->process != process_ || !isService(holder_->service, facade_->device())) return;
  log_.add("app: stopLocateDevice (the world goes quiet)");
  facade_->device()->stopLocateDevice();
}

void World::checkRadioQuiet() {
  // Every locate of this process whose light showed itself ended: by the
  // stop, the light's dropped link, an add or another locate taking the
  // helper's engine, or the release of the service it ran on.
  for (const auto& l : locates_) {
    if (l->process != process_ || l->started == 0 || l->finished > 0) continue;
    fail("the locate of " + l->light + " never ended once the world was quiet");
  }
}

}  // namespace dizodi::sim
