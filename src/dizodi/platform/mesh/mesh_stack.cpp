/*
 * Builds the process's mesh stack on demand from a replaceable factory; the stack sits in a
 * process slot, the factory behind its own mutex.
 */
#include "dizodi/platform/mesh/mesh_stack.h"

#include <mutex>

#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/internal/process_slot.h"

namespace dizodi::platform::mesh {

namespace {
struct Backend {
  dizodi::detail::LibraryMutex mutex;
  MeshStackBackend make = [] { return makeLibraryMeshStack(); };
};
Backend& backend() {
  // Never deleted, so calls during static destruction still find a live mutex.
  static auto* b = new Backend();
  return *b;
}
}  // namespace

std::shared_ptr<MeshStack> meshStack() {
  return dizodi::detail::processSlot<MeshStack>().get([]() -> std::shared_ptr<MeshStack> {
    // The stack reaches devices only through Bluetooth: none without an adapter.
    if (!bluetoothAdapter()) return nullptr;
    MeshStackBackend make;
    {
      // Only the copy is made under the lock; the factory runs after it is released, so it may
      // take this mutex itself.
      std::lock_guard lock(backend().mutex);
      make = backend().make;
    }
    return make ? make() : nullptr;
  });
}

std::shared_ptr<MeshStack> madeMeshStack() { return dizodi::detail::processSlot<MeshStack>().peek(); }

void setMeshStack(std::shared_ptr<MeshStack> stack) { dizodi::detail::processSlot<MeshStack>().set(std::move(stack)); }

void setMeshStackBackend(MeshStackBackend make) {
  {
    std::lock_guard lock(backend().mutex);
    backend().make = std::move(make);
  }
  // Cleared after the factory is replaced: in the other order, a meshStack() call in between could
  // refill the slot from the old factory.
  dizodi::detail::processSlot<MeshStack>().set(nullptr);
}

}  // namespace dizodi::platform::mesh
