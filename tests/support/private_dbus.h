#pragma once
// A private D-Bus daemon for tests: its own socket in a temporary folder, a
// policy that lets anyone own any name, started by the constructor and
// stopped (and waited for) by the destructor. Needs no root. The daemon is
// also killed when the thread that started it ends, or the whole process
// however it ends: start it from the test's own (main) thread.
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace dizodi::test {

class PrivateDbus {
 public:
  // Fails the current test (and leaves address() empty) when the daemon does
  // not come up. With `denyBluez`, method calls to org.bluez are refused by
  // the bus (AccessDenied), as for a user outside the bluetooth group.
  explicit PrivateDbus(bool denyBluez = false);
  ~PrivateDbus();
  PrivateDbus(const PrivateDbus&) = delete;
  PrivateDbus& operator=(const PrivateDbus&) = delete;

  // The bus address ("unix:path=...,guid=...").
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace dizodi::test
