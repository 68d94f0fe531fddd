#include "dizodi/platform/mesh/mesh_stack.h"

#include "dizodi/platform/process_slot.h"

namespace dizodi::platform::mesh {

std::shared_ptr<MeshStack> meshStack() {
  // No stack is built in: without one installed the slot stays empty.
  return detail::processSlot<MeshStack>().get([] { return std::shared_ptr<MeshStack>(); });
}

void setMeshStack(std::shared_ptr<MeshStack> stack) { detail::processSlot<MeshStack>().set(std::move(stack)); }

}  // namespace dizodi::platform::mesh
