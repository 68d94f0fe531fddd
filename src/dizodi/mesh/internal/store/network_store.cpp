/*
 * Converts a StoredNetwork to JSON text and back, and keeps that text in one private file. On
 * loading, the read helpers check each field and throw a DecodeError that gathers its path on the
 * way out; decodeNetwork() turns it into an error text. On saving, encodeNetwork() builds the
 * document with the write helpers. Both directions spell the field names separately, so a change
 * to one needs the same change in the other. Once the store is retired, save() refuses while
 * load() and remove() still work.
 */
#include "dizodi/mesh/internal/store/network_store.h"

#include <algorithm>
#include <set>

#include "dizodi/core/bytes.h"
#include "dizodi/core/json.h"
#include "dizodi/platform/data_folder.h"

namespace dizodi::mesh::store {

namespace {

using json::DecodeError;
using json::Json;
using json::OrderedJson;
using platform::mesh::Address;
using platform::mesh::Element;
using platform::mesh::KeyRecord;
using platform::mesh::Model;
using platform::mesh::Node;

constexpr const char* kNetworkFormat = "dizodi mesh network";
// The reader accepts exactly this number, so raising it makes existing files unreadable unless
// readNetwork() also learns the old layout.
constexpr int kNetworkVersion = 1;
// Key indexes have 12 bits, so 4095 is the last.
constexpr std::uint16_t kLastKeyIndex = 0x0FFF;
constexpr std::uint8_t kMaximumTtl = 0x7F;

// Leaves out 0, the unassigned address, and everything from 0x8000 up, where virtual and group
// addresses lie.
bool isUnicast(Address a) { return a >= 0x0001 && a <= 0x7FFF; }

// ---- reading ----

template <std::size_t N>
std::array<std::uint8_t, N> readHex(const Json& obj, std::string_view key) {
  auto bytes = hexStringToBytes(json::readRequired<std::string>(obj, key));
  // The length must match exactly: N = 16 takes 32 hex digits. The reason gives the expected
  // length and not the text found, which may be a key.
  if (!bytes || bytes->size() != N) throw DecodeError(std::string(key), "not " + std::to_string(N) + " bytes of hex");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

Address readUnicast(const Json& obj, std::string_view key) {
  auto address = json::readRequired<Address>(obj, key);
  if (!isUnicast(address)) throw DecodeError(std::string(key), "not a unicast address");
  return address;
}

// Calls `each` with every element of the list under `key`, its position
// added to an error's path.
template <class F>
void forEach(const Json& obj, std::string_view key, F each) {
  const Json* list = json::find(obj, key);
  // A missing list and a value of another type get the same reason.
  if (!list || !list->is_array()) throw DecodeError(std::string(key), "not a list");
  for (std::size_t i = 0; i < list->size(); ++i) {
    try {
      json::requireObject((*list)[i]);
      each((*list)[i]);
    } catch (const DecodeError& e) {
      // Each level adds its own position and key as the exception passes. A bad location in the
      // second element of the first node gets index 1 under "elements" here, then index 0 under
      // "nodes" in the outer call.
      throw e.at(i).under(key);
    }
  }
}

std::vector<KeyRecord> readKeys(const Json& doc, std::string_view key) {
  std::vector<KeyRecord> keys;
  // Local to one call, so indexes are unique within a list, while a network key and an application
  // key may share one.
  std::set<std::uint16_t> indexes;
  forEach(doc, key, [&](const Json& j) {
    KeyRecord record;
    record.index = json::readRequired<std::uint16_t>(j, "index");
    if (record.index > kLastKeyIndex) throw DecodeError("index", "out of range");
    if (!indexes.insert(record.index).second) throw DecodeError("index", "duplicate");
    record.name = json::readRequired<std::string>(j, "name");
    record.key = readHex<16>(j, "key");
    keys.push_back(std::move(record));
  });
  return keys;
}

Node readNode(const Json& j) {
  Node node;
  node.uuid = readHex<16>(j, "uuid");
  node.unicastAddress = readUnicast(j, "unicastAddress");
  node.elementCount = json::readRequired<std::uint8_t>(j, "elementCount");
  // Zero needs its own test, since address 1 with count 0 gives a sum of 0 and would pass the
  // second. A node at 0x7FFF may have one element; two would reach 0x8000 and are refused.
  if (node.elementCount == 0 || node.unicastAddress + node.elementCount - 1 > 0x7FFF)
    throw DecodeError("elementCount", "out of range");
  // The key may be absent, but one that is present must be well formed.
  if (json::find(j, "deviceKey")) node.deviceKey = readHex<16>(j, "deviceKey");
  node.defaultTtl = json::readIfPresent<std::uint8_t>(j, "defaultTtl");
  if (node.defaultTtl && *node.defaultTtl > kMaximumTtl) throw DecodeError("defaultTtl", "out of range");
  node.compositionDataReceived = json::readRequired<bool>(j, "compositionDataReceived");
  node.versionIdentifier = json::readIfPresent<std::uint16_t>(j, "versionIdentifier");
  // The list has to be there, though it may be empty. Its length is not compared with
  // elementCount.
  forEach(j, "elements", [&](const Json& e) {
    Element element;
    element.unicastAddress = readUnicast(e, "unicastAddress");
    element.location = json::readRequired<std::uint16_t>(e, "location");
    forEach(e, "models", [&](const Json& m) {
      Model model;
      model.modelIdentifier = json::readRequired<std::uint16_t>(m, "modelIdentifier");
      model.companyIdentifier = json::readIfPresent<std::uint16_t>(m, "companyIdentifier");
      element.models.push_back(model);
    });
    node.elements.push_back(std::move(element));
  });
  return node;
}

StoredNetwork readNetwork(const Json& doc) {
  json::requireObject(doc);
  // Format and version come before the other fields, so a foreign file is refused for what it is
  // and not for some missing field.
  if (json::readRequired<std::string>(doc, "format") != kNetworkFormat) throw DecodeError("format", "not this format");
  if (json::readRequired<int>(doc, "version") != kNetworkVersion) throw DecodeError("version", "unknown version");
  StoredNetwork network;
  network.name = json::readRequired<std::string>(doc, "name");
  const Json* provisioner = json::find(doc, "provisioner");
  if (!provisioner) throw DecodeError("provisioner", "missing");
  // A single object does not pass through forEach(), so its name is added to the error path by
  // hand.
  try {
    json::requireObject(*provisioner);
    network.provisionerName = json::readRequired<std::string>(*provisioner, "name");
    if (json::find(*provisioner, "unicastAddress"))
      network.provisionerAddress = readUnicast(*provisioner, "unicastAddress");
  } catch (const DecodeError& e) {
    throw e.under("provisioner");
  }
  network.networkKeys = readKeys(doc, "networkKeys");
  network.applicationKeys = readKeys(doc, "applicationKeys");
  std::set<std::array<std::uint8_t, 16>> uuids;
  std::set<Address> addresses;
  forEach(doc, "nodes", [&](const Json& j) {
    Node node = readNode(j);
    // Nodes are unique by uuid and by unicastAddress. Throwing inside the callback lets forEach()
    // add the node's position to the path.
    if (!uuids.insert(node.uuid).second) throw DecodeError("uuid", "duplicate");
    if (!addresses.insert(node.unicastAddress).second) throw DecodeError("unicastAddress", "duplicate");
    network.nodes.push_back(std::move(node));
  });
  network.ivIndex = json::readRequired<std::uint32_t>(doc, "ivIndex");
  network.ivUpdateActive = json::readRequired<bool>(doc, "ivUpdateActive");
  return network;
}

// ---- writing ----

OrderedJson writeKeys(const std::vector<KeyRecord>& keys) {
  // Made an array explicitly: a default JSON value is null, and a list without keys would then be
  // written as null, which forEach() refuses.
  OrderedJson list = OrderedJson::array();
  for (const auto& key : keys) {
    OrderedJson j;
    j["index"] = key.index;
    j["name"] = key.name;
    j["key"] = bytesToHexString(key.key);
    list.push_back(std::move(j));
  }
  return list;
}

OrderedJson writeNode(const Node& node) {
  OrderedJson j;
  j["uuid"] = bytesToHexString(node.uuid);
  j["unicastAddress"] = node.unicastAddress;
  j["elementCount"] = node.elementCount;
  // Unset optional fields are left out and not written as null, and the reader takes their absence
  // for unset.
  if (node.deviceKey) j["deviceKey"] = bytesToHexString(*node.deviceKey);
  if (node.defaultTtl) j["defaultTtl"] = *node.defaultTtl;
  j["compositionDataReceived"] = node.compositionDataReceived;
  if (node.versionIdentifier) j["versionIdentifier"] = *node.versionIdentifier;
  OrderedJson elements = OrderedJson::array();
  for (const auto& element : node.elements) {
    OrderedJson e;
    e["unicastAddress"] = element.unicastAddress;
    e["location"] = element.location;
    OrderedJson models = OrderedJson::array();
    for (const auto& model : element.models) {
      OrderedJson m;
      m["modelIdentifier"] = model.modelIdentifier;
      if (model.companyIdentifier) m["companyIdentifier"] = *model.companyIdentifier;
      models.push_back(std::move(m));
    }
    e["models"] = std::move(models);
    elements.push_back(std::move(e));
  }
  j["elements"] = std::move(elements);
  return j;
}

}  // namespace

bool StoredNetwork::operator==(const StoredNetwork& other) const {
  // Equality is that of the written texts. The order of keys, nodes and elements counts, and a
  // member that encodeNetwork() does not write would go unnoticed. Both texts are built in full
  // for each comparison.
  return encodeNetwork(*this) == encodeNetwork(other);
}

// The text holds the network, application and device keys in plain hex, so it must not reach a log
// or an error message.
std::string encodeNetwork(const StoredNetwork& network) {
  OrderedJson doc;
  doc["format"] = kNetworkFormat;
  doc["version"] = kNetworkVersion;
  doc["name"] = network.name;
  OrderedJson provisioner;
  provisioner["name"] = network.provisionerName;
  if (network.provisionerAddress) provisioner["unicastAddress"] = *network.provisionerAddress;
  doc["provisioner"] = std::move(provisioner);
  doc["networkKeys"] = writeKeys(network.networkKeys);
  doc["applicationKeys"] = writeKeys(network.applicationKeys);
  OrderedJson nodes = OrderedJson::array();
  for (const auto& node : network.nodes) nodes.push_back(writeNode(node));
  doc["nodes"] = std::move(nodes);
  doc["ivIndex"] = network.ivIndex;
  doc["ivUpdateActive"] = network.ivUpdateActive;
  return json::dumpText(doc, 2) + "\n";
}

dizodi::detail::Result<StoredNetwork, std::string> decodeNetwork(std::string_view text) {
  try {
    return readNetwork(json::parse(text));
  } catch (const DecodeError& e) {
    // DecodeError carries a path and a reason, which together point at the field, for example a
    // duplicate index in "networkKeys".
    return std::string("not a mesh network file (") + e.path() + ": " + e.reason() + ")";
  } catch (const Json::exception&) {
    // The library's own message is left out, since a parse error can quote the input and the input
    // holds keys.
    return std::string("not a mesh network file");
  }
}

NetworkStore::NetworkStore(std::filesystem::path folder, std::string fileName)
    : folder_(std::move(folder)), fileName_(std::move(fileName)) {}

std::optional<std::string> NetworkStore::save(const StoredNetwork& network) const {
  // Tested before the folder is touched, so a save that comes after retire() cannot bring the
  // forgotten file back.
  if (retired_) return std::string("Cannot save the mesh network: it was forgotten");
  platform::removeStaleTemporaries(folder_, fileName_);  // a killed writer's copies hold the keys
  if (auto written = platform::writePrivateFile(folder_, fileName_, encodeNetwork(network)); !written.ok()) {
    return "Cannot save the mesh network: " + written.error();
  }
  return std::nullopt;
}

dizodi::detail::Result<std::optional<StoredNetwork>, std::string> NetworkStore::load() const {
  using Out = dizodi::detail::Result<std::optional<StoredNetwork>, std::string>;
  platform::removeStaleTemporaries(folder_, fileName_);
  auto text = platform::readPrivateFile(folder_, fileName_);
  // There are three outcomes: an error, a success without a network, and a success with one. A
  // damaged file is an error, so a caller can tell it from a first start.
  if (!text.ok()) return Out("Cannot read the mesh network: " + text.error());
  // An empty file is a network removed where the file could not go.
  if (!text.value() || text.value()->empty()) return Out(std::optional<StoredNetwork>());
  auto network = decodeNetwork(*text.value());
  if (!network.ok()) return Out("Cannot read the mesh network: " + fileName_ + " is " + network.error());
  return Out(std::optional<StoredNetwork>(std::move(network).value()));
}

dizodi::detail::Result<void, std::string> NetworkStore::remove() const {
  auto removed = platform::removePrivateFile(folder_, fileName_, std::chrono::seconds{0});
  if (removed.ok()) return {};
  // A folder that takes no writes keeps the file: its keys go all the same.
  if (platform::emptyPrivateFile(folder_, fileName_).ok()) return {};
  // When emptying fails too, the reason given is that of the removal, which was tried first.
  return "Cannot remove the mesh network: " + removed.error();
}

}  // namespace dizodi::mesh::store
