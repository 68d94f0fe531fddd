/*
 * Makes the network managers and GATT bearers of the mesh stack, all on the same queue. Given a
 * data folder, each manager gets its own NetworkStore, while one SequenceStore is created on first
 * use and shared by them. The network stores are also remembered weakly, so that forgetNetwork()
 * can reach those still in use.
 */
#include "dizodi/mesh/internal/stack/library_mesh_stack.h"

#include "dizodi/platform/key_value_store.h"
#include "dizodi/mesh/internal/stack/gatt_bearer.h"
#include "dizodi/mesh/internal/stack/network_manager.h"

namespace dizodi::mesh::stack {

std::shared_ptr<platform::mesh::NetworkManager> LibraryMeshStack::makeNetworkManager(const std::string& storageFile) {
  // Without stores the manager works in memory: its save() fails with kNoStorage and it counts
  // sequence numbers itself.
  if (dataFolder_.empty()) return MeshNetworkManager::make(queue_);
  if (!sequences_) sequences_ = std::make_shared<store::SequenceStore>(dataFolder_, store::kSequenceFileName, random_);
  auto network = std::make_shared<store::NetworkStore>(dataFolder_, storageFile);
  // Clears out entries of managers that are gone, so the list does not grow with each call.
  std::erase_if(stores_, [](const auto& s) { return s.expired(); });
  stores_.push_back(network);
  return MeshNetworkManager::make(queue_, std::move(network), sequences_);
}

dizodi::detail::Result<void, std::string> forgetStoredNetwork(const std::filesystem::path& dataFolder,
                                                              const std::string& storageFile) {
  if (dataFolder.empty()) return {};
  // The sequence file stays: it holds no key, and it keeps this installation
  // from sending a sequence number twice when the network comes back.
  return store::NetworkStore(dataFolder, storageFile).remove();
}

dizodi::detail::Result<void, std::string> LibraryMeshStack::forgetNetwork(const std::string& storageFile) {
  if (dataFolder_.empty()) return {};
  // Retiring comes before the removal, since a store still active afterwards could write the file
  // anew. Several managers may share one file name, so the loop does not stop at the first match.
  for (const auto& weak : stores_) {
    if (auto s = weak.lock(); s && s->fileName() == storageFile) s->retire();
  }
  return forgetStoredNetwork(dataFolder_, storageFile);
}

std::shared_ptr<platform::mesh::GattBearer> LibraryMeshStack::makePbGattBearer(
    const std::shared_ptr<platform::ble::Peripheral>& peripheral) {
  return MeshGattBearer::make(queue_, peripheral, MeshGattBearer::Kind::provisioning);
}

std::shared_ptr<platform::mesh::GattBearer> LibraryMeshStack::makeProxyBearer(
    const std::shared_ptr<platform::ble::Peripheral>& peripheral) {
  return MeshGattBearer::make(queue_, peripheral, MeshGattBearer::Kind::proxy);
}

}  // namespace dizodi::mesh::stack

namespace dizodi::platform::mesh {

std::shared_ptr<MeshStack> makeLibraryMeshStack() {
  return std::make_shared<dizodi::mesh::stack::LibraryMeshStack>(platform::libraryQueue(), platform::dataFolder());
}

}  // namespace dizodi::platform::mesh
