#pragma once
// The library's own locks. No lock of the library is held while it calls out
// to an app (the log handler, a completion, a delegate, an observer, a
// notification): the app's code may call back into the library and take the
// same lock. Builds with DIZODI_CHECK_LOCKS (the test trees) count the locks
// each thread holds and stop the process at a call-out made with one held,
// naming it, so every such site shows in the tests; in other builds the lock
// is a plain std::mutex and the check is nothing.
#include <cstdint>
#include <mutex>

namespace dizodi::detail {

#ifdef DIZODI_CHECK_LOCKS
// The library's locks the calling thread holds.
int libraryLocksHeld();
void countLibraryLock(int delta);
// Stops the process, naming `callOut`, when the calling thread holds a lock
// of the library.
void checkNoLibraryLockHeld(const char* callOut);
// The call-outs checked so far in this process, by every thread.
std::uint64_t libraryCallOutsChecked();

// A std::mutex whose holders are counted.
class LibraryMutex {
 public:
  void lock() {
    mutex_.lock();
    countLibraryLock(1);
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    countLibraryLock(1);
    return true;
  }
  void unlock() {
    countLibraryLock(-1);
    mutex_.unlock();
  }
  // The mutex itself, for a wait on a condition (counted by the waiter).
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};
#else
using LibraryMutex = std::mutex;
inline void checkNoLibraryLockHeld(const char*) {}
#endif

}  // namespace dizodi::detail
