#include "dizodi/mesh/internal/store/sequence_store.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dizodi/platform/data_folder.h"

#include "mesh/scripted_random.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using dizodi::mesh::store::kFirstOwnSource;
using dizodi::mesh::store::kFirstSequenceLimit;
using dizodi::mesh::store::kLastOwnSource;
using dizodi::mesh::store::NetworkId;
using dizodi::mesh::store::SequenceStore;
using dizodi::mesh::test::scriptedRandom;
using dizodi::test::TempDir;

const NetworkId kNetwork{0x3e, 0xca, 0xff, 0x67, 0x2f, 0x67, 0x33, 0x70};
const NetworkId kOtherNetwork{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
constexpr std::uint16_t kSource = 0x2710;

std::uint32_t reserved(SequenceStore& store, std::uint32_t count = 1, const NetworkId& network = kNetwork,
                       std::uint16_t source = kSource) {
  auto r = store.reserve(network, source, count);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : 0;
}

std::uint32_t ceilingIn(const SequenceStore& store, const NetworkId& network = kNetwork,
                        std::uint16_t source = kSource) {
  auto c = store.storedCeiling(network, source);
  EXPECT_TRUE(c.ok()) << c.error();
  return c.ok() ? c.value() : 0;
}

// A child process that reserves `count` numbers, one at a time, writes them
// all to its pipe and then exits, or kills itself with nothing flushed or
// closed.
struct ReservingChild {
  pid_t pid = -1;
  int fd = -1;
};

ReservingChild startReserving(const fs::path& folder, int count, bool killItself) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(fds[1]);
    return {pid, fds[0]};
  }
  ::close(fds[0]);
  SequenceStore store(folder);
  std::vector<std::uint32_t> numbers;
  for (int i = 0; i < count; ++i) {
    auto r = store.reserve(kNetwork, kSource);
    if (!r.ok()) ::_exit(2);
    numbers.push_back(r.value());
  }
  const auto bytes = static_cast<ssize_t>(numbers.size() * sizeof(std::uint32_t));
  if (::write(fds[1], numbers.data(), static_cast<std::size_t>(bytes)) != bytes) ::_exit(3);
  if (killItself) ::raise(SIGKILL);
  ::_exit(0);
}

// The child's numbers, once it ended as it should.
std::vector<std::uint32_t> numbersOf(const ReservingChild& child, int count, bool killed) {
  std::vector<std::uint32_t> numbers(static_cast<std::size_t>(count));
  const std::size_t size = numbers.size() * sizeof(std::uint32_t);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(child.fd, reinterpret_cast<char*>(numbers.data()) + got, size - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(child.fd);
  int status = 0;
  EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  if (killed) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(got, size);
  if (got != size) numbers.clear();
  return numbers;
}

// While alive, no file of this process can grow: writes fail with EFBIG
// (also as root, where file modes do not stop a write).
class NoFileGrowth {
 public:
  NoFileGrowth() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &signal_);
    ::getrlimit(RLIMIT_FSIZE, &limit_);
    rlimit none = limit_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoFileGrowth() {
    ::setrlimit(RLIMIT_FSIZE, &limit_);
    ::sigaction(SIGXFSZ, &signal_, nullptr);
  }
  NoFileGrowth(const NoFileGrowth&) = delete;
  NoFileGrowth& operator=(const NoFileGrowth&) = delete;

 private:
  rlimit limit_{};
  struct sigaction signal_ {};
};

// Numbers come from memory inside a block; the disk is written once per
// block, before the first number past the old ceiling goes out.
TEST(SequenceStore, ReservesOneBlockAheadOnDisk) {
  TempDir dir;
  SequenceStore store(dir.path() / "dizodi");
  EXPECT_EQ(ceilingIn(store), 0u);
  EXPECT_EQ(reserved(store), 0u);
  EXPECT_EQ(ceilingIn(store), 257u);
  for (std::uint32_t expected = 1; expected <= 256; ++expected) ASSERT_EQ(reserved(store), expected);
  EXPECT_EQ(ceilingIn(store), 257u);
  EXPECT_EQ(store.next(kNetwork, kSource), 257u);
  EXPECT_EQ(reserved(store), 257u);
  EXPECT_EQ(ceilingIn(store), 514u);
  EXPECT_EQ(reserved(store, 3), 258u);  // three segments' worth
  EXPECT_EQ(reserved(store), 261u);

  // Each network and source counts on its own.
  EXPECT_EQ(reserved(store, 1, kOtherNetwork), 0u);
  EXPECT_EQ(reserved(store, 1, kNetwork, 0x0001), 0u);
  EXPECT_EQ(ceilingIn(store), 514u);

  EXPECT_EQ(dizodi::test::fileMode(dir.path() / "dizodi" / "MeshSequence.json"), 0600u);
}

