#pragma once
// The phone's copy of a hub's mesh network, built from the keys in the hub's
// extra information (bleMesh): a new network "Mesh Network" of the
// provisioner "MobileApp" at 10000, the hub's first network key as key 0
// ("Network key") and its application keys by position ("App key N"), saved
// to "MeshNetwork.json". Key texts are hex with any dashes.
#include <memory>
#include <optional>

#include "dizodi/records/device/device.h"
#include "dizodi/platform/mesh/mesh_stack.h"

namespace dizodi::mesh {

// Nothing when the hub lacks bleMesh, its uuid, its appKeys or a usable first
// network key, or when there is no stack.
std::shared_ptr<platform::mesh::NetworkManager> buildMeshNetwork(
    const std::optional<KVXDevice>& hub, const std::shared_ptr<platform::mesh::StackLogger>& logger);

}  // namespace dizodi::mesh
