#pragma once
// The mesh network file: the network the stack built (its name, the
// provisioner, the keys, the nodes with their device keys and composition,
// the IV index) as JSON in "MeshNetwork.json" of the library's data folder.
// Written atomically with mode 0600 (a link or another user's file is
// refused); the file holds secrets and is never logged.
//
// The reader is strict: a file that is not exactly what the writer makes (a
// missing or mistyped field, a key that is not 32 hex digits, an address or
// index out of range, a duplicate) is refused with the reason. Saving and
// loading first remove the stale temporaries a writer killed before its
// rename left beside the file (platform::removeStaleTemporaries).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dizodi/core/result.h"
#include "dizodi/platform/mesh/mesh_stack.h"

namespace dizodi::mesh::store {

inline constexpr const char* kNetworkFileName = "MeshNetwork.json";

struct StoredNetwork {
  std::string name;
  std::string provisionerName;
  std::optional<platform::mesh::Address> provisionerAddress;
  std::vector<platform::mesh::KeyRecord> networkKeys;
  std::vector<platform::mesh::KeyRecord> applicationKeys;
  std::vector<platform::mesh::Node> nodes;
  std::uint32_t ivIndex = 0;
  bool ivUpdateActive = false;

  bool operator==(const StoredNetwork&) const;
};

// The file's text (pretty-printed JSON, keys in a fixed order), and back.
std::string encodeNetwork(const StoredNetwork& network);
dizodi::detail::Result<StoredNetwork, std::string> decodeNetwork(std::string_view text);

class NetworkStore {
 public:
  explicit NetworkStore(std::filesystem::path folder, std::string fileName = kNetworkFileName);

  // Writes `network` over the file; the error text of a failure (then the
  // old file stays whole).
  std::optional<std::string> save(const StoredNetwork& network) const;
  // The stored network; nothing when there is no file yet (or an empty one).
  dizodi::detail::Result<std::optional<StoredNetwork>, std::string> load() const;
  // Removes the file and every temporary of its writes (a network forgotten
  // is written no more); the reason of a failure. No file is no failure. A file the folder does not let go (it
  // takes no writes) is emptied instead, which load() takes for no file.
  dizodi::detail::Result<void, std::string> remove() const;
  // From now on save() writes nothing and fails: the network it held was
  // forgotten (its keys were the user's who signed out).
  void retire() { retired_ = true; }

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& fileName() const { return fileName_; }

 private:
  std::filesystem::path folder_;
  std::string fileName_;
  std::atomic<bool> retired_{false};
};

}  // namespace dizodi::mesh::store