// A claim is on disk before any number of it goes out: when the file cannot
// be written, the first block and the next one alike, nothing is handed out,
// not even on a second try, and the store goes on from where it was.
TEST(SequenceStore, NoNumberGoesOutBeforeItsClaimIsSaved) {
  TempDir dir;
  SequenceStore store(dir.path());
  auto refused = [&](std::uint32_t count) {
    NoFileGrowth full;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = store.reserve(kNetwork, kSource, count);
      ASSERT_FALSE(r.ok()) << "handed out " << r.value();
      EXPECT_EQ(r.error(), "Cannot reserve sequence numbers: File too large");
    }
    EXPECT_TRUE(store.atLeast(kNetwork, kSource, 1000));
  };
  refused(1);
  EXPECT_FALSE(store.next(kNetwork, kSource));
  EXPECT_EQ(ceilingIn(store), 0u);
  EXPECT_EQ(reserved(store), 0u);
  EXPECT_EQ(ceilingIn(store), 257u);
  EXPECT_EQ(reserved(store, 256), 1u);
  refused(1);  // the next block
  EXPECT_EQ(store.next(kNetwork, kSource), 257u);
  EXPECT_EQ(ceilingIn(store), 257u);
  EXPECT_EQ(reserved(store), 257u);
  EXPECT_EQ(ceilingIn(store), 514u);
}

TEST(SequenceStore, RemovesTheCopiesAKilledWriterLeft) {
  TempDir dir;
  const auto folder = dir.path() / "dizodi";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  const auto copy = folder / ".MeshSequence.json.aB3dE6";
  dizodi::test::writeAgedFile(copy, "{}", std::chrono::minutes(5));
  SequenceStore store(folder);
  EXPECT_EQ(reserved(store), 0u);
  EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST(SequenceStore, ANewStoreResumesAtTheStoredCeiling) {
  TempDir dir;
  {
    SequenceStore first(dir.path());
    for (int i = 0; i < 10; ++i) reserved(first);
  }
  SequenceStore second(dir.path());
  EXPECT_EQ(reserved(second), 257u);
}

// Two stores on one file (two engines) never hand out one number twice.
TEST(SequenceStore, TwoStoresOnOneFileNeverOverlap) {
  TempDir dir;
  SequenceStore a(dir.path());
  SequenceStore b(dir.path());
  EXPECT_EQ(reserved(a), 0u);
  EXPECT_EQ(reserved(b), 257u);  // above everything a may use
  std::set<std::uint32_t> seen{0, 257};
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(seen.insert(reserved(a, 1 + i % 3)).second) << i;
    ASSERT_TRUE(seen.insert(reserved(b)).second) << i;
  }
  SequenceStore c(dir.path());
  EXPECT_GT(reserved(c), *seen.rbegin());
}

// A file lost under running stores (removed, or an old copy restored) never
// takes a store below what it claimed: after the loss a new store can only
// start at 0, but the older one goes on above both of their blocks.
TEST(SequenceStore, ALostFileNeverTakesAStoreBack) {
  TempDir dir;
  SequenceStore a(dir.path());
  EXPECT_EQ(reserved(a), 0u);
  fs::remove(dir.path() / "MeshSequence.json");
  SequenceStore b(dir.path());
  EXPECT_EQ(reserved(b), 0u);
  EXPECT_EQ(reserved(a, 300), 257u);  // not 1: b holds everything below 257
  EXPECT_EQ(ceilingIn(a), 813u);
  for (int i = 1; i < 257; ++i) reserved(b);
  EXPECT_EQ(reserved(b), 813u);
}

// A process killed in the middle of a block (no clean shutdown, nothing
// flushed at exit) leaves a ceiling above every number it used.
TEST(SequenceStore, AKilledProcessNeverCausesReuse) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "SIGKILL" : "_exit");
    TempDir dir;
    const auto child = startReserving(dir.path(), 1500, killed);
    ASSERT_GT(child.pid, 0);
    const auto numbers = numbersOf(child, 1500, killed);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 1499u);
    SequenceStore resumed(dir.path());
    EXPECT_EQ(reserved(resumed), 1542u);
  }
}

