#pragma once
// The phone's copy of a hub's mesh network, built from the keys in the hub's
// extra information (bleMesh): a new network "Mesh Network" of the
// provisioner "MobileApp", the hub's first network key as key 0 ("Network
// key") and its application keys by position ("App key N"), saved to
// "MeshNetwork.json". The provisioner sends from this installation's own
// address in the network (the stack's assignOwnProvisionerAddress: 10000 or
// above). Key texts are hex with any dashes.
#include <memory>
#include <optional>

#include "dizodi/platform/mesh/mesh_stack.h"
#include "dizodi/records/device/device.h"

namespace dizodi::mesh {

// Nothing when the hub lacks bleMesh, its uuid, its appKeys or a usable first
// network key, when there is no stack, or when the provisioner gets no
// address of its own.
std::shared_ptr<platform::mesh::NetworkManager> buildMeshNetwork(
    const std::optional<KVXDevice>& hub, const std::shared_ptr<platform::mesh::StackLogger>& logger);

// At sign-out: removes the file buildMeshNetwork saves the network to (the
// user's keys) and the temporaries of its writes, through the stack made so
// far and in the library's data folder; never makes a stack, so it needs no
// Bluetooth and opens no bus. A failure is logged. The sequence file stays:
// it holds no key, and its numbers must never be sent again.
void forgetMeshNetwork();

}  // namespace dizodi::mesh
