/*
 * Plays the lights around the library's own mesh stack and judges the sequence numbers that stack
 * sends. One simulated process runs from boot through kill to tearDown: kill takes a snapshot of
 * the data folder, tearDown lets the stack go and restores the snapshot, and the next boot starts
 * a new stack on the same folder. The lights, the numbers seen so far and the stack's random
 * stream outlast these rounds, so check can set PDUs from after a restart against those from
 * before it.
 */
#include "sim/mesh_side.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "dizodi/platform/mesh/mesh_stack.h"
#include "dizodi/mesh/internal/stack/library_mesh_stack.h"
#include "dizodi/mesh/internal/store/sequence_store.h"
#include "dizodi/mesh/secure_key.h"

#include "support/mesh_light_add.h"
#include "support/read_only_folder.h"
#include "support/simulated_mesh_device.h"
#include "support/test_bytes.h"

namespace dizodi::sim {

// The mesh stack's stream costs random_ a single draw here, so however many numbers the stack asks
// for later, the rest of the run draws the same ones. The key deriver gives one fixed key for
// every argument.
MeshSide::MeshSide(SimRandom& random, EventLog& log, const Mix& mix)
    : random_(random), log_(log), mix_(mix), meshRandom_(random.next()) {
  setMeshSecureKeyDeriver([](std::uint16_t) { return test::mesh_light::kFakeKey; });
}

// The folder is opened first because tearDown may still have files to put back. The deriver goes
// last, once the stack is released.
MeshSide::~MeshSide() {
  setWritable(true);
  tearDown();
  setMeshSecureKeyDeriver(nullptr);
}

// The lambda holds this, so the stack must be let go before this object ends, which tearDown does.
// meshRandom_ is not reseeded: a restarted process continues the stream rather than drawing the
// same numbers again.
void MeshSide::boot(const std::shared_ptr<platform::Scheduler>& queue) {
  platform::mesh::setMeshStack(std::make_shared<mesh::stack::LibraryMeshStack>(
      queue, folder_.path(),
      [this]() -> std::optional<std::uint32_t> { return static_cast<std::uint32_t>(meshRandom_.next()); }));
}

namespace {

// Keys are relative to the folder, so two snapshots compare path by path. Directories themselves
// are not recorded, and contents are read as raw bytes.
std::map<std::filesystem::path, std::string> filesIn(const std::filesystem::path& folder) {
  std::map<std::filesystem::path, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().lexically_relative(folder)] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

}  // namespace

std::map<std::filesystem::path, std::string> MeshSide::files() const { return filesIn(folder_.path()); }

// Connections are barred before the link is cut, so a light cannot be linked again in between. The
// snapshot comes last; what is written after it is undone by tearDown.
void MeshSide::kill() {
  for (auto& l : lights_) {
    l.device->peripheral()->connectable = false;
    if (l.device->peripheral()->connected()) l.device->peripheral()->disconnect();
  }
  atKill_ = files();
}

void MeshSide::setWritable(bool writable) { test::setFolderWritable(folder_.path(), writable); }

void MeshSide::stepFolder() {
  // With 3 steps left, two calls count down to 2 and 1 and stop at the next test, and the third
  // reaches 0 and opens the folder. With faults off the countdown is skipped and it opens at once.
  if (unwritableSteps_ > 0 && (!faults || --unwritableSteps_ == 0)) {
    unwritableSteps_ = 0;
    setWritable(true);
    log_.add("mesh: the data folder takes writes again");
    return;
  }
  if (unwritableSteps_ > 0 || !faults || lights_.empty()) return;
  if (mix_.fault(random_, "mesh folder") != "refuses writes") return;
  unwritableSteps_ = 1 + static_cast<unsigned>(random_.below(4));
  setWritable(false);
  log_.add("mesh: the data folder refuses writes for " + std::to_string(unwritableSteps_) + " step(s)");
}

void MeshSide::tearDown() {
  platform::mesh::setMeshStack(nullptr);
  if (!atKill_) return;
  // The folder as it was at the kill, its mode aside.
  if (unwritableSteps_ > 0) setWritable(true);
  // A copy taken up front, so removing and rewriting files below does not disturb the loops.
  const auto now = filesIn(folder_.path());
  std::size_t changed = 0;
  for (const auto& [path, contents] : now) {
    if (atKill_->count(path)) continue;
    std::filesystem::remove(folder_.path() / path);
    ++changed;
  }
  for (const auto& [path, contents] : *atKill_) {
    auto it = now.find(path);
    if (it != now.end() && it->second == contents) continue;
    std::ofstream(folder_.path() / path, std::ios::binary | std::ios::trunc) << contents;
    std::filesystem::permissions(folder_.path() / path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ++changed;
  }
  if (changed > 0) log_.add("mesh: " + std::to_string(changed) + " file(s) of the folder put back as at the kill");
  // Without the reset, a second call, such as the destructor's, would put the old snapshot over
  // what a later process wrote.
  atKill_.reset();
  // An outage still counting carries on into the next process; the folder was opened just for the
  // restore.
  if (unwritableSteps_ > 0) setWritable(false);
}

KVXMeshScannedDevice MeshSide::newLight(const std::string& network, const std::string& productId) {
  const auto n = lights_.size();
  const std::string name = "light-" + std::to_string(n);
  // The light's index fills the last two bytes, high byte first: light 258 gets 0x42, 1, 2.
  auto device = test::SimulatedMeshDevice::make(*bt_.get(), name,
                                                {0x42, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                                                test::mesh_light::composition());
  // Every light takes firmware updates.
  device->enableOta();
  std::string note;
  if (faults && mix_.fault(random_, "mesh") == "link drops") {
    // Bluetooth drops the link once, during provisioning (Invite to Data: six
    // PDUs) or during the configuration over the proxy that follows.
    device->disconnectAfterPdus = 1 + random_.below(30);
    note = ", its link drops after " + std::to_string(*device->disconnectAfterPdus) + " PDUs";
  }
  lights_.push_back({device, network});
  log_.add("mesh: " + name + " of " + network + " waits to be added" + note);
  KVXMeshScannedDevice scanned;
  scanned.id = productId;
  scanned.device = platform::mesh::UnprovisionedDevice::fromAdvertisement(device->unprovisionedAdvertisement());
  scanned.peripheral = device->peripheral();
  scanned.productType = KVXProductType::BM_Light_Bulb;
  return scanned;
}

std::optional<std::string> MeshSide::networkKeyOf(const std::string& peripheral) const {
  for (const auto& l : lights_) {
    if (l.device->peripheral()->identifier() != peripheral) continue;
    const auto data = l.device->provisioningData();
    if (!data || !l.device->provisioned()) return std::nullopt;
    return test::hex({data->netKey.begin(), data->netKey.end()});
  }
  return std::nullopt;
}

void MeshSide::dropALink() {
  for (auto& l : lights_) {
    if (l.device->peripheral()->connected()) {
      log_.add("bluetooth: the link of " + l.device->peripheral()->identifier() + " drops");
      return l.device->peripheral()->disconnect();
    }
  }
}

std::optional<std::string> MeshSide::proxyOf(const std::string& network, const std::string& besides) const {
  for (const auto& l : lights_) {
    const auto id = l.device->peripheral()->identifier();
    if (l.network == network && id != besides && l.device->networkIdAdvertisement()) return id;
  }
  return std::nullopt;
}

bool MeshSide::advertiseProxy(const std::string& peripheral, const std::string& productId) {
  for (auto& l : lights_) {
    if (l.device->peripheral()->identifier() != peripheral || l.device->peripheral()->connected()) continue;
    auto ad = l.device->networkIdAdvertisement();
    if (!ad) return false;
    ad->localName = productId;
    bt_->advertise(l.device->peripheral(), *ad, -40);
    return true;
  }
  return false;
}

void MeshSide::dropLinkOf(const std::string& peripheral) {
  for (auto& l : lights_) {
    if (l.device->peripheral()->identifier() != peripheral || !l.device->peripheral()->connected()) continue;
    log_.add("bluetooth: the link of " + peripheral + " drops");
    return l.device->peripheral()->disconnect();
  }
}

std::vector<MeshSide::Advert> MeshSide::advertiseSome(const std::string& productId) {
  std::vector<Advert> out;
  for (auto& l : lights_) {
    if (!random_.chance(50)) continue;
    auto ad = l.device->networkIdAdvertisement();
    // The kind must be settled before the fallback below fills ad, or every light would count as a
    // proxy.
    const std::string kind = ad ? "proxy" : "light";
    if (!ad) ad = l.device->unprovisionedAdvertisement();
    ad->localName = productId;
    // Gives -95 to -36.
    const auto rssi = -95 + static_cast<std::int64_t>(random_.below(60));
    bt_->advertise(l.device->peripheral(), *ad, rssi);
    out.push_back({l.device->peripheral()->identifier(), kind, rssi});
  }
  return out;
}

std::optional<std::string> MeshSide::unclaimed(const Light& light, std::size_t from) const {
  const auto& pdus = light.device->networkPdus;
  const auto ad = light.device->networkIdAdvertisement();
  const auto* data = ad ? ad->serviceDataFor("1828") : nullptr;
  // Nine bytes are one leading byte, skipped, and the eight of the network ID.
  if (from == pdus.size() || !data || data->size() != 9) return std::nullopt;  // a light reset since
  mesh::store::NetworkId network{};
  std::copy(data->begin() + 1, data->end(), network.begin());
  const auto files = filesIn(folder_.path());
  const auto text = files.find(mesh::store::kSequenceFileName);
  mesh::store::SequenceFile file;
  // With no file yet, every ceiling counts as 0 and even SEQ 0 is reported.
  if (text != files.end()) {
    auto decoded = mesh::store::decodeSequenceFile(text->second);
    if (!decoded.ok()) return "the mesh sequence file is " + decoded.error();
    file = std::move(decoded.value());
  }
  for (std::size_t i = from; i < pdus.size(); ++i) {
    const auto& p = pdus[i];
    const auto it = file.ceilings.find({network, p.header.src});
    const std::uint32_t ceiling = it == file.ceilings.end() ? 0 : it->second;
    // The ceiling itself is not claimed: under a ceiling of 100, SEQ 99 passes and 100 is
    // reported.
    if (p.header.seq < ceiling) continue;
    return "the mesh sequence number " + std::to_string(p.header.seq) + " of source " + std::to_string(p.header.src) +
           " reached " + light.device->peripheral()->identifier() + " (its PDU " + std::to_string(i) +
           ") while the sequence file held the ceiling " + std::to_string(ceiling);
  }
  return std::nullopt;
}

// seen_ is shared by all lights, so one number reaching two lights of a network counts as a
// repeat. A repeat returns before checked moves on, so the next call reports it again; an
// unclaimed number is reported once, as checked is already past it.
std::optional<std::string> MeshSide::check() {
  for (auto& l : lights_) {
    const auto& pdus = l.device->networkPdus;
    // Kept because the loop moves checked to the end, and unclaimed needs the start of the same
    // batch.
    const auto from = l.checked;
    for (; l.checked < pdus.size(); ++l.checked) {
      const auto& p = pdus[l.checked];
      const auto key = std::make_tuple(l.network, p.header.src, p.header.seq, p.ivIndex);
      const std::string where = l.device->peripheral()->identifier() + " (its PDU " + std::to_string(l.checked) + ")";
      // On a repeat emplace leaves the first entry in place, so the message can name where the
      // number arrived first.
      auto [it, fresh] = seen_.emplace(key, where);
      if (!fresh) {
        char source[8];
        std::snprintf(source, sizeof source, "0x%04X", p.header.src);
        return "the mesh sequence number " + std::to_string(p.header.seq) + " of source " + source +
               " under IV index " + std::to_string(p.ivIndex) + " in the network of " + l.network + " reached " +
               where + " after " + it->second;
      }
    }
    if (auto why = unclaimed(l, from)) return why;
  }
  return std::nullopt;
}

}  // namespace dizodi::sim