// Two processes claiming at the same time (the lock beside the file orders
// their claims) hand out disjoint numbers.
TEST(SequenceStore, TwoProcessesAtOnceNeverOverlap) {
  TempDir dir;
  constexpr int kEach = 4000;
  const auto first = startReserving(dir.path(), kEach, false);
  const auto second = startReserving(dir.path(), kEach, false);
  ASSERT_GT(first.pid, 0);
  ASSERT_GT(second.pid, 0);
  std::set<std::uint32_t> seen;
  for (const auto& child : {first, second}) {
    for (auto number : numbersOf(child, kEach, false)) EXPECT_TRUE(seen.insert(number).second) << number;
  }
  EXPECT_EQ(seen.size(), 2u * kEach);
}

// 0xFFFFFF is the last number a message may carry; past it the store fails
// and never wraps to 0, in this store and in any later one.
TEST(SequenceStore, RaisingAndExhaustion) {
  TempDir dir;
  SequenceStore store(dir.path());
  EXPECT_EQ(reserved(store), 0u);
  EXPECT_FALSE(store.atLeast(kNetwork, kSource, 200));  // inside the block: memory only
  EXPECT_EQ(ceilingIn(store), 257u);
  EXPECT_FALSE(store.atLeast(kNetwork, kSource, 100));  // never lowers
  EXPECT_EQ(reserved(store), 200u);
  EXPECT_FALSE(store.atLeast(kNetwork, kSource, 5000));  // past the block: claimed on disk first
  EXPECT_EQ(ceilingIn(store), 5257u);
  EXPECT_EQ(reserved(store), 5000u);

  EXPECT_FALSE(store.atLeast(kNetwork, kSource, 0xFFFFFFFF));  // as high as allowed
  EXPECT_EQ(store.next(kNetwork, kSource), 0xFFFFFFu);
  EXPECT_EQ(ceilingIn(store), 0x1000000u);
  auto two = store.reserve(kNetwork, kSource, 2);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error(), "Cannot reserve sequence numbers: the sequence numbers of this source are used up");
  EXPECT_EQ(reserved(store), 0xFFFFFFu);
  EXPECT_FALSE(store.reserve(kNetwork, kSource).ok());
  EXPECT_FALSE(store.reserve(kNetwork, kSource).ok());

  SequenceStore later(dir.path());
  EXPECT_FALSE(later.reserve(kNetwork, kSource).ok());
  EXPECT_TRUE(later.atLeast(kNetwork, kSource, 0));
  EXPECT_EQ(reserved(later, 1, kNetwork, 0x0001), 0u);  // other sources go on
}

std::uint16_t ownSource(SequenceStore& store, const std::set<std::uint16_t>& taken = {},
                        const NetworkId& network = kNetwork) {
  auto r = store.ownSource(network, taken);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : 0;
}

// An installation's source address is drawn once per network and kept: its
// first number is a random one below 2^22, and a later store of the folder
// (a restart) goes on with the address above its ceiling.
TEST(SequenceStore, AnOwnSourceIsDrawnOnceAndKept) {
  TempDir dir;
  std::uint16_t source = 0;
  std::uint32_t first = 0;
  {
    SequenceStore store(dir.path());
    source = ownSource(store);
    EXPECT_GE(source, kFirstOwnSource);
    EXPECT_LE(source, kLastOwnSource);
    first = ceilingIn(store, kNetwork, source);
    EXPECT_LT(first, kFirstSequenceLimit);
    EXPECT_EQ(reserved(store, 1, kNetwork, source), first);
    EXPECT_EQ(ownSource(store), source);
    EXPECT_EQ(dizodi::test::fileMode(dir.path() / "MeshSequence.json"), 0600u);
  }
  SequenceStore restarted(dir.path());
  EXPECT_EQ(ownSource(restarted), source);
  EXPECT_EQ(reserved(restarted, 1, kNetwork, source), first + 257);

  // Draws use the whole band and start anywhere below 2^22.
  std::set<std::uint16_t> sources;
  std::uint32_t highestFirst = 0;
  for (int i = 0; i < 40; ++i) {
    TempDir other;
    SequenceStore store(other.path());
    const auto s = ownSource(store);
    sources.insert(s);
    highestFirst = std::max(highestFirst, ceilingIn(store, kNetwork, s));
  }
  EXPECT_GT(sources.size(), 30u);
  EXPECT_GT(highestFirst, kFirstSequenceLimit / 2);
}

