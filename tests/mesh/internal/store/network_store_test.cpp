/*
 * Checks the storage of a mesh network as a JSON file: what is saved loads back equal, the text
 * keeps its layout, and malformed input is refused with the path of the bad value. Some tests use
 * encodeNetwork and decodeNetwork on text alone; the others run NetworkStore on a real temporary
 * folder, where file modes, leftover copies, links and write permission matter. save returns an
 * optional error, so ASSERT_FALSE on it means success, whereas load and remove return a result to
 * be tested with ok(). A load that finds no network is ok with an empty value.
 */
#include "dizodi/mesh/internal/store/network_store.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>

#include "dizodi/core/json.h"

#include "support/read_only_folder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using dizodi::mesh::store::decodeNetwork;
using dizodi::mesh::store::encodeNetwork;
using dizodi::mesh::store::NetworkStore;
using dizodi::mesh::store::StoredNetwork;
using dizodi::platform::mesh::Key;
using dizodi::platform::mesh::Node;
using dizodi::test::TempDir;

// Bytes count up from `first`, so keyOf(0x10) is 10 11 up to 1f. A shifted, shortened or reordered
// key therefore differs from the expected one.
Key keyOf(std::uint8_t first) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// The bases of the keys and the UUID lie 0x10 apart, so no two of them share a byte and a mix-up
// between them shows. The optional fields are filled too, so one lost on the way makes the
// networks unequal.
StoredNetwork lightNetwork() {
  StoredNetwork network;
  network.name = "Mesh Network";
  network.provisionerName = "MobileApp";
  network.provisionerAddress = 0x2710;
  network.networkKeys = {{0, "Network key", keyOf(0x10)}};
  network.applicationKeys = {{0, "App key 0", keyOf(0x20)}, {1, "App key 1", keyOf(0x30)}};
  Node node;
  node.uuid = keyOf(0x40);
  node.unicastAddress = 0x0005;
  node.elementCount = 2;
  node.deviceKey = keyOf(0x50);
  node.defaultTtl = 5;
  node.compositionDataReceived = true;
  node.versionIdentifier = 0x0102;
  // The elements sit at 0x0005 and 0x0006, in line with the node's address and its count of 2.
  // Empty braces mean a model without a company identifier; 0x0001 is the one model here that has
  // one.
  node.elements = {{0x0005, 0x0100, {{0x0000, {}}, {0x1000, {}}, {0x0001, 0x0211}}}, {0x0006, 0x0101, {{0x1300, {}}}}};
  network.nodes = {node};
  network.ivIndex = 0x12345678;
  network.ivUpdateActive = true;
  return network;
}

TEST(NetworkStore, SavesPrivatelyAndReadsBackTheSameNetwork) {
  TempDir dir;
  NetworkStore store(dir.path() / "dizodi");
  // The subfolder has not been made yet: that counts as no network, not as a failure, and the
  // first save creates it.
  auto none = store.load();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());

  StoredNetwork network = lightNetwork();
  ASSERT_FALSE(store.save(network));
  StoredNetwork bare;  // a fresh network: no address, no nodes
  bare.name = "Mesh Network";
  bare.provisionerName = "MobileApp";
  // A second file name in the same folder, so the two networks do not overwrite each other.
  ASSERT_FALSE(NetworkStore(dir.path() / "dizodi", "Bare.json").save(bare));

  // The file holds the network, application and device keys, so group and others get no access.
  EXPECT_EQ(dizodi::test::fileMode(dir.path() / "dizodi" / "MeshNetwork.json"), 0600u);
  auto loaded = store.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE(loaded.value());
  EXPECT_EQ(*loaded.value(), network);
  EXPECT_EQ(loaded.value()->nodes.at(0).elements.at(0).models.at(2).companyIdentifier, 0x0211);
  auto bareLoaded = NetworkStore(dir.path() / "dizodi", "Bare.json").load();
  ASSERT_TRUE(bareLoaded.ok()) << bareLoaded.error();
  EXPECT_EQ(*bareLoaded.value(), bare);
  // An unset address has to come back unset, not as 0.
  EXPECT_FALSE(bareLoaded.value()->provisionerAddress);
}

