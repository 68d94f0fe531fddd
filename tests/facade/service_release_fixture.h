#pragma once
// A facade holding a device service made on the hub fixture's objects (the
// real broker with a silent simulated hub, the simulated adapter and mesh
// stack, the manual clock), with a Bluetooth certificate update and a mesh
// add under way on it.
#include <atomic>
#include <string>

#include "dizodi/records/ble/sarn_certificates.h"

#include "support/device_waits_fixture.h"
#include "support/simulated_bluetooth.h"
#include "support/simulated_mesh.h"
#include "support/test_facade.h"

namespace dizodi::test {

class ServiceReleaseTest : public DeviceWaitsTest {
 protected:
  static constexpr const char* kGone = "The library instance of this service is gone";

  // How a call under way ended: how often, with what, and whether on the queue.
  struct End {
    std::atomic<int> calls{0};
    std::string error;
    bool onQueue = false;

    template <class T>
    dizodi::Completion<T> completion() {
      return [this](std::optional<T>, std::optional<KVXError> e) {
        onQueue = platform::libraryQueue()->isCurrent();
        error = e ? e->message() : "(no error)";
        ++calls;
      };
    }
  };

  ServiceReleaseTest() {
    ble::setSarnCertificateSettings({broker.caPem(), std::nullopt});
    facade.setDevice(std::exchange(service, nullptr));
    queue->runReady();
  }
  ~ServiceReleaseTest() override { ble::setSarnCertificateSettings({}); }

  // Starts both calls through the facade and lets them get under way: the
  // update scans for its device, the add waits for its silent hub.
  void startCalls() {
    facade.device()->sendCertficateViaBleToDeviceWith("plug-1", std::nullopt, update.completion<bool>());
    KVXMeshScannedDevice light;
    light.id = kLightProduct;
    light.productType = KVXProductType::BM_Light_Bulb;
    facade.device()->addMeshDevice(light, cached(kHub), nullptr, add.completion<KVXDevice>());
    queue->runReady();
    command(1);
  }

  // Both calls ended once, on the queue, with the gone service's error.
  void expectEndedOnce() {
    for (End* end : {&update, &add}) {
      EXPECT_EQ(end->calls, 1);
      EXPECT_EQ(end->error, kGone);
      EXPECT_TRUE(end->onQueue);
    }
  }

  SimulatedAdapter::Scoped bt;
  SimulatedMeshStack::Scoped stack;
  TestFacade facade;
  End update, add;
};

}  // namespace dizodi::test
