#include "dizodi/platform/key_value_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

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

// Why the entry at `path` (not followed if a link) cannot hold a store that
// only this user can read and write; nothing when it can. `what` names it.
std::optional<std::string> unsafeEntry(const struct stat& st, const char* what, bool directory) {
  const std::string name(what);
  if (S_ISLNK(st.st_mode)) return name + " is a symbolic link";
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return name + (directory ? " is not a folder" : " is not a regular file");
  if (st.st_uid != ::geteuid()) return name + " belongs to another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return name + " can be written by other users";
  return std::nullopt;
}

// The store's folder: created with mode 0700 when missing; an existing one
// must be a real folder (not a link) of this user that no one else can write.
bool prepareFolder(const std::filesystem::path& dir, std::string& why) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      why = std::generic_category().message(errno);
      return false;
    }
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      why = std::generic_category().message(errno);
      return false;
    }
    if (::lstat(dir.c_str(), &st) != 0) {
      why = std::generic_category().message(errno);
      return false;
    }
  }
  if (auto unsafe = unsafeEntry(st, "the folder", true)) {
    why = *unsafe;
    return false;
  }
  return true;
}

// Checks the file (never following a link) on its open descriptor and sets
// its mode to 0600; creates it with that mode when missing, so the store is
// never readable by others, even for a moment.
bool prepareFile(const std::filesystem::path& path, bool create, std::string& why) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    if (!create && errno == ENOENT) return true;
    why = errno == ELOOP ? path.filename().string() + " is a symbolic link" : std::generic_category().message(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    why = std::generic_category().message(errno);
  } else if (auto unsafe = unsafeEntry(st, "the file", false)) {
    why = path.filename().string() + ": " + *unsafe;
    ok = false;
  } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    why = std::generic_category().message(errno);
    ok = false;
  }
  ::close(fd);
  return ok;
}

// The store file and SQLite's companions, which it creates with the store's mode.
bool prepareFiles(const std::filesystem::path& path, bool createStore, std::string& why) {
  return prepareFile(path, createStore, why) && prepareFile(path.string() + "-wal", false, why) &&
         prepareFile(path.string() + "-shm", false, why);
}

}  // namespace

std::shared_ptr<SqliteKeyValueStore> SqliteKeyValueStore::open(const std::filesystem::path& path,
                                                               std::optional<KVXError>* error) {
  auto fail = [&](const std::string& why) -> std::shared_ptr<SqliteKeyValueStore> {
    if (error) *error = storeError(path, why);
    return nullptr;
  };
  std::string why;
  if (path.empty()) return fail("no path");
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (!prepareFolder(dir, why) || !prepareFiles(path, true, why)) return fail(why);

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
  // The journal files exist now: they too must be this user's alone.
  if (!prepareFiles(path, false, why)) return fail(why);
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

namespace {
// The user's home folder from the password database (when HOME is not set).
std::filesystem::path homeFromPasswd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
    return {};
  std::filesystem::path home(found->pw_dir);
  return home.is_absolute() ? home : std::filesystem::path();
}
}  // namespace

std::filesystem::path defaultKeyValueStorePath() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home && std::filesystem::path(home).is_absolute()) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else if (auto home = homeFromPasswd(); !home.empty()) {
    base = home / ".local" / "share";
  } else {
    return {};  // never a folder shared with other users, such as /tmp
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
    const auto path = defaultKeyValueStorePath();
    if (path.empty()) {
      logLine("DIZodi: no home folder to keep the key-value store in; keeping values in memory for this run");
    } else {
      slot = SqliteKeyValueStore::open(path, &err);
      if (!slot) logLine("DIZodi: " + err->description() + "; keeping values in memory for this run");
    }
    if (!slot) slot = std::make_shared<MemoryKeyValueStore>();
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
