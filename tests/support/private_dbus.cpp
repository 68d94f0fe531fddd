/*
 * Runs a dbus-daemon of its own for a test. The constructor writes a bus configuration into a
 * fresh folder, starts the daemon tied to this process and reads the bus address from its output
 * through a pipe; each failing step reports a test failure and leaves the address empty. The
 * destructor stops the daemon, waits for it and then removes the folder.
 */
#include "support/private_dbus.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/tied_child.h"

namespace dizodi::test {

namespace {

std::filesystem::path makeTempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "dizodi-dbus-XXXXXX").string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  return std::filesystem::path(buf.data());
}

// Reads one line from `fd` within `timeout`; empty on failure.
std::string readLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char c = 0;
    // End of output before a newline drops the partial line: the caller gets an empty string, not
    // half an address.
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

}  // namespace

PrivateDbus::PrivateDbus(bool denyBluez) : dir_(makeTempDir()) {
  if (dir_.empty()) {
    ADD_FAILURE() << "no temporary folder for the bus";
    return;
  }
  const auto config = dir_ / "bus.conf";
  {
    std::ofstream conf(config);
    // The last matching rule decides, so the optional deny follows the allows it overrides.
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         << "<busconfig>\n"
         << "  <type>session</type>\n"
         << "  <listen>unix:path=" << (dir_ / "bus").string() << "</listen>\n"
         << "  <auth>EXTERNAL</auth>\n"
         << "  <policy context=\"default\">\n"
         << "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         << "    <allow eavesdrop=\"true\"/>\n"
         << "    <allow own=\"*\"/>\n"
         << (denyBluez ? "    <deny send_destination=\"org.bluez\"/>\n" : "") << "  </policy>\n"
         << "</busconfig>\n";
  }
  if (onPath("dbus-daemon").empty()) {
    ADD_FAILURE() << "dbus-daemon is not installed";
    return;
  }
  int out[2];
  if (pipe(out) != 0) {
    ADD_FAILURE() << "no pipe for the bus address";
    return;
  }
  // The daemon goes with this process however it ends, so no test leaves a bus behind.
  const pid_t pid =
      spawnTiedChild({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"}, out[1],
                     /*errorsToo=*/false);
  // With this copy closed, a daemon that exits early ends the pipe, and readLine returns at once
  // instead of waiting out its ten seconds.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    ADD_FAILURE() << "dbus-daemon did not start";
    return;
  }
  // Set before the address is read, so the destructor also stops a daemon that never printed one.
  pid_ = pid;
  address_ = readLine(out[0], std::chrono::seconds(10));
  close(out[0]);
  EXPECT_FALSE(address_.empty()) << "dbus-daemon printed no address";
}

PrivateDbus::~PrivateDbus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Zero means still running; a reaped child or an error ends the loop. After five seconds
    // SIGKILL follows, and the blocking wait then reaps the process.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace dizodi::test
