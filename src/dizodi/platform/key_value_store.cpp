#include "dizodi/platform/key_value_store.h"

#include <atomic>
#include <sqlite3.h>
#include <system_error>
#include <utility>

#include "dizodi/core/library_mutex.h"
#include "dizodi/platform/data_folder.h"
#include "dizodi/platform/internal/key_value_store_choice.h"
#include "dizodi/platform/log.h"

namespace dizodi::platform {

namespace {
std::atomic<std::uint64_t>& changeCount() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}
// Counted after the change is made, so a reader that saw the new count reads
// the new value.
void countChange() { changeCount().fetch_add(1, std::memory_order_release); }
}  // namespace

std::uint64_t keyValueStoreChanges() { return changeCount().load(std::memory_order_acquire); }

bool countsItsWrites(const KeyValueStore& store) {
  return dynamic_cast<const MemoryKeyValueStore*>(&store) || dynamic_cast<const SqliteKeyValueStore*>(&store);
}

// ---- memory ----

std::optional<std::string> MemoryKeyValueStore::string(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool MemoryKeyValueStore::setString(std::string_view key, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  if (value) {
    values_.insert_or_assign(std::string(key), std::move(*value));
  } else if (auto it = values_.find(key); it != values_.end()) {
    values_.erase(it);
  }
  countChange();
  return true;
}

// ---- SQLite ----

struct SqliteKeyValueStore::Impl {
  dizodi::detail::LibraryMutex mutex;
  sqlite3* db = nullptr;
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* del = nullptr;

  ~Impl() {
    sqlite3_finalize(get);
    sqlite3_finalize(put);
    sqlite3_finalize(del);
    if (db) sqlite3_close_v2(db);
  }
};

namespace {

KVXError storeError(const std::filesystem::path& path, const std::string& what) {
  return KVXError::custom("Cannot open the key-value store at " + path.string() + ": " + what, KVXErrorCode::unknow);
}

// The store file and SQLite's companions, which it creates with the store's
// mode; the reason when one cannot be used.
dizodi::detail::Result<void, std::string> prepareFiles(const std::filesystem::path& path, bool createStore) {
  if (auto prepared = preparePrivateFile(path, createStore); !prepared.ok()) return prepared;
  if (auto prepared = preparePrivateFile(path.string() + "-wal", false); !prepared.ok()) return prepared;
  return preparePrivateFile(path.string() + "-shm", false);
}

}  // namespace

std::shared_ptr<SqliteKeyValueStore> SqliteKeyValueStore::open(const std::filesystem::path& path,
                                                               std::optional<KVXError>* error) {
  auto fail = [&](const std::string& why) -> std::shared_ptr<SqliteKeyValueStore> {
    if (error) *error = storeError(path, why);
    return nullptr;
  };
  if (path.empty()) return fail("no path");
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (auto prepared = preparePrivateFolder(dir); !prepared.ok()) return fail(prepared.error());
  if (auto prepared = prepareFiles(path, true); !prepared.ok()) return fail(prepared.error());

  auto impl = std::make_unique<Impl>();
  int rc = sqlite3_open_v2(path.c_str(), &impl->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) return fail(impl->db ? sqlite3_errmsg(impl->db) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(impl->db, 2000);
  const char* setup =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      "PRAGMA secure_delete=ON;"  // removed values are overwritten, not left in free pages
      "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID;";
  if (sqlite3_exec(impl->db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(impl->db));
  if (sqlite3_prepare_v2(impl->db, "SELECT value FROM kv WHERE key = ?1", -1, &impl->get, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(impl->db,
                         "INSERT INTO kv (key, value) VALUES (?1, ?2) "
                         "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                         -1, &impl->put, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(impl->db, "DELETE FROM kv WHERE key = ?1", -1, &impl->del, nullptr) != SQLITE_OK) {
    return fail(sqlite3_errmsg(impl->db));
  }
  // The journal files exist now: they too must be this user's alone.
  if (auto prepared = prepareFiles(path, false); !prepared.ok()) return fail(prepared.error());
  return std::shared_ptr<SqliteKeyValueStore>(new SqliteKeyValueStore(std::move(impl)));
}

SqliteKeyValueStore::SqliteKeyValueStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SqliteKeyValueStore::~SqliteKeyValueStore() = default;

std::optional<std::string> SqliteKeyValueStore::string(std::string_view key) {
  std::lock_guard lock(impl_->mutex);
  sqlite3_stmt* s = impl_->get;
  sqlite3_reset(s);
  sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  std::optional<std::string> out;
  if (sqlite3_step(s) == SQLITE_ROW) {
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    out.emplace(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return out;
}

bool SqliteKeyValueStore::setString(std::string_view key, std::optional<std::string> value) {
  {
    std::lock_guard lock(impl_->mutex);
    sqlite3_stmt* s = value ? impl_->put : impl_->del;
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (value) sqlite3_bind_text(s, 2, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    countChange();
    if (rc == SQLITE_DONE) {
      // A removed value (a token at sign-out) must not live on in the
      // write-ahead log either: copy it back and empty the log.
      if (!value) sqlite3_wal_checkpoint_v2(impl_->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
      return true;
    }
  }
  // Said once the store's lock is released: the log handler may read the store.
  // The key is a fixed name of the library; the value is never logged.
  logLine("DIZodi: key-value store write failed for key " + std::string(key));
  return false;
}

std::filesystem::path defaultKeyValueStorePath() {
  auto folder = defaultDataFolder();
  return folder.empty() ? folder : folder / "store.sqlite";
}

namespace {
dizodi::detail::LibraryMutex& storeMutex() {
  static dizodi::detail::LibraryMutex m;
  return m;
}
std::shared_ptr<KeyValueStore>& storeSlot() {
  static auto* slot = new std::shared_ptr<KeyValueStore>();
  return *slot;
}
// The folder of the store the app chose, when it chose one.
std::filesystem::path& chosenFolder() {
  static auto* folder = new std::filesystem::path();
  return *folder;
}
}  // namespace

std::shared_ptr<KeyValueStore> keyValueStore() {
  std::string why;  // said once the lock is released: the log handler may read the store
  std::shared_ptr<KeyValueStore> store;
  {
    std::lock_guard lock(storeMutex());
    auto& slot = storeSlot();
    if (!slot) {
      std::optional<KVXError> err;
      const auto path = defaultKeyValueStorePath();
      if (path.empty()) {
        why = "DIZodi: no home folder to keep the key-value store in; keeping values in memory for this run";
      } else {
        slot = SqliteKeyValueStore::open(path, &err);
        if (!slot) why = "DIZodi: " + err->description() + "; keeping values in memory for this run";
      }
      if (!slot) slot = std::make_shared<MemoryKeyValueStore>();
      countChange();
    }
    store = slot;
  }
  if (!why.empty()) logLine(why);
  return store;
}

void setKeyValueStore(std::shared_ptr<KeyValueStore> store) {
  std::lock_guard lock(storeMutex());
  storeSlot() = std::move(store);
  countChange();
  chosenFolder().clear();  // a store of the app's own has no folder of the library's
}

bool setKeyValueStorePath(const std::filesystem::path& path, std::optional<KVXError>* error) {
  std::optional<KVXError> refusal;
  auto store = SqliteKeyValueStore::open(path, &refusal);
  if (!store) {
    // No lock is held here: the log handler may read the store.
    logLine("DIZodi: " + refusal->description() + "; values stay in the store in place");
    if (error) *error = std::move(refusal);
    return false;
  }
  std::lock_guard lock(storeMutex());
  storeSlot() = std::move(store);
  countChange();
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  chosenFolder() = ec ? path.parent_path() : absolute.parent_path();
  if (chosenFolder().empty()) chosenFolder() = ".";
  return true;
}

std::filesystem::path dataFolder() {
  {
    std::lock_guard lock(storeMutex());
    if (!chosenFolder().empty()) return chosenFolder();
  }
  return defaultDataFolder();
}

}  // namespace dizodi::platform

namespace dizodi::detail {

KeyValueStoreChoice exchangeKeyValueStoreChoice(KeyValueStoreChoice choice) {
  KeyValueStoreChoice previous;
  {
    std::lock_guard lock(platform::storeMutex());
    previous.store = std::exchange(platform::storeSlot(), std::move(choice.store));
    previous.folder = std::exchange(platform::chosenFolder(), std::move(choice.folder));
    platform::countChange();
  }
  return previous;  // the store replaced is released outside the lock
}

}  // namespace dizodi::detail
