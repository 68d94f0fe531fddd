// Adding lights end to end through the library's mesh stack: for each of 100
// simulated lights (the real provisioning, proxy and transport bytes over the
// simulated Bluetooth adapter) the mesh engine provisions the device over
// PB-GATT, reconnects through the proxy and runs the whole configuration
// chain, in virtual time on the manual queue. The network and sequence
// files are real files in a temporary folder.
//
// Reported per node, in CPU milliseconds (user and system time):
//   cpu        the whole process: both sides of the link;
//   device     the simulated device's reactions (its writes and
//              notification switches), its cryptography included;
//   storage    the file system calls of the network and sequence-number
//              files (open, write, fsync, rename ...), system time mostly;
//   crypto     the stack's time inside OpenSSL (the wrappers below around
//              the OpenSSL calls the mesh cryptography makes);
//   own        the rest: the stack's own work, with the mesh engine above it,
//              the manual queue and the bench itself.
// own_per_crypto is own / crypto; the aim is at most 1.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <time.h>
#include <x86intrin.h>

#include "dizodi/platform/key_value_store.h"
#include "dizodi/platform/log.h"
#include "dizodi/mesh/internal/stack/library_mesh_stack.h"
#include "dizodi/mesh/mesh_engine.h"
#include "dizodi/mesh/secure_key.h"

#include "support/manual_scheduler.h"
#include "support/mesh_light_add.h"
#include "support/simulated_mesh_device.h"
#include "support/temp_dir.h"

// ---- time inside OpenSSL ----

namespace {

// Where the time goes; the adds run on this one thread.
struct Accounts {
  std::uint64_t stackOpensslTicks = 0;  // time-stamp counter ticks
  std::uint64_t deviceOpensslTicks = 0;
  std::uint64_t opensslCalls = 0;
  double deviceCpu = 0;   // seconds
  double storageCpu = 0;  // seconds
  std::uint64_t fileSyncs = 0;
  int opensslDepth = 0;  // OpenSSL calling its own wrapped entry points counts once
  bool inDevice = false;
};
Accounts accounts;

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The OpenSSL calls are many and short: they are timed with the time-stamp
// counter, converted to seconds over the whole run.
class InsideOpenssl {
 public:
  InsideOpenssl() {
    if (accounts.opensslDepth++ == 0) start_ = __rdtsc();
  }
  ~InsideOpenssl() {
    if (--accounts.opensslDepth == 0) {
      (accounts.inDevice ? accounts.deviceOpensslTicks : accounts.stackOpensslTicks) += __rdtsc() - start_;
      ++accounts.opensslCalls;
    }
  }
  InsideOpenssl(const InsideOpenssl&) = delete;
  InsideOpenssl& operator=(const InsideOpenssl&) = delete;

 private:
  std::uint64_t start_ = 0;
};

// CPU time of a file system call.
class InsideStorage {
 public:
  InsideStorage() : start_(threadCpuSeconds()) {}
  ~InsideStorage() { accounts.storageCpu += threadCpuSeconds() - start_; }
  InsideStorage(const InsideStorage&) = delete;
  InsideStorage& operator=(const InsideStorage&) = delete;

 private:
  double start_;
};

// CPU time of the simulated device's reactions.
class InsideDevice {
 public:
  InsideDevice() : start_(threadCpuSeconds()) { accounts.inDevice = true; }
  ~InsideDevice() {
    accounts.inDevice = false;
    accounts.deviceCpu += threadCpuSeconds() - start_;
  }
  InsideDevice(const InsideDevice&) = delete;
  InsideDevice& operator=(const InsideDevice&) = delete;

 private:
  double start_;
};

}  // namespace