// The drawn address is never one of the known nodes' elements, a kept one
// that a node took since is drawn again, and nothing free or nothing random
// keeps nothing.
TEST(SequenceStore, AnOwnSourceIsNeverAKnownNodeAddress) {
  std::set<std::uint16_t> band;
  for (std::uint32_t a = kFirstOwnSource; a <= kLastOwnSource; ++a) band.insert(static_cast<std::uint16_t>(a));
  auto allBut = [&](std::set<std::uint16_t> free) {
    std::set<std::uint16_t> taken;
    std::set_difference(band.begin(), band.end(), free.begin(), free.end(), std::inserter(taken, taken.end()));
    return taken;
  };
  for (int i = 0; i < 50; ++i) {
    auto drawn =
        dizodi::mesh::store::drawOwnSource(allBut({12345, kLastOwnSource}), dizodi::mesh::store::systemRandomNumber);
    ASSERT_TRUE(drawn.ok());
    EXPECT_TRUE(drawn->source == 12345 || drawn->source == kLastOwnSource) << drawn->source;
  }

  TempDir dir;
  SequenceStore store(dir.path(), "MeshSequence.json", scriptedRandom({0, 40, 0, 7}));
  EXPECT_EQ(ownSource(store), kFirstOwnSource);
  EXPECT_EQ(reserved(store, 300, kNetwork, kFirstOwnSource), 40u);
  // A node now holds it: the next free one, its numbers from the new draw;
  // the old address keeps its ceiling.
  EXPECT_EQ(ownSource(store, {kFirstOwnSource}), kFirstOwnSource + 1);
  EXPECT_EQ(ceilingIn(store, kNetwork, kFirstOwnSource + 1), 7u);
  EXPECT_EQ(ceilingIn(store, kNetwork, kFirstOwnSource), 596u);

  const auto before = dizodi::test::fileText(dir.path() / "MeshSequence.json");
  for (const auto& [name, taken] :
       {std::pair{"band full", band}, std::pair{"no random numbers", std::set<std::uint16_t>{}}}) {
    SCOPED_TRACE(name);
    auto r = store.ownSource(kOtherNetwork, taken);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("No mesh source address: ", 0), 0u) << r.error();
  }
  EXPECT_EQ(dizodi::test::fileText(dir.path() / "MeshSequence.json"), before);
}

// A file written before own sources were kept loads: the draw joins its
// records, and an address it already counted for goes on above that ceiling.
TEST(SequenceStore, AFileWithoutOwnSourcesLoadsAndDrawsOne) {
  TempDir dir;
  const fs::path file = dir.path() / "MeshSequence.json";
  {
    std::ofstream(file.string()) << R"({"format": "dizodi mesh sequence numbers", "version": 1, "records": [
        {"networkId": "3ecaff672f673370", "source": 10000, "ceiling": 500},
        {"networkId": "0102030405060708", "source": 10000, "ceiling": 9}]})";
  }
  ::chmod(file.c_str(), 0600);
  SequenceStore store(dir.path(), "MeshSequence.json", scriptedRandom({0, 3}));
  EXPECT_EQ(ownSource(store), 10000);
  EXPECT_EQ(reserved(store, 1, kNetwork, 10000), 500u);  // not lowered to 3
  EXPECT_EQ(ceilingIn(store, kOtherNetwork, 10000), 9u);
  SequenceStore later(dir.path());
  EXPECT_EQ(ownSource(later), 10000);
}

// A file of many records stays readable: it is written compact, so one near
// the read limit does not grow past it when rewritten, and a write that
// would pass the limit (one record more) is refused, the file left whole.
TEST(SequenceStore, AFileNearTheSizeLimitStaysReadable) {
  TempDir dir;
  const fs::path path = dir.path() / dizodi::mesh::store::kSequenceFileName;
  const std::size_t limit = dizodi::platform::kMaxPrivateFileBytes;
  // Records of one width: five-digit sources, seven-digit ceilings that a
  // claim does not lengthen.
  dizodi::mesh::store::SequenceFile file;
  auto add = [&](std::size_t i) {
    NetworkId network{0xa0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(i / 20000)};
    file.ceilings[{network, static_cast<std::uint16_t>(10000 + i % 20000)}] = 1000000;
  };
  file.ceilings[{kNetwork, kSource}] = 1000000;
  const std::size_t one = dizodi::mesh::store::encodeSequenceFile(file).size();
  add(0);
  const std::size_t each = dizodi::mesh::store::encodeSequenceFile(file).size() - one;
  for (std::size_t i = 1; one + (i + 1) * each <= limit; ++i) add(i);
  const std::string text = dizodi::mesh::store::encodeSequenceFile(file);
  ASSERT_LE(text.size(), limit);
  ASSERT_GT(text.size() + each, limit);
  EXPECT_GT(file.ceilings.size(), 15000u);  // about 65 bytes a record
  ASSERT_TRUE(dizodi::platform::writePrivateFile(dir.path(), path.filename().string(), text).ok());

  {
    SequenceStore store(dir.path());
    EXPECT_EQ(reserved(store), 1000000u);
  }
  SequenceStore store(dir.path());
  EXPECT_EQ(reserved(store), 1000257u);
  const std::string written = dizodi::test::fileText(path);
  EXPECT_EQ(written.size(), text.size());

  auto past = store.reserve(kOtherNetwork, kSource, 1000000 - 256);  // a record as wide
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "Cannot reserve sequence numbers: MeshSequence.json: the file would be too large");
  EXPECT_EQ(dizodi::test::fileText(path), written);
  EXPECT_EQ(ceilingIn(store), 1000514u);
}

