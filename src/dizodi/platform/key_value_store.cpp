#include "dizodi/platform/key_value_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "dizodi/platform/log.h"

namespace dizodi::platform {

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
  return true;
}

// ---- SQLite ----

struct SqliteKeyValueStore::Impl {
  std::mutex mutex;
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

// Creates the file with mode 0600 before SQLite opens it, so the store is
// never readable by others, even for a moment; an existing file is tightened.
bool prepareFile(const std::filesystem::path& path, std::string& why) {
  std::error_code ec;
  auto dir = path.parent_path();
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      why = ec.message();
      return false;
    }
    ::chmod(dir.c_str(), 0700);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    why = std::generic_category().message(errno);
    return false;
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  return true;
}

}  // namespace

std::shared_ptr<SqliteKeyValueStore> SqliteKeyValueStore::open(const std::filesystem::path& path,
                                                               std::optional<KVXError>* error) {
  auto fail = [&](const std::string& why) -> std::shared_ptr<SqliteKeyValueStore> {
    if (error) *error = storeError(path, why);
    return nullptr;
  };
  std::string why;
  if (!prepareFile(path, why)) return fail(why);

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
      sqlite3_prepare_v2(impl->db, "INSERT INTO kv (key, value) VALUES (?1, ?2) "
                                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                         -1, &impl->put, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(impl->db, "DELETE FROM kv WHERE key = ?1", -1, &impl->del, nullptr) != SQLITE_OK) {
    return fail(sqlite3_errmsg(impl->db));
  }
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
  std::lock_guard lock(impl_->mutex);
  sqlite3_stmt* s = value ? impl_->put : impl_->del;
  sqlite3_reset(s);
  sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (value) sqlite3_bind_text(s, 2, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) {
    // The key is a fixed name of the library; the value is never logged.
    logLine("DIZodi: key-value store write failed for key " + std::string(key));
    return false;
  }
  // A removed value (a token at sign-out) must not live on in the write-ahead
  // log either: copy it back and empty the log.
  if (!value) sqlite3_wal_checkpoint_v2(impl_->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  return true;
}

std::filesystem::path defaultKeyValueStorePath() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / "dizodi" / "store.sqlite";
}

namespace {
std::mutex& storeMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<KeyValueStore>& storeSlot() {
  static auto* slot = new std::shared_ptr<KeyValueStore>();
  return *slot;
}
}  // namespace

std::shared_ptr<KeyValueStore> keyValueStore() {
  std::lock_guard lock(storeMutex());
  auto& slot = storeSlot();
  if (!slot) {
    std::optional<KVXError> err;
    slot = SqliteKeyValueStore::open(defaultKeyValueStorePath(), &err);
    if (!slot) {
      logLine("DIZodi: " + err->description() + "; keeping values in memory for this run");
      slot = std::make_shared<MemoryKeyValueStore>();
    }
  }
  return slot;
}

void setKeyValueStore(std::shared_ptr<KeyValueStore> store) {
  std::lock_guard lock(storeMutex());
  storeSlot() = std::move(store);
}

bool setKeyValueStorePath(const std::filesystem::path& path, std::optional<KVXError>* error) {
  auto store = SqliteKeyValueStore::open(path, error);
  if (!store) return false;
  setKeyValueStore(std::move(store));
  return true;
}

}  // namespace dizodi::platform