// Each wrapper stands in for the OpenSSL function of its name in this program
// and calls the real one, found next in the lookup order.
#define DIZODI_TIMED_AS(scope, ret, name, params, args)                                  \
  extern "C" ret name params {                                                           \
    static const auto next = reinterpret_cast<ret(*) params>(::dlsym(RTLD_NEXT, #name)); \
    scope timed;                                                                         \
    return next args;                                                                    \
  }
#define DIZODI_TIMED(ret, name, params, args) DIZODI_TIMED_AS(InsideOpenssl, ret, name, params, args)

DIZODI_TIMED(int, EVP_EncryptInit_ex,
             (EVP_CIPHER_CTX * c, const EVP_CIPHER* t, ENGINE* e, const unsigned char* k, const unsigned char* iv),
             (c, t, e, k, iv))
DIZODI_TIMED(int, EVP_DecryptInit_ex,
             (EVP_CIPHER_CTX * c, const EVP_CIPHER* t, ENGINE* e, const unsigned char* k, const unsigned char* iv),
             (c, t, e, k, iv))
DIZODI_TIMED(int, EVP_EncryptUpdate, (EVP_CIPHER_CTX * c, unsigned char* o, int* ol, const unsigned char* i, int il),
             (c, o, ol, i, il))
DIZODI_TIMED(int, EVP_DecryptUpdate, (EVP_CIPHER_CTX * c, unsigned char* o, int* ol, const unsigned char* i, int il),
             (c, o, ol, i, il))
DIZODI_TIMED(int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * c, unsigned char* o, int* ol), (c, o, ol))
DIZODI_TIMED(int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * c, int type, int arg, void* ptr), (c, type, arg, ptr))
DIZODI_TIMED(int, EVP_CIPHER_CTX_set_padding, (EVP_CIPHER_CTX * c, int pad), (c, pad))
DIZODI_TIMED(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
DIZODI_TIMED(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))
DIZODI_TIMED(EVP_CIPHER*, EVP_CIPHER_fetch, (OSSL_LIB_CTX * l, const char* a, const char* p), (l, a, p))
DIZODI_TIMED(EVP_MAC*, EVP_MAC_fetch, (OSSL_LIB_CTX * l, const char* a, const char* p), (l, a, p))
DIZODI_TIMED(EVP_MAC_CTX*, EVP_MAC_CTX_new, (EVP_MAC * m), (m))
DIZODI_TIMED(void, EVP_MAC_CTX_free, (EVP_MAC_CTX * c), (c))
DIZODI_TIMED(int, EVP_MAC_init, (EVP_MAC_CTX * c, const unsigned char* k, size_t kl, const OSSL_PARAM p[]),
             (c, k, kl, p))
DIZODI_TIMED(int, EVP_MAC_update, (EVP_MAC_CTX * c, const unsigned char* d, size_t dl), (c, d, dl))
DIZODI_TIMED(int, EVP_MAC_final, (EVP_MAC_CTX * c, unsigned char* o, size_t* ol, size_t os), (c, o, ol, os))
DIZODI_TIMED(int, EVP_PKEY_derive_init, (EVP_PKEY_CTX * c), (c))
DIZODI_TIMED(int, EVP_PKEY_derive_set_peer, (EVP_PKEY_CTX * c, EVP_PKEY* p), (c, p))
DIZODI_TIMED(int, EVP_PKEY_derive, (EVP_PKEY_CTX * c, unsigned char* k, size_t* kl), (c, k, kl))
DIZODI_TIMED(int, EVP_PKEY_public_check, (EVP_PKEY_CTX * c), (c))
DIZODI_TIMED(int, EVP_PKEY_fromdata_init, (EVP_PKEY_CTX * c), (c))
DIZODI_TIMED(int, EVP_PKEY_fromdata, (EVP_PKEY_CTX * c, EVP_PKEY** p, int s, OSSL_PARAM* ps), (c, p, s, ps))
DIZODI_TIMED(EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_pkey, (OSSL_LIB_CTX * l, EVP_PKEY* k, const char* p), (l, k, p))
DIZODI_TIMED(EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_name, (OSSL_LIB_CTX * l, const char* n, const char* p), (l, n, p))
DIZODI_TIMED(void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * c), (c))
DIZODI_TIMED(void, EVP_PKEY_free, (EVP_PKEY * k), (k))
DIZODI_TIMED(int, EVP_PKEY_get_octet_string_param,
             (const EVP_PKEY* k, const char* n, unsigned char* b, size_t bs, size_t* o), (k, n, b, bs, o))