// A process killed between writing and renaming leaves a whole copy of the
// network, keys and all; the store removes such old copies when it saves or
// loads.
TEST(NetworkStore, RemovesTheCopiesAKilledWriterLeft) {
  TempDir dir;
  const auto folder = dir.path() / "dizodi";
  NetworkStore store(folder);
  ASSERT_FALSE(store.save(lightNetwork()));
  // A hidden name made of the file's own name and a random-looking suffix, the form in which the
  // store recognizes its temporary copies.
  const auto copy = folder / ".MeshNetwork.json.k3Ys00";
  const auto text = dizodi::mesh::store::encodeNetwork(lightNetwork());
  dizodi::test::writeAgedFile(copy, text, std::chrono::minutes(5));
  ASSERT_TRUE(store.load().ok());
  EXPECT_FALSE(std::filesystem::exists(copy));
  // Put back after the load removed it, so that the save has to clean up on its own account.
  dizodi::test::writeAgedFile(copy, text, std::chrono::minutes(5));
  ASSERT_FALSE(store.save(lightNetwork()));
  EXPECT_FALSE(std::filesystem::exists(copy));
  // One entry, the network file itself: the save leaves no temporary of its own behind either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST(NetworkStore, WritesTheFileInItsFixedLayout) {
  StoredNetwork network;
  network.name = "Mesh Network";
  network.provisionerName = "MobileApp";
  network.provisionerAddress = 10000;
  network.networkKeys = {{0, "Network key", keyOf(0x00)}};
  Node node;
  node.uuid = keyOf(0xF0);
  node.unicastAddress = 2;
  node.elementCount = 1;
  node.deviceKey = keyOf(0xA0);
  node.elements = {{2, 0, {{0x0000, {}}, {0x0001, 0x0211}}}};
  network.nodes = {node};
  // Both sides are parsed, so white space does not matter. The node sets no defaultTtl or
  // versionIdentifier and the expected text has no member for them; likewise a model without a
  // company has no companyIdentifier. 529 is 0x0211 in decimal.
  EXPECT_EQ(dizodi::json::parse(encodeNetwork(network)), dizodi::json::parse(R"({
    "format": "dizodi mesh network", "version": 1, "name": "Mesh Network",
    "provisioner": {"name": "MobileApp", "unicastAddress": 10000},
    "networkKeys": [{"index": 0, "name": "Network key", "key": "000102030405060708090a0b0c0d0e0f"}],
    "applicationKeys": [],
    "nodes": [{"uuid": "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "unicastAddress": 2, "elementCount": 1,
               "deviceKey": "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "compositionDataReceived": false,
               "elements": [{"unicastAddress": 2, "location": 0,
                             "models": [{"modelIdentifier": 0}, {"modelIdentifier": 1, "companyIdentifier": 529}]}]}],
    "ivIndex": 0, "ivUpdateActive": false})"));
  // The order of the members is checked on the raw text.
  const std::string text = encodeNetwork(network);
  EXPECT_LT(text.find("\"format\""), text.find("\"provisioner\""));
  EXPECT_LT(text.find("\"nodes\""), text.find("\"ivIndex\""));
}

