/*
 * Exercises the key-value stores one by one and then the process-wide store that the library and
 * the app share. The first tests open SQLite files in a fresh temporary folder and check values,
 * file modes, refusals and error texts. Later ones change the process-wide store, the log handler
 * and XDG_DATA_HOME, which outlive a test, so they are put back by scoped objects or by hand.
 * Order matters there: the environment is set before the store is reset with a null pointer,
 * because the default path is worked out at the next use.
 */
#include "dizodi/platform/key_value_store.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dizodi/platform/log.h"

#include "support/log_capture.h"
#include "support/scoped_settings.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using dizodi::platform::MemoryKeyValueStore;
using dizodi::platform::SqliteKeyValueStore;
using dizodi::test::fileMode;
using dizodi::test::fileText;
using dizodi::test::TempDir;

TEST(SqliteKeyValueStore, SurvivesReopenWithOwnerOnlyFile) {
  TempDir dir;
  auto path = dir.path() / "nested" / "store.sqlite";
  {
    // This store goes at the end of the block, so the checks after it read what reached the file
    // and not what one connection still held.
    auto store = SqliteKeyValueStore::open(path);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->string("missing"));
    EXPECT_TRUE(store->setString("k", "v1"));
    // A second write to a key replaces the first: "k" must read back as "v2" after reopening.
    EXPECT_TRUE(store->setString("k", "v2"));
    EXPECT_TRUE(store->setString("gone", "x"));
    EXPECT_TRUE(store->setString("gone", std::nullopt));
    // Pasted into the SQL text, this key would end its literal early and drop the table. Reading
    // back both it and "k" shows that keys are handled as data.
    EXPECT_TRUE(store->setString("quote'; DROP TABLE kv; --", "still data"));
  }
  // The test never makes "nested", so both modes come from open: the folder is the owner's alone,
  // and so is the file.
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(fileMode(path.parent_path()), 0700u);
  auto again = SqliteKeyValueStore::open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->string("k"), "v2");
  EXPECT_FALSE(again->string("gone"));
  EXPECT_EQ(again->string("quote'; DROP TABLE kv; --"), "still data");
}

TEST(SqliteKeyValueStore, ExistingFileIsTightened) {
  TempDir dir;
  auto path = dir.path() / "store.sqlite";
  { std::ofstream(path.string()) << ""; }
  // Gives mode 0744: others may read the file but not write it. Such a file is accepted and
  // narrowed to 0600, whereas one that others can write is refused.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(SqliteKeyValueStore::open(path));
  EXPECT_EQ(fileMode(path), 0600u);
}

TEST(SqliteKeyValueStore, UnopenablePathGivesAnError) {
  TempDir dir;
  std::optional<KVXError> err;
  EXPECT_FALSE(SqliteKeyValueStore::open(dir.path(), &err));  // a folder is no store file
  // Must be an ASSERT: reading through an empty optional on the next line would be undefined.
  ASSERT_TRUE(err);
  EXPECT_NE(err->description().find("key-value store"), std::string::npos);
}

