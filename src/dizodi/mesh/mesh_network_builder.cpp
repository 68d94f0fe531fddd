/*
 * Builds the local mesh network from a hub's key texts and can delete its saved copy.
 * buildMeshNetwork checks its input before it makes a manager, then sets the network key, the own
 * address and the application keys, and saves last so that the file holds them. A refused key or a
 * failed save does not stop it, while a missing address does. Both functions must keep using the
 * same kNetworkFile, or sign-out would leave the keys behind.
 */
#include "dizodi/mesh/mesh_network_builder.h"

#include <string>

#include "dizodi/core/bytes.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/platform/log.h"
#include "dizodi/records/device/device_extra_info.h"
#include "dizodi/mesh/internal/engine_support.h"
#include "dizodi/mesh/internal/stack/library_mesh_stack.h"

namespace dizodi::mesh {

namespace pmesh = platform::mesh;

namespace {
// A key text (hex, dashes anywhere) as 16 bytes.
std::optional<pmesh::Key> keyFromHex(std::string text) {
  std::erase(text, '-');
  auto bytes = hexStringToBytes(text);
  // After the dashes are gone exactly 32 hex digits must remain; a shorter or longer text gives no
  // key.
  if (!bytes || bytes->size() != 16) return std::nullopt;
  pmesh::Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

constexpr const char* kNetworkFile = "MeshNetwork.json";
}  // namespace

void forgetMeshNetwork() {
  // Only a stack already made: making one would open Bluetooth.
  if (auto stack = pmesh::madeMeshStack()) {
    if (auto forgotten = stack->forgetNetwork(kNetworkFile); !forgotten.ok()) meshLog(forgotten.error());
  }
  // The library's own stack keeps its files in the data folder, made this
  // run or not, with Bluetooth or without.
  if (auto forgotten = stack::forgetStoredNetwork(platform::dataFolder(), kNetworkFile); !forgotten.ok()) {
    meshLog(forgotten.error());
  }
}

std::shared_ptr<pmesh::NetworkManager> buildMeshNetwork(const std::optional<KVXDevice>& hub,
                                                        const std::shared_ptr<pmesh::StackLogger>& logger) {
  // These pointers lead into hub and are valid only during this call.
  const KVXDeviceExtraInfo* extra = hub && hub->extraInfo ? &*hub->extraInfo : nullptr;
  const BleMesh* keys = extra && extra->bleMesh ? &*extra->bleMesh : nullptr;
  std::optional<pmesh::Key> networkKey;
  if (keys && keys->networkKeys && !keys->networkKeys->empty()) networkKey = keyFromHex(keys->networkKeys->front());
  auto stack = pmesh::meshStack();
  if (!keys || !keys->uuid || !keys->appKeys || !networkKey || !stack) {
    meshLog("createMeshNetwork failed");
    return nullptr;
  }
  auto manager = stack->makeNetworkManager(kNetworkFile);
  if (!manager) return nullptr;
  manager->setTiming(pmesh::NetworkTiming{});
  manager->setLogger(logger);
  manager->createNetwork("Mesh Network", "MobileApp");
  // Clears whatever createNetwork has set up, so that the hub's key can take index 0.
  manager->removeAllNetworkKeys();
  if (auto added = manager->addNetworkKey(*networkKey, 0, "Network key"); !added.ok()) {
    meshLog("network key refused: " + added.error().description());
  }
  // Without its own address this installation could only send as another.
  if (auto assigned = manager->assignOwnProvisionerAddress(); !assigned.ok()) {
    meshLog("provisioner address refused: " + assigned.error().description());
    return nullptr;
  }
  // The position becomes the key index, which has 12 bits in Bluetooth mesh, hence the limit.
  for (std::size_t i = 0; i < keys->appKeys->size() && i <= 0x0FFF; ++i) {
    auto key = keyFromHex((*keys->appKeys)[i]);
    // An unreadable text is skipped but keeps its number: if the second of three is bad, the
    // others get indexes 0 and 2.
    if (!key) continue;
    (void)manager->addApplicationKey(*key, static_cast<std::uint16_t>(i), "App key " + std::to_string(i));
  }
  if (auto saved = manager->save(); !saved.ok()) meshLog("save failed: " + saved.error().description());
  return manager;
}

}  // namespace dizodi::mesh
