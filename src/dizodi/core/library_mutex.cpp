#include "dizodi/core/library_mutex.h"

#ifdef DIZODI_CHECK_LOCKS
#include <cstdio>
#include <cstdlib>

namespace dizodi::detail {

namespace {
thread_local int locksHeldByThisThread = 0;
}  // namespace

int libraryLocksHeld() { return locksHeldByThisThread; }

void countLibraryLock(int delta) { locksHeldByThisThread += delta; }

void checkNoLibraryLockHeld(const char* callOut) {
  if (locksHeldByThisThread == 0) return;
  std::fprintf(stderr, "DIZodi: %s called out while holding %d of the library's locks\n", callOut,
               locksHeldByThisThread);
  std::abort();
}

}  // namespace dizodi::detail
#endif
