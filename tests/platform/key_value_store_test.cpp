#include "dizodi/platform/key_value_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using dizodi::platform::MemoryKeyValueStore;
using dizodi::platform::SqliteKeyValueStore;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/dizodi-store-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(SqliteKeyValueStore, SurvivesReopenWithOwnerOnlyFile) {
  TempDir dir;
  auto path = dir.path() / "nested" / "store.sqlite";
  {
    auto store = SqliteKeyValueStore::open(path);
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->string("missing"));
    EXPECT_TRUE(store->setString("k", "v1"));
    EXPECT_TRUE(store->setString("k", "v2"));
    EXPECT_TRUE(store->setString("gone", "x"));
    EXPECT_TRUE(store->setString("gone", std::nullopt));
    EXPECT_TRUE(store->setString("quote'; DROP TABLE kv; --", "still data"));
  }
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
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
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(SqliteKeyValueStore::open(path));
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(SqliteKeyValueStore, UnopenablePathGivesAnError) {
  TempDir dir;
  std::optional<KVXError> err;
  EXPECT_FALSE(SqliteKeyValueStore::open(dir.path(), &err));  // a folder is no store file
  ASSERT_TRUE(err);
  EXPECT_NE(err->description().find("key-value store"), std::string::npos);
}

TEST(KeyValueStore, DefaultPathFollowsXdgDataHome) {
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(dizodi::platform::defaultKeyValueStorePath(), fs::path("/data/home/dizodi/store.sqlite"));
  ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  EXPECT_NE(dizodi::platform::defaultKeyValueStorePath().string().find("/.local/share/dizodi/"), std::string::npos);
  if (old) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

// The whole file as text ("" when it does not exist).
std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SqliteKeyValueStore, ARemovedValueLeavesNoTrace) {
  TempDir dir;
  auto path = dir.path() / "store.sqlite";
  const std::string secret = "secret-token-4f1c9e2a";
  auto store = SqliteKeyValueStore::open(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->setString("a", secret + "-old"));
  ASSERT_TRUE(store->setString("a", secret));
  ASSERT_TRUE(store->setString("b", "kept"));
  ASSERT_TRUE(store->setString("a", std::nullopt));
  // Checked while the store is still open: the log is not merged at close.
  for (const auto& file : {path, fs::path(path.string() + "-wal")}) {
    EXPECT_EQ(fileText(file).find(secret), std::string::npos) << file;
  }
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
  s.setString("k", std::nullopt);
  EXPECT_FALSE(s.string("k"));
}

}  // namespace