// Another user's folder or file (or one others may write) could hold planted
// tokens or hand ours to them: the store refuses it and changes nothing there.
TEST(SqliteKeyValueStore, RefusesAFolderOrFileOthersCanWrite) {
  const bool root = ::geteuid() == 0;  // root can make entries of another user
  // Only has to differ from the effective user, which is root in each case that uses it.
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    const char* reason;
    bool needsRoot;
    // Spoils one thing in a folder of mode 0700 and a file of mode 0600, both owned by the test's
    // user. The lambdas capture nothing, so they fit a plain function pointer.
    void (*make)(const fs::path& folder, const fs::path& file);
  };
  const Case cases[] = {
      {"folder of another user", "the folder belongs to another user", true,
       [](const fs::path& folder, const fs::path&) { ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0); }},
      {"folder writable by all", "the folder can be written by other users", false,
       [](const fs::path& folder, const fs::path&) { ::chmod(folder.c_str(), 0777); }},
      {"folder writable by its group", "the folder can be written by other users", false,
       [](const fs::path& folder, const fs::path&) { ::chmod(folder.c_str(), 0770); }},
      {"file of another user", "the file belongs to another user", true,
       [](const fs::path&, const fs::path& file) { ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0); }},
      {"file writable by all", "the file can be written by other users", false,
       [](const fs::path&, const fs::path& file) { ::chmod(file.c_str(), 0666); }},
      {"journal of another user", "store.sqlite-wal: the file belongs to another user", true,
       [](const fs::path&, const fs::path& file) {
         // SQLite names its write-ahead log after the database with "-wal" added. The main file
         // stays in order here, so the expected reason has to name the journal.
         const fs::path wal = file.string() + "-wal";
         std::ofstream(wal.string()) << "";
         ASSERT_EQ(::chown(wal.c_str(), kOther, kOther), 0);
       }},
      {"journal writable by all", "store.sqlite-wal: the file can be written by other users", false,
       [](const fs::path&, const fs::path& file) {
         const fs::path wal = file.string() + "-wal";
         std::ofstream(wal.string()) << "";
         ::chmod(wal.c_str(), 0666);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the three cases that change an owner are passed over and the others still run.
    if (c.needsRoot && !root) continue;
    TempDir dir;
    const fs::path folder = dir.path() / "dizodi";
    const fs::path file = folder / "store.sqlite";
    // Each case starts from an acceptable folder in a temporary folder of its own, so nothing
    // carries over from the case before.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    { std::ofstream(file.string()) << "planted"; }
    ::chmod(file.c_str(), 0600);
    c.make(folder, file);
    // Taken after make, so it holds the mode the case set. A file at 0666 must still be 0666 after
    // the refusal, not tightened to 0600 on the way.
    struct stat before {};
    ::stat(file.c_str(), &before);

    std::optional<KVXError> err;
    EXPECT_FALSE(SqliteKeyValueStore::open(file, &err));
    ASSERT_TRUE(err);
    // A failed open alone would not tell which check stopped it, so the text must hold the reason
    // of this very case.
    EXPECT_NE(err->description().find(c.reason), std::string::npos) << err->description();
    EXPECT_EQ(fileText(file), "planted");
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

// A symbolic link at the store's path or at its folder is never followed:
// opening fails and the link's target stays as it was.
TEST(SqliteKeyValueStore, RefusesSymbolicLinks) {
  TempDir dir;
  const fs::path target = dir.path() / "target";
  { std::ofstream(target.string()) << "someone else's file"; }
  ::chmod(target.c_str(), 0644);
  const fs::path linkedFile = dir.path() / "store.sqlite";
  fs::create_symlink(target, linkedFile);
  std::optional<KVXError> err;
  EXPECT_FALSE(SqliteKeyValueStore::open(linkedFile, &err));
  ASSERT_TRUE(err);
  EXPECT_NE(err->description().find("symbolic link"), std::string::npos) << err->description();
  EXPECT_EQ(fileText(target), "someone else's file");
  // chmod follows links, so tightening the store's path before checking for a link would turn this
  // 0644 into 0600.
  EXPECT_EQ(fileMode(target), 0644u);

  const fs::path targetFolder = dir.path() / "elsewhere";
  // The target folder is the user's own with mode 0700, which leaves the link as the one ground
  // for refusal.
  ASSERT_EQ(::mkdir(targetFolder.c_str(), 0700), 0);
  const fs::path linkedFolder = dir.path() / "dizodi";
  fs::create_symlink(targetFolder, linkedFolder);
  // Clears the first refusal's error, which would otherwise satisfy the check below even if the
  // second call set none.
  err.reset();
  EXPECT_FALSE(SqliteKeyValueStore::open(linkedFolder / "store.sqlite", &err));
  ASSERT_TRUE(err);
  EXPECT_NE(err->description().find("the folder is a symbolic link"), std::string::npos) << err->description();
  // Covers the journal files as well as the store: nothing at all may be created through the link.
  EXPECT_TRUE(fs::is_empty(targetFolder));
}

// A scoped environment variable.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope. The old value is copied into a string because
  // setenv may overwrite or move what getenv pointed to.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the state found at construction. Nested scopes end in reverse order, so two on the
  // same name would still restore the outermost value.
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer and used again in the destructor, so the name must outlive the object;
  // string literals do.
  const char* name_;
  // Empty means the variable was not set, which the destructor restores by unsetting it; an empty
  // string means it was set to nothing.
  std::optional<std::string> saved_;
};

// Without a safe default folder the process keeps its values in memory and
// says why once.
TEST(KeyValueStore, UnsafeDefaultFolderKeepsValuesInMemory) {
  dizodi::test::LogCapture log;
  TempDir dir;
  // The umask may cut mkdir's mode, for example from 0777 to 0755 with a umask of 022, so the
  // chmod that follows sets the write bits for certain.
  ASSERT_EQ(::mkdir((dir.path() / "dizodi").c_str(), 0777), 0);
  ::chmod((dir.path() / "dizodi").c_str(), 0777);
  ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
  dizodi::platform::setKeyValueStore(nullptr);  // the next use opens the default again
  auto store = dizodi::platform::keyValueStore();
  EXPECT_TRUE(std::dynamic_pointer_cast<MemoryKeyValueStore>(store));
  // The second use must give the same object: a new memory store for each call would lose values
  // between calls.
  EXPECT_EQ(dizodi::platform::keyValueStore(), store);
  std::size_t lines = 0;
  // Each comparison adds 0 or 1, so the sum is the number of matching lines.
  for (const auto& line : log.lines()) lines += line.find("keeping values in memory for this run") != std::string::npos;
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(log.contains("the folder can be written by other users"));
  EXPECT_FALSE(fs::exists(dir.path() / "dizodi" / "store.sqlite"));
  // Drops the memory store so that it does not stay for later tests. The default is opened at its
  // next use, by which time xdg has put the variable back.
  dizodi::platform::setKeyValueStore(nullptr);
}

// What went wrong with the store is said once the store's locks are
// released: a log handler that reads the store hears it, for the default
// store refused at its first use and for a write another connection keeps
// out (the library never calls out holding a lock of its own).
TEST(KeyValueStore, AHandlerThatReadsTheStoreHearsWhatWentWrongWithIt) {
  struct Case {
    const char* name;
    const char* said;
    // Brings the failure about; the handler reads through `read` meanwhile.
    std::function<void(std::function<std::optional<std::string>()>& read)> fail;
  };
  const Case cases[] = {
      {"the default store is refused", "keeping values in memory for this run",
       [](auto& read) {
         TempDir dir;
         ASSERT_EQ(::mkdir((dir.path() / "dizodi").c_str(), 0777), 0);
         ::chmod((dir.path() / "dizodi").c_str(), 0777);
         ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
         // Declared after xdg and dir, so it ends first and the former store is back before the
         // variable and the folder go.
         dizodi::test::ScopedKeyValueStore none(nullptr);  // the next use opens the default again
         // Set just before the failing call. The handler then asks for the process-wide store
         // while the outer call for it is still under way, which would hang if that call logged
         // under its lock.
         read = [] { return dizodi::platform::keyValueStore()->string("token"); };
         EXPECT_TRUE(dizodi::platform::keyValueStore());
       }},
      {"a write fails", "key-value store write failed for key token",
       [](auto& read) {
         TempDir dir;
         const auto path = dir.path() / "store.sqlite";
         auto store = SqliteKeyValueStore::open(path);
         ASSERT_TRUE(store);
         ASSERT_TRUE(store->setString("token", "old"));
         // Another connection holds the write lock past the store's wait.
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
         // IMMEDIATE takes the write lock at once, without any change being written. Reads stay
         // possible, so the handler can still get the old value while the store's own write is
         // kept out.
         ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
         read = [store] { return store->string("token"); };
         EXPECT_FALSE(store->setString("token", "new"));
         sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
         sqlite3_close(other);
         // The failed write must leave the earlier value whole.
         EXPECT_EQ(store->string("token"), "old");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::function<std::optional<std::string>()> read;
    std::vector<std::string> heard;
    std::size_t reads = 0;
    // The handler refers to locals of this loop, so it has to be reset before they go out of
    // scope.
    dizodi::setLogHandler([&](std::string_view line) {
      heard.emplace_back(line);
      // Lines on other matters are recorded but trigger no read, and neither does a line that
      // comes before the case has set `read`.
      if (line.find(c.said) == std::string_view::npos || !read) return;
      (void)read();
      ++reads;
    });
    c.fail(read);
    dizodi::resetLogHandler();
    // The count rises after the read returns, so 1 means that the handler got through it; the
    // check below shows that the message was not repeated.
    EXPECT_EQ(reads, 1u);
    EXPECT_EQ(std::count_if(heard.begin(), heard.end(),
                            [&](const std::string& l) { return l.find(c.said) != std::string::npos; }),
              1);
  }
}

TEST(KeyValueStore, DefaultPathIsNeverASharedFolder) {
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  // With both variables gone, no folder can come from the environment.
  ScopedEnv home("HOME", nullptr);
  const auto path = dizodi::platform::defaultKeyValueStorePath();
  // The home folder of the password database, or nothing at all.
  if (!path.empty()) {
    EXPECT_NE(path.string().find("/.local/share/dizodi/store.sqlite"), std::string::npos);
  }
  // The path ends in dizodi/store.sqlite, so two steps up is the base folder, which must not be
  // the shared temporary one.
  EXPECT_NE(path.parent_path().parent_path(), fs::temp_directory_path());
  // rfind from position 0 can match only at the start, so this is a "does not begin with" test.
  // With /tmp as the temporary folder, /tmp/x/store.sqlite would give 0 and fail, while an empty
  // path gives npos and passes.
  EXPECT_NE(path.string().rfind(fs::temp_directory_path().string(), 0), 0u) << path;
}

TEST(KeyValueStore, DefaultPathFollowsXdgDataHome) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied before setenv, which may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  // The path is only worked out here, not opened, so /data/home need not exist.
  EXPECT_EQ(dizodi::platform::defaultKeyValueStorePath(), fs::path("/data/home/dizodi/store.sqlite"));
  ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  EXPECT_NE(dizodi::platform::defaultKeyValueStorePath().string().find("/.local/share/dizodi/"), std::string::npos);
  if (old) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

// The library's other files follow the store the app placed.
TEST(KeyValueStore, DataFolderFollowsTheChosenStore) {
  TempDir dir;
  ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "xdg").c_str());
  dizodi::platform::setKeyValueStore(nullptr);
  EXPECT_EQ(dizodi::platform::dataFolder(), dir.path() / "xdg" / "dizodi");
  ASSERT_TRUE(dizodi::platform::setKeyValueStorePath(dir.path() / "app" / "store.sqlite"));
  EXPECT_EQ(dizodi::platform::dataFolder(), dir.path() / "app");
  // The path is itself a folder, so it cannot be opened as a store file.
  EXPECT_FALSE(dizodi::platform::setKeyValueStorePath(dir.path()));  // refused: the folder stays
  EXPECT_EQ(dizodi::platform::dataFolder(), dir.path() / "app");
  // A store handed over as an object brings no path with it, so the data folder goes back to the
  // default one.
  dizodi::platform::setKeyValueStore(std::make_shared<MemoryKeyValueStore>());
  EXPECT_EQ(dizodi::platform::dataFolder(), dir.path() / "xdg" / "dizodi");
  dizodi::platform::setKeyValueStore(nullptr);
}

// A refused path says so once, with its reason, and the values go on to the
// store in place, which the refusal leaves as it was.
TEST(KeyValueStore, ARefusedPathIsLoggedOnceAndTheCurrentStoreStays) {
  struct Case {
    const char* name;
    const char* reason;
    void (*make)(const fs::path& folder);
  };
  const Case cases[] = {
      {"folder writable by all", "the folder can be written by other users",
       [](const fs::path& folder) { ::chmod(folder.c_str(), 0777); }},
      {"folder behind a link", "symbolic link",
       [](const fs::path& folder) {
         // The folder keeps its owner and its mode 0700 under the new name; all that changes is
         // that the old name is now a link to it.
         fs::rename(folder, folder.string() + "-real");
         fs::create_directory_symlink(folder.string() + "-real", folder);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto current = std::make_shared<MemoryKeyValueStore>();
    dizodi::test::ScopedKeyValueStore scoped(current);
    const fs::path folder = dir.path() / "shared";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    c.make(folder);
    // Starts after the setup, so the single line expected below can come only from the refused
    // path.
    dizodi::test::LogCapture log;
    std::optional<KVXError> err;
    EXPECT_FALSE(dizodi::platform::setKeyValueStorePath(folder / "store.sqlite", &err));
    ASSERT_TRUE(err);
    const auto lines = log.lines();
    // An ASSERT, since front() on an empty vector is undefined.
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines.front();
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    EXPECT_NE(line.find((folder / "store.sqlite").string()), std::string::npos) << line;
    EXPECT_NE(line.find("values stay in the store in place"), std::string::npos) << line;
    EXPECT_EQ(dizodi::platform::keyValueStore(), current);
    // exists follows links, so in the linked case this also shows that no store was made in the
    // real folder.
    EXPECT_FALSE(fs::exists(folder / "store.sqlite"));
  }
}

// A store put in place for a while gives back the store and the folder the
// app had chosen, not the default ones.
TEST(KeyValueStore, AScopedStorePutsBackTheStoreAndFolderItReplaced) {
  TempDir dir;
  ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "xdg").c_str());
  // setKeyValueStorePath below changes the store of the whole process; this outer scope puts back
  // what was there before the test, whatever it was.
  dizodi::test::ScopedKeyValueStore whatever(nullptr);
  ASSERT_TRUE(dizodi::platform::setKeyValueStorePath(dir.path() / "app" / "store.sqlite"));
  const auto chosen = dizodi::platform::keyValueStore();
  {
    auto memory = std::make_shared<MemoryKeyValueStore>();
    dizodi::test::ScopedKeyValueStore scoped(memory);
    EXPECT_EQ(dizodi::platform::keyValueStore(), memory);
    EXPECT_EQ(dizodi::platform::dataFolder(), dir.path() / "xdg" / "dizodi");
  }
  // Compares pointers: the very same store object must be back, not a second one opened on the
  // same path.
  EXPECT_EQ(dizodi::platform::keyValueStore(), chosen);
  EXPECT_EQ(dizodi::platform::dataFolder(), dir.path() / "app");
}

TEST(SqliteKeyValueStore, ARemovedValueLeavesNoTrace) {
  TempDir dir;
  auto path = dir.path() / "store.sqlite";
  const std::string secret = "secret-token-4f1c9e2a";
  auto store = SqliteKeyValueStore::open(path);
  ASSERT_TRUE(store);
  // The old value contains the secret too, so one search below finds leftovers of both the
  // overwritten value and the removed one.
  ASSERT_TRUE(store->setString("a", secret + "-old"));
  ASSERT_TRUE(store->setString("a", secret));
  // A neighbour that must survive, so that wiping the removed value cannot pass by wiping
  // everything.
  ASSERT_TRUE(store->setString("b", "kept"));
  ASSERT_TRUE(store->setString("a", std::nullopt));
  // Checked while the store is still open: the log is not merged at close.
  for (const auto& file : {path, fs::path(path.string() + "-wal")}) {
    EXPECT_EQ(fileText(file).find(secret), std::string::npos) << file;
  }
  // A second connection, opened while the first is still open, sees the removal and the kept value
  // from the files alone.
  auto fresh = SqliteKeyValueStore::open(path);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->string("a"));
  EXPECT_EQ(fresh->string("b"), "kept");
}

TEST(MemoryKeyValueStore, AbsentValueRemoves) {
  MemoryKeyValueStore s;
  EXPECT_FALSE(s.string("k"));
  s.setString("k", "v");
  EXPECT_EQ(s.string("k"), "v");
  // Same contract as the SQLite store: an absent value removes the key, and the next read gives
  // nothing rather than an empty string.
  s.setString("k", std::nullopt);
  EXPECT_FALSE(s.string("k"));
}

}  // namespace