// A file the store did not write is refused with its reason and left as
// it is; nothing is handed out.
TEST(SequenceStore, CorruptOrForeignFilesAreRefused) {
  struct Case {
    const char* name;
    const char* contents;
    const char* reason;
  };
  const Case cases[] = {
      {"not JSON", "\x01\x02garbage", "MeshSequence.json is not a sequence-number file (byte 1: not valid JSON)"},
      {"truncated", R"({"format": "dizodi mesh sequence numbers", "version": 1, "records": [)",
       "MeshSequence.json is not a sequence-number file ("},
      {"another program's file", R"({"meshName": "x"})", "MeshSequence.json is not a sequence-number file (format:"},
      {"newer version", R"({"format": "dizodi mesh sequence numbers", "version": 2, "records": []})",
       "(version: unknown version)"},
      {"ceiling past the limit",
       R"({"format": "dizodi mesh sequence numbers", "version": 1, "records": [
           {"networkId": "3ecaff672f673370", "source": 10000, "ceiling": 16777217}]})",
       "(records[0].ceiling: out of range)"},
      {"negative ceiling",
       R"({"format": "dizodi mesh sequence numbers", "version": 1, "records": [
           {"networkId": "3ecaff672f673370", "source": 10000, "ceiling": -1}]})",
       "(records[0].ceiling:"},
      {"group address",
       R"({"format": "dizodi mesh sequence numbers", "version": 1, "records": [
           {"networkId": "3ecaff672f673370", "source": 49152, "ceiling": 5}]})",
       "(records[0].source: not a unicast address)"},
      {"short network id",
       R"({"format": "dizodi mesh sequence numbers", "version": 1, "records": [
           {"networkId": "3ecaff672f67", "source": 10000, "ceiling": 5}]})",
       "(records[0].networkId: not 8 bytes of hex)"},
      {"duplicate record",
       R"({"format": "dizodi mesh sequence numbers", "version": 1, "records": [
           {"networkId": "3ecaff672f673370", "source": 10000, "ceiling": 5},
           {"networkId": "3ecaff672f673370", "source": 10000, "ceiling": 1}]})",
       "(records[1].source: duplicate record)"},
      {"own sources not a list",
       R"({"format": "dizodi mesh sequence numbers", "version": 1, "records": [], "ownSources": {}})",
       "(ownSources: not a list)"},
      {"own source a group address",
       R"({"format": "dizodi mesh sequence numbers", "version": 1, "records": [],
           "ownSources": [{"networkId": "3ecaff672f673370", "source": 49152}]})",
       "(ownSources[0].source: not a unicast address)"},
      {"two own sources in one network",
       R"({"format": "dizodi mesh sequence numbers", "version": 1, "records": [],
           "ownSources": [{"networkId": "3ecaff672f673370", "source": 10000},
                          {"networkId": "3ecaff672f673370", "source": 10001}]})",
       "(ownSources[1].networkId: duplicate record)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "MeshSequence.json";
    { std::ofstream(file.string(), std::ios::binary) << c.contents; }
    ::chmod(file.c_str(), 0600);
    SequenceStore store(dir.path());
    auto r = store.reserve(kNetwork, kSource);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Cannot reserve sequence numbers: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
    EXPECT_TRUE(store.atLeast(kNetwork, kSource, 7));
    EXPECT_FALSE(store.storedCeiling(kNetwork, kSource).ok());
    EXPECT_EQ(dizodi::test::fileText(file), c.contents);
  }

  // Links in the place of the file or its lock are not followed.
  for (const char* name : {"MeshSequence.json", "MeshSequence.json.lock"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path target = dir.path() / "target";
    { std::ofstream(target.string()) << "kept"; }
    fs::create_symlink(target, dir.path() / name);
    SequenceStore store(dir.path());
    auto r = store.reserve(kNetwork, kSource);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("Cannot reserve sequence numbers: ") + name + ": the file is a symbolic link");
    EXPECT_EQ(dizodi::test::fileText(target), "kept");
  }
}

}  // namespace