DIZODI_TIMED(int, EVP_PKEY_set_utf8_string_param, (EVP_PKEY * k, const char* n, const char* s), (k, n, s))
DIZODI_TIMED(int, EC_POINT_mul,
             (const EC_GROUP* g, EC_POINT* r, const BIGNUM* n, const EC_POINT* q, const BIGNUM* m, BN_CTX* c),
             (g, r, n, q, m, c))
DIZODI_TIMED(int, RAND_bytes, (unsigned char* b, int n), (b, n))

// P-256 key generation (EVP_EC_gen) passes the curve's name as its one
// variable argument.
extern "C" EVP_PKEY* EVP_PKEY_Q_keygen(OSSL_LIB_CTX* l, const char* p, const char* type, ...) {
  using Keygen = EVP_PKEY* (*)(OSSL_LIB_CTX*, const char*, const char*, ...);
  static const auto next = reinterpret_cast<Keygen>(::dlsym(RTLD_NEXT, "EVP_PKEY_Q_keygen"));
  va_list rest;
  va_start(rest, type);
  const char* curve = va_arg(rest, const char*);
  va_end(rest);
  InsideOpenssl timed;
  return next(l, p, type, curve);
}

// The file system calls of the stores (the sequence store's lock, the
// private files' checks, temporary files and renames).
extern "C" int fsync(int fd) {
  static const auto next = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  ++accounts.fileSyncs;
  InsideStorage timed;
  return next(fd);
}
DIZODI_TIMED_AS(InsideStorage, int, rename, (const char* from, const char* to), (from, to))
DIZODI_TIMED_AS(InsideStorage, int, mkostemp, (char* pattern, int flags), (pattern, flags))
DIZODI_TIMED_AS(InsideStorage, int, unlink, (const char* path), (path))
DIZODI_TIMED_AS(InsideStorage, int, flock, (int fd, int operation), (fd, operation))
DIZODI_TIMED_AS(InsideStorage, int, fchmod, (int fd, mode_t mode), (fd, mode))
DIZODI_TIMED_AS(InsideStorage, int, lstat, (const char* path, struct stat* st), (path, st))
DIZODI_TIMED_AS(InsideStorage, int, fstat, (int fd, struct stat* st), (fd, st))
DIZODI_TIMED_AS(InsideStorage, ssize_t, read, (int fd, void* buffer, size_t size), (fd, buffer, size))
DIZODI_TIMED_AS(InsideStorage, ssize_t, write, (int fd, const void* buffer, size_t size), (fd, buffer, size))
DIZODI_TIMED_AS(InsideStorage, int, close, (int fd), (fd))

extern "C" int open(const char* path, int flags, ...) {
  static const auto next = reinterpret_cast<int (*)(const char*, int, ...)>(::dlsym(RTLD_NEXT, "open"));
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  InsideStorage timed;
  return next(path, flags, mode);
}

// The plain allocation functions, defined here so that the bench support's
// counting ones (which would add their bookkeeping to every allocation of the
// stack) are not linked into this program.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

// ---- the adds ----