// Anything but what the writer makes is refused with the place of the fault.
TEST(NetworkStore, StrictReaderRefusesMalformedFiles) {
  const auto valid = dizodi::json::parse(encodeNetwork(lightNetwork()));
  struct Case {
    const char* name;
    void (*change)(dizodi::json::Json& doc);
    // Where the reader must place the fault: member names joined by dots, list positions counted
    // from 0.
    const char* path;
  };
  // Several cases sit just past a limit: 0x1000 follows the last 12-bit index 0xFFF, and 128
  // follows TTL 127. Two elements from 0x7FFF would end at 0x8000; the address itself is valid, so
  // the count is blamed. For duplicates the later entry is named, and a repeated node is reported
  // by its uuid.
  const Case cases[] = {
      {"foreign format", [](auto& d) { d["format"] = "something else"; }, "format"},
      {"newer version", [](auto& d) { d["version"] = 2; }, "version"},
      {"name missing", [](auto& d) { d.erase("name"); }, "name"},
      {"provisioner not an object", [](auto& d) { d["provisioner"] = 1; }, "provisioner"},
      {"provisioner address is a group", [](auto& d) { d["provisioner"]["unicastAddress"] = 0xC000; },
       "provisioner.unicastAddress"},
      {"key of 15 bytes", [](auto& d) { d["networkKeys"][0]["key"] = "000102030405060708090a0b0c0d0e"; },
       "networkKeys[0].key"},
      {"key not hex", [](auto& d) { d["networkKeys"][0]["key"] = "zz0102030405060708090a0b0c0d0e0f"; },
       "networkKeys[0].key"},
      {"key index past 12 bits", [](auto& d) { d["applicationKeys"][1]["index"] = 0x1000; },
       "applicationKeys[1].index"},
      {"duplicate key index", [](auto& d) { d["applicationKeys"][1]["index"] = 0; }, "applicationKeys[1].index"},
      {"keys not a list", [](auto& d) { d["applicationKeys"] = "none"; }, "applicationKeys"},
      {"node address zero", [](auto& d) { d["nodes"][0]["unicastAddress"] = 0; }, "nodes[0].unicastAddress"},
      {"elements past the unicast range", [](auto& d) { d["nodes"][0]["unicastAddress"] = 0x7FFF; },
       "nodes[0].elementCount"},
      {"no elements", [](auto& d) { d["nodes"][0]["elementCount"] = 0; }, "nodes[0].elementCount"},
      {"element count past a byte", [](auto& d) { d["nodes"][0]["elementCount"] = 256; }, "nodes[0].elementCount"},
      {"TTL past 127", [](auto& d) { d["nodes"][0]["defaultTtl"] = 128; }, "nodes[0].defaultTtl"},
      {"model id a string", [](auto& d) { d["nodes"][0]["elements"][1]["models"][0]["modelIdentifier"] = "x"; },
       "nodes[0].elements[1].models[0].modelIdentifier"},
      {"duplicate node", [](auto& d) { d["nodes"].push_back(d["nodes"][0]); }, "nodes[1].uuid"},
      {"negative IV index", [](auto& d) { d["ivIndex"] = -1; }, "ivIndex"},
      {"IV flag a number", [](auto& d) { d["ivUpdateActive"] = 1; }, "ivUpdateActive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy of a valid document, so the refusal can come from that one
    // change alone.
    auto doc = valid;
    c.change(doc);
    auto decoded = decodeNetwork(doc.dump());
    ASSERT_FALSE(decoded.ok());
    // rfind from position 0 tests for a prefix. The colon closes the path, so a fault reported
    // deeper inside the same member does not pass; the words after it are left open.
    EXPECT_EQ(decoded.error().rfind(std::string("not a mesh network file (") + c.path + ":", 0), 0u) << decoded.error();
  }
  // Broken JSON, values that are not an object, a member of the wrong type and a number too large
  // for a double: each must give an error result.
  for (const char* text : {"", "{", "[]", "null", "{\"format\": 1}", "1e400"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeNetwork(text).ok());
  }
}

// A folder that takes no writes keeps the file, but not the keys in it: the
// removal empties the file in place, which then reads as no network; once the
// folder takes writes again the file goes.
TEST(NetworkStore, ARemovalTheFolderRefusesStillLeavesNoKey) {
  TempDir dir;
  NetworkStore store(dir.path());
  ASSERT_FALSE(store.save(lightNetwork()));
  const fs::path file = dir.path() / "MeshNetwork.json";
  {
    // Lasts to the end of this block; the final remove needs the folder writable again.
    dizodi::test::ReadOnlyFolder readOnly(dir.path());
    EXPECT_TRUE(store.save(lightNetwork()));  // no temporary can be made
    // Deleting a file needs write permission on its folder, but emptying it needs permission on
    // the file alone, so the keys can still go.
    auto removed = store.remove();
    EXPECT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(dizodi::test::fileText(file), "");
    EXPECT_EQ(dizodi::test::fileMode(file), 0600u);
    auto loaded = store.load();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_FALSE(loaded.value());
  }
  EXPECT_TRUE(store.remove().ok());
  EXPECT_FALSE(fs::exists(file));
}

TEST(NetworkStore, FailuresNameTheirCause) {
  TempDir dir;
  { std::ofstream((dir.path() / "blocked").string()) << "a file where the folder should be"; }
  // The path names a regular file, so no folder can be opened or made there.
  auto error = NetworkStore(dir.path() / "blocked").save(lightNetwork());
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Cannot save the mesh network: the folder is not a folder");

  { std::ofstream((dir.path() / "MeshNetwork.json").string()) << "{\"format\": \"dizodi mesh network\"}"; }
  ::chmod((dir.path() / "MeshNetwork.json").c_str(), 0600);
  // The format is right and the version absent, so the message names `version` as the first fault
  // met.
  auto loaded = NetworkStore(dir.path()).load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(),
            "Cannot read the mesh network: MeshNetwork.json is not a mesh network file (version: missing)");

  // A link in the file's place is neither followed nor replaced.
  const fs::path linked = dir.path() / "linked";
  ASSERT_EQ(::mkdir(linked.c_str(), 0700), 0);
  // The target does not exist. A save that followed the link would create it, which the last check
  // rules out, and a rename over the link would replace it, which the check before rules out.
  fs::create_symlink(dir.path() / "elsewhere.json", linked / "MeshNetwork.json");
  error = NetworkStore(linked).save(lightNetwork());
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Cannot save the mesh network: MeshNetwork.json: the file is a symbolic link");
  EXPECT_TRUE(fs::is_symlink(linked / "MeshNetwork.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.json"));
}

}  // namespace
