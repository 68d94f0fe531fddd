#pragma once
// The library's own mesh stack behind the platform's mesh seam: GATT bearers
// on shared peripheral links and network managers storing their network in
// the library's data folder. Installed by default (platform::mesh::meshStack())
// whenever a Bluetooth adapter exists.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dizodi/platform/mesh/mesh_stack.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/mesh/internal/store/network_store.h"
#include "dizodi/mesh/internal/store/sequence_store.h"

namespace dizodi::mesh::stack {

// Removes what the library's stack keeps in `dataFolder` of the network
// stored in `storageFile`: that file with every temporary of its writes (the
// user's keys); the reasons of the failures. The sequence file stays (no key:
// this installation's addresses and the numbers it used, never to be sent
// again). Needs no stack (no Bluetooth); an empty folder holds nothing.
dizodi::detail::Result<void, std::string> forgetStoredNetwork(const std::filesystem::path& dataFolder,
                                                              const std::string& storageFile);

class LibraryMeshStack : public platform::mesh::MeshStack {
 public:
  // Files go to `dataFolder`; empty: nowhere (the network lives in memory
  // only and saving it fails). The provisioner's own address and first
  // sequence number are drawn from `random` (empty: OpenSSL's).
  LibraryMeshStack(std::shared_ptr<platform::Scheduler> queue, std::filesystem::path dataFolder,
                   store::RandomNumbers random = {})
      : queue_(std::move(queue)), dataFolder_(std::move(dataFolder)), random_(std::move(random)) {}

  std::shared_ptr<platform::mesh::NetworkManager> makeNetworkManager(const std::string& storageFile) override;
  // forgetStoredNetwork in the stack's folder. The network managers made
  // before for that file save nothing from then on: one still at work (a
  // mesh add under way at sign-out) cannot write the forgotten keys back.
  // The sequence store stays in memory: it never hands out a number again.
  dizodi::detail::Result<void, std::string> forgetNetwork(const std::string& storageFile) override;
  std::shared_ptr<platform::mesh::GattBearer> makePbGattBearer(
      const std::shared_ptr<platform::ble::Peripheral>& peripheral) override;
  std::shared_ptr<platform::mesh::GattBearer> makeProxyBearer(
      const std::shared_ptr<platform::ble::Peripheral>& peripheral) override;

 private:
  std::shared_ptr<platform::Scheduler> queue_;
  std::filesystem::path dataFolder_;
  store::RandomNumbers random_;
  // One sequence store for every network manager of the stack: an operation
  // continues in the block the one before it claimed.
  std::shared_ptr<store::SequenceStore> sequences_;
  // The stores of the managers made so far (those still alive).
  std::vector<std::weak_ptr<store::NetworkStore>> stores_;
};

}  // namespace dizodi::mesh::stack