namespace {

using namespace std::chrono_literals;
using namespace dizodi;
namespace pmesh = platform::mesh;
using test::mesh_light::kFakeKey;

constexpr int kNodes = 100;

struct Delegate : KVXMeshEngineDelegate {
  bool reported = false;
  std::optional<std::string> error;
  void didFinishConfigNode(const std::optional<pmesh::Node>&, const std::optional<KVXError>& e) override {
    reported = true;
    if (e) error = e->description();
  }
  void didUpdateProgessing(std::int64_t) override {}
  void didProvisioningSuccess(std::function<void(std::optional<std::int64_t>)> handler) override { handler(0xC15C); }
};

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One light's whole add; false (with the reason) when it did not finish.
bool addLight(test::ManualScheduler& queue, test::SimulatedAdapter& adapter, KVXDevice& hub, int n, std::string& why) {
  std::array<std::uint8_t, 16> uuid{};
  uuid[0] = 0x42;
  uuid[14] = static_cast<std::uint8_t>(n >> 8);
  uuid[15] = static_cast<std::uint8_t>(n);
  auto device =
      test::SimulatedMeshDevice::make(adapter, "light-" + std::to_string(n), uuid, test::mesh_light::composition());
  auto& peripheral = *device->peripheral();
  peripheral.onWrite = [react = peripheral.onWrite](const test::SimulatedPeripheral::Write& write) {
    InsideDevice timed;
    react(write);
  };
  peripheral.onNotifyChange = [react = peripheral.onNotifyChange](const std::string& characteristic, bool enabled) {
    InsideDevice timed;
    react(characteristic, enabled);
  };
  hub.meshStatus->nextAddress = 5 + n;
  KVXMeshScannedDevice target;
  target.device = pmesh::UnprovisionedDevice::fromAdvertisement(device->unprovisionedAdvertisement());
  target.peripheral = device->peripheral();
  target.productType = KVXProductType::BM_Light_Bulb;
  auto delegate = std::make_shared<Delegate>();
  {
    auto engine = KVXMeshEngine::make(target, hub, KVXMeshEngineAction::Provision,
                                      meshAppKeyIndexes(KVXProductType::BM_Light_Bulb), nullptr);
    engine->delegate = delegate;
    engine->openBearer();
    for (auto t = 0ms; t < 60s && !delegate->reported; t += 50ms) {
      queue.runReady();
      queue.advance(50ms);
    }
    queue.runReady();
  }
  queue.runReady();
  if (!delegate->reported) why = "no report within 60 s";
  if (delegate->error) why = *delegate->error;
  return delegate->reported && !delegate->error && device->secureKeys == 1;
}

void BM_MeshAddLights(benchmark::State& state) {
  // Lines are made as always but not written out: the terminal is not the subject.
  setLogHandler([](std::string_view) {});
  platform::setKeyValueStore(std::make_shared<platform::MemoryKeyValueStore>());
  setMeshSecureKeyDeriver([](std::uint16_t) { return kFakeKey; });
  for (auto _ : state) {
    test::ScopedManualQueue queue;
    test::SimulatedAdapter::Scoped bt;
    test::TempDir folder;
    pmesh::setMeshStack(std::make_shared<mesh::stack::LibraryMeshStack>(queue.get(), folder.path()));
    KVXDevice hub = test::mesh_light::hub();

    accounts = {};
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    const std::uint64_t ticksBefore = __rdtsc();
    for (int n = 0; n < kNodes; ++n) {
      std::string why;
      if (!addLight(*queue.get(), *bt.get(), hub, n, why)) {
        state.SkipWithError(("node " + std::to_string(n) + ": " + why).c_str());
        break;
      }
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    const double secondsPerTick = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count() /
                                  static_cast<double>(__rdtsc() - ticksBefore);
    const double crypto = static_cast<double>(accounts.stackOpensslTicks) * secondsPerTick;
    const double deviceCrypto = static_cast<double>(accounts.deviceOpensslTicks) * secondsPerTick;
    const double own = cpu - accounts.deviceCpu - accounts.storageCpu - crypto;
    auto perNode = [](double seconds) { return seconds * 1e3 / kNodes; };
    state.counters["cpu"] = perNode(cpu);
    state.counters["device"] = perNode(accounts.deviceCpu);
    state.counters["storage"] = perNode(accounts.storageCpu);
    state.counters["crypto"] = perNode(crypto);
    state.counters["own"] = perNode(own);
    state.counters["own_per_crypto"] = own / crypto;
    state.counters["openssl_share"] = (crypto + deviceCrypto) / cpu;
    state.counters["openssl_calls"] = static_cast<double>(accounts.opensslCalls) / kNodes;
    state.counters["fsyncs"] = static_cast<double>(accounts.fileSyncs) / kNodes;
    pmesh::setMeshStack(nullptr);
  }
  setMeshSecureKeyDeriver(nullptr);
  platform::setKeyValueStore(nullptr);
  resetLogHandler();
}
BENCHMARK(BM_MeshAddLights)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
