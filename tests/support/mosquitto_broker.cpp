/*
 * Makes a test certificate authority and a server certificate with openssl, and runs a mosquitto
 * broker that uses them on a loopback port. TestPki owns the temporary directory, where the
 * broker's configuration and log are kept too. MosquittoBroker holds its port with a socket that
 * does not listen while the broker is down, so a restart comes back on the same port: start()
 * gives that socket up once the broker accepts connections, and stop() binds it again.
 */
#include "support/mosquitto_broker.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/support_failure.h"
#include "support/tied_child.h"

extern char** environ;

namespace dizodi::test {
namespace {

std::filesystem::path makeTempDir(const char* prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp() replaces the X's in place, so it needs a writable buffer ending in a null. An empty
  // path means that it failed.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  return std::filesystem::path(buf.data());
}

// Runs a program with its arguments, output discarded; true when it exits 0.
bool run(const std::vector<std::string>& argv, const std::filesystem::path& outputFile = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened for appending, so the successive openssl runs share one log. Standard error is then
  // pointed at the same file, which requires this step to come first.
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // A program ended by a signal counts as failed too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Tests only that something accepts TCP connections on the port; no TLS handshake is made.
bool canConnect(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Binds a socket to `port` on 127.0.0.1 (0: a free one, stored in `port`)
// with address reuse on, so that a listener with address reuse (as the
// broker's) may bind the port as long as this socket does not listen. Returns
// the socket, -1 on failure.
int reservePort(std::uint16_t& port) {
  // Close-on-exec keeps the broker from inheriting the reservation, which would otherwise hold on
  // to the port after unreserve().
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  // For port 0, bind() picked a free port and getsockname() read it back; for a given port this
  // stores the same number.
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

TestPki::TestPki(const std::string& serverNames) : dir_(makeTempDir("dizodi-pki-")) {
  auto p = [this](const char* name) { return (dir_ / name).string(); };
  {
    std::ofstream ext(p("server.ext"));
    ext << "subjectAltName=" << serverNames << "\n"
        << "basicConstraints=CA:FALSE\n"
        << "keyUsage=digitalSignature,keyEncipherment\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  // Checked first so that a missing command gets a message of its own instead of a pointer to the
  // log.
  if (onPath("openssl").empty()) {
    failure_ = "the openssl command is not on PATH: it makes the broker's certificates";
    reportSupportFailure(failure_);
    return;
  }
  const std::string log = p("openssl.log");
  // Three steps, each needing the files of those before: a self-signed authority, a server key
  // with its signing request, and the server certificate signed by the authority. The extensions,
  // and with them the server names, come in through -extfile in the last step. The chain stops at
  // the first failure.
  bool ok = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=dizodi test CA"},
                log) &&
            run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 p("server.key"), "-out", p("server.csr"), "-subj", "/CN=dizodi test broker"},
                log) &&
            run({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                 "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext")},
                log);
  if (!ok) {
    failure_ = "openssl could not make the test certificates (see " + log + ")";
    reportSupportFailure(failure_);
    return;
  }
  std::error_code ec;
  std::filesystem::permissions(p("ca.key"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
}

TestPki::~TestPki() {
  // The error_code overload is used so that a failed removal does not throw from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestPki::caPem() const {
  std::ifstream in(caFile());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

MosquittoBroker::MosquittoBroker(const std::string& serverNames) : pki_(serverNames) {
  if (!pki_.failure().empty()) {
    // TestPki has reported this already, so it is only copied here. Without certificates no port
    // is reserved and no broker started.
    failure_ = pki_.failure();
    return;
  }
  // Fills in port_, which the configuration below and later restarts all use.
  reservation_ = reservePort(port_);
  if (reservation_ < 0) reportSupportFailure("no free loopback port");
  config_ = pki_.dir() / "mosquitto.conf";
  {
    std::ofstream conf(config_);
    // As root the broker would switch to its own user and could not read the
    // test's key file.
    if (geteuid() == 0) conf << "user root\n";
    conf << "persistence false\n"
         << "allow_anonymous true\n"
         << "log_dest stderr\n"
         << "listener " << port_ << " 127.0.0.1\n"
         << "cafile " << pki_.caFile().string() << "\n"
         << "certfile " << pki_.serverCertFile().string() << "\n"
         << "keyfile " << pki_.serverKeyFile().string() << "\n";
  }
  if (!start()) {
    failure_ = "the mosquitto broker did not start (see " + (pki_.dir() / "broker.log").string() + ")";
    reportSupportFailure(failure_);
  }
}

MosquittoBroker::~MosquittoBroker() {
  stop();
  unreserve();
}

bool MosquittoBroker::start() {
  // A paused broker counts as running, so this does not resume it.
  if (pid_ > 0) return true;
  const std::string log = (pki_.dir() / "broker.log").string();
  // Appending keeps the lines of earlier runs, so protocolLevels() also sees connections made
  // before a restart.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return false;
  // The broker goes with this process however it ends (a crash, a benchmark
  // that never stops it), so no run leaves a broker behind.
  const pid_t pid = spawnTiedChild({"mosquitto", "-c", config_.string()}, out);
  ::close(out);
  if (pid < 0) return false;
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Notices a broker that exits early, for instance over its configuration, without waiting out
    // the deadline. This call has reaped it, so pid_ is cleared to keep stop() from signalling a
    // process id that may be reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (canConnect(port_)) {
      // The broker holds the port now; the reservation comes back when it stops.
      unreserve();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Still running but not accepting connections after ten seconds: kill it and reap it, so that a
  // later start() begins afresh.
  stop(true);
  return false;
}

void MosquittoBroker::pause() {
  // SIGSTOP freezes the process while the kernel keeps its sockets open, so clients see a silent
  // broker, not a closed connection.
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void MosquittoBroker::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void MosquittoBroker::stop(bool kill) {
  if (pid_ <= 0) return;
  ::kill(pid_, kill ? SIGKILL : SIGTERM);
  ::kill(pid_, SIGCONT);  // a paused broker takes the signal too
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // Zero means that the broker is still running. After five seconds it gets SIGKILL, which cannot
  // be caught, so the blocking wait that follows can be relied on to end.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
  // Comes after the broker has been reaped, because the port cannot be bound while its listening
  // socket exists.
  reserve();
}

void MosquittoBroker::reserve() {
  // Does nothing when the port is already held, as when start() gives up before the broker
  // accepted a connection.
  if (reservation_ < 0) reservation_ = reservePort(port_);
}

void MosquittoBroker::unreserve() {
  if (reservation_ >= 0) close(reservation_);
  reservation_ = -1;
}

std::vector<int> MosquittoBroker::protocolLevels(const std::string& clientId) const {
  // "New client connected from 127.0.0.1:40000 as <id> (p5, c1, k60)."; the
  // broker numbers 3.1.1 as 2.
  std::ifstream log(pki_.dir() / "broker.log");
  // The text on both sides of the id makes the match exact: " as ab (p" is not found for the
  // client "a".
  const std::string marker = " as " + clientId + " (p";
  std::vector<int> levels;
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find(marker);
    if (line.find("New client connected") == std::string::npos || at == std::string::npos) continue;
    // atoi() stops at the comma, so "(p5, c1, k60)" gives 5. The log's 2 becomes 4, the level that
    // MQTT 3.1.1 sends on the wire. The levels come back in the order of the log, one for each
    // connection.
    const int level = std::atoi(line.c_str() + at + marker.size());
    levels.push_back(level == 2 ? 4 : level);
  }
  return levels;
}

}  // namespace dizodi::test
