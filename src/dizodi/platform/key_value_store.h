#pragma once
// The persistent key-value store: texts under fixed keys. Writing an absent
// value removes the key. The default is one small SQLite file of mode 0600 in a
// folder of its own; tests use the in-memory store.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dizodi/core/error.h"
#include "dizodi/core/library_mutex.h"

namespace dizodi::platform {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  virtual std::optional<std::string> string(std::string_view key) = 0;
  // Stores `value` under `key`, or removes the key when `value` is absent.
  // Returns false when the write failed (the store is then unchanged).
  virtual bool setString(std::string_view key, std::optional<std::string> value) = 0;
};

class MemoryKeyValueStore final : public KeyValueStore {
 public:
  std::optional<std::string> string(std::string_view key) override;
  bool setString(std::string_view key, std::optional<std::string> value) override;

 private:
  dizodi::detail::LibraryMutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

class SqliteKeyValueStore final : public KeyValueStore {
 public:
  // Opens (creating when needed, with mode 0600 and a 0700 parent folder) the
  // store file at `path`. Fails with a KVXError naming the path and the reason
  // when the folder or the file (or SQLite's -wal and -shm files beside it) is
  // a symbolic link, belongs to another user or can be written by other users;
  // nothing behind a link is touched. An existing file readable by others is
  // set to 0600.
  static std::shared_ptr<SqliteKeyValueStore> open(const std::filesystem::path& path,
                                                   std::optional<KVXError>* error = nullptr);
  ~SqliteKeyValueStore() override;

  std::optional<std::string> string(std::string_view key) override;
  bool setString(std::string_view key, std::optional<std::string> value) override;

 private:
  struct Impl;
  explicit SqliteKeyValueStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// $XDG_DATA_HOME/dizodi/store.sqlite, else ~/.local/share/dizodi/store.sqlite
// (the home folder from HOME, else from the password database); empty when
// there is no home folder: the store is never put in a shared folder.
std::filesystem::path defaultKeyValueStorePath();

// The store of the process: the SQLite file at the default path unless the app
// set another path or store. Without a safe place for the file the library
// keeps its values in memory for this run and logs why, once.
std::shared_ptr<KeyValueStore> keyValueStore();
void setKeyValueStore(std::shared_ptr<KeyValueStore> store);
// Opens the SQLite store at `path` and installs it; the store's folder becomes
// the library's data folder. False (and the error) when it cannot be opened or
// is refused (a folder or file others can write, a symbolic link): the refusal
// is logged once with its reason, and the values keep going to the store in
// place (by default the one at defaultKeyValueStorePath()) and the data folder
// stays.
bool setKeyValueStorePath(const std::filesystem::path& path, std::optional<KVXError>* error = nullptr);

// Grows with every store put in place and every write through one of the
// library's stores (MemoryKeyValueStore, SqliteKeyValueStore): a value read
// from such a store is still its value while the count stays the same. A
// store of the app's own kind can change without a call through it.
std::uint64_t keyValueStoreChanges();
// Whether `store` is one whose every write keyValueStoreChanges() counts (one
// of the library's stores), so a value read from it may be kept.
bool countsItsWrites(const KeyValueStore& store);

// The library's data folder, where its other files live (the mesh network and
// sequence numbers): the folder of the store opened with setKeyValueStorePath
// (until another store is set), else defaultDataFolder() (empty without a home
// folder).
std::filesystem::path dataFolder();

}  // namespace dizodi::platform
