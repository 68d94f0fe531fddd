/*
 * Under DIZODI_CHECK_LOCKS, keeps the count that LibraryMutex adjusts on lock and unlock, and
 * aborts at a call-out that finds it nonzero.
 */
#include "dizodi/core/library_mutex.h"

#ifdef DIZODI_CHECK_LOCKS
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace dizodi::detail {

namespace {
// Per thread, so locks held by other threads don't trip the check.
thread_local int locksHeldByThisThread = 0;
std::atomic<std::uint64_t> callOutsChecked{0};
}  // namespace

int libraryLocksHeld() { return locksHeldByThisThread; }

void countLibraryLock(int delta) { locksHeldByThisThread += delta; }

void checkNoLibraryLockHeld(const char* callOut) {
  // Counted before the early return, so passing checks show too; relaxed, as no other data depends
  // on it.
  callOutsChecked.fetch_add(1, std::memory_order_relaxed);
  if (locksHeldByThisThread == 0) return;
  std::fprintf(stderr, "DIZodi: %s called out while holding %d of the library's locks\n", callOut,
               locksHeldByThisThread);
  std::abort();
}

std::uint64_t libraryCallOutsChecked() { return callOutsChecked.load(std::memory_order_relaxed); }

}  // namespace dizodi::detail
#endif
