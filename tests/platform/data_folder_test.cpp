#include "dizodi/platform/data_folder.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using dizodi::platform::readPrivateFile;
using dizodi::platform::writePrivateFile;
using dizodi::test::fileMode;
using dizodi::test::fileText;
using dizodi::test::TempDir;

// The file is replaced whole, private, and nothing temporary stays beside it.
TEST(PrivateFile, WriteReplacesAtomicallyWithOwnerOnlyModes) {
  TempDir dir;
  const fs::path folder = dir.path() / "nested" / "dizodi";
  ASSERT_TRUE(writePrivateFile(folder, "network.json", "first").ok());
  ASSERT_TRUE(writePrivateFile(folder, "network.json", "second, longer").ok());
  EXPECT_EQ(fileText(folder / "network.json"), "second, longer");
  EXPECT_EQ(fileMode(folder), 0700u);
  EXPECT_EQ(fileMode(folder / "network.json"), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  auto read = readPrivateFile(folder, "network.json");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), "second, longer");
  auto missing = readPrivateFile(folder, "other.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value());
  auto noFolder = readPrivateFile(dir.path() / "none", "network.json");
  ASSERT_TRUE(noFolder.ok());
  EXPECT_FALSE(noFolder.value());
}

TEST(PrivateFile, RefusesNamesOutsideTheFolderAndOversizedFiles) {
  TempDir dir;
  for (std::string_view name : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                std::string_view("../escape"), std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(std::string(name));
    const auto written = writePrivateFile(dir.path(), name, "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "invalid file name");
  }
  ASSERT_TRUE(writePrivateFile(dir.path(), "big", std::string(65, 'x')).ok());
  auto read = readPrivateFile(dir.path(), "big", 64);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "big: the file is too large");
}

// A private file is removed; a missing one is no failure; a link, a name
// outside the folder or a folder is refused and left as it was.
TEST(PrivateFile, RemovesOnlyItsOwnRegularFile) {
  TempDir dir;
  const auto& folder = dir.path();
  ASSERT_TRUE(writePrivateFile(folder, "network.json", "keys").ok());
  ASSERT_TRUE(writePrivateFile(folder, "target", "other").ok());
  fs::create_symlink(folder / "target", folder / "link");
  fs::create_directory(folder / "sub");
  struct Case {
    const char* name;
    bool removed;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"network.json", true, ""},
      {"network.json", true, ""},  // gone already
      {"missing", true, ""},
      {"link", false, "link: the file is a symbolic link"},
      {"sub", false, "sub: the file is not a regular file"},
      {"../target", false, "invalid file name"},
      {"", false, "invalid file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto removed = dizodi::platform::removePrivateFile(folder, c.name);
    EXPECT_EQ(removed.ok(), c.removed);
    if (!removed.ok()) {
      EXPECT_EQ(removed.error(), c.error);
    }
  }
  EXPECT_FALSE(fs::exists(folder / "network.json"));
  EXPECT_TRUE(fs::is_symlink(folder / "link"));
  EXPECT_TRUE(fs::is_directory(folder / "sub"));
  EXPECT_EQ(fileText(folder / "target"), "other");
}

// What a writer killed between writing and renaming left goes when the folder
// is opened again: only old temporaries of the file asked for, in the
// writer's own pattern, regular and this user's.
TEST(PrivateFile, RemovesOnlyTheStaleTemporariesOfItsOwnFile) {
  TempDir dir;
  const fs::path folder = dir.path() / "dizodi";
  ASSERT_TRUE(writePrivateFile(folder, "network.json", "keys").ok());
  const auto old = std::chrono::minutes(5);
  struct Entry {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  };
  const Entry entries[] = {
      {".network.json.a1B2c3", old, true},                       // debris of a killed writer
      {".network.json.Zz09yx", old, true},                       //
      {".network.json.q1w2e3", std::chrono::seconds(0), false},  // a write under way
      {".network.json.a1B2c", old, false},                       // not the writer's pattern
      {".network.json.a1B2c3d", old, false},                     //
      {".network.json.a1-2c3", old, false},                      //
      {"network.json.a1B2c3", old, false},                       //
      {".other.json.a1B2c3", old, false},                        // another file's
      {".network.json", old, false},                             //
  };
  for (const auto& entry : entries) dizodi::test::writeAgedFile(folder / entry.name, "keys", entry.age);
  // A link in the pattern (and what it points at), a folder, another user's file.
  dizodi::test::writeAgedFile(dir.path() / "target", "elsewhere", old);
  fs::create_symlink(dir.path() / "target", folder / ".network.json.link00");
  fs::create_directory(folder / ".network.json.dir000");
  dizodi::test::writeAgedFile(folder / ".network.json.other0", "theirs", old);
  const bool chowned = ::lchown((folder / ".network.json.other0").c_str(), 12345, 12345) == 0;

  EXPECT_EQ(dizodi::platform::removeStaleTemporaries(folder, "network.json"), 2u + (chowned ? 0u : 1u));
  for (const auto& entry : entries) EXPECT_EQ(fs::exists(folder / entry.name), !entry.removed) << entry.name;
  EXPECT_TRUE(fs::is_symlink(folder / ".network.json.link00"));
  EXPECT_EQ(fileText(dir.path() / "target"), "elsewhere");
  EXPECT_TRUE(fs::is_directory(folder / ".network.json.dir000"));
  if (chowned) {
    EXPECT_TRUE(fs::exists(folder / ".network.json.other0"));
  }
  EXPECT_EQ(fileText(folder / "network.json"), "keys");
  EXPECT_EQ(dizodi::platform::removeStaleTemporaries(dir.path() / "missing", "network.json"), 0u);
}

// The age at its edge, either way from now: a second inside it may be a write
// under way (or one made before the clock was set back), a second past it is
// debris, and so is a copy dated a year ahead.
TEST(PrivateFile, AStaleTemporaryIsOnePastTheAgeEitherWay) {
  TempDir dir;
  using std::chrono::seconds;
  const seconds edge = dizodi::platform::kStaleTemporaryAge;
  struct Entry {
    const char* name;
    seconds age;  // negative: dated in the future
    bool removed;
  };
  const Entry entries[] = {
      {".network.json.inside", edge - seconds(1), false},        {".network.json.past00", edge + seconds(1), true},
      {".network.json.ahead0", -(edge - seconds(1)), false},     {".network.json.ahead1", -(edge + seconds(1)), true},
      {".network.json.year00", -seconds(365 * 24 * 3600), true},
  };
  for (const auto& entry : entries) dizodi::test::writeAgedFile(dir.path() / entry.name, "keys", entry.age);
  EXPECT_EQ(dizodi::platform::removeStaleTemporaries(dir.path(), "network.json"), 3u);
  for (const auto& entry : entries) EXPECT_EQ(fs::exists(dir.path() / entry.name), !entry.removed) << entry.name;
}

// What is written can be read back: contents up to the read limit are
// written, one byte more is refused and leaves the old file as it was.
TEST(PrivateFile, WritesNothingPastWhatItReadsBack) {
  TempDir dir;
  ASSERT_TRUE(writePrivateFile(dir.path(), "MeshSequence.json", "old").ok());
  const std::string most(dizodi::platform::kMaxPrivateFileBytes, 'x');
  auto past = writePrivateFile(dir.path(), "MeshSequence.json", most + "x");
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "MeshSequence.json: the file would be too large");
  EXPECT_EQ(fileText(dir.path() / "MeshSequence.json"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(writePrivateFile(dir.path(), "MeshSequence.json", most).ok());
  auto read = readPrivateFile(dir.path(), "MeshSequence.json");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), most);
}

// A FIFO in the file's place is refused at once, not waited on for a writer
// that may never come.
TEST(PrivateFile, ReadRefusesAFifoWithoutWaitingForAWriter) {
  TempDir dir;
  const fs::path fifo = dir.path() / "MeshNetwork.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return readPrivateFile(dir.path(), "MeshNetwork.json"); });
  if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the read waits for a writer";
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets it go
    reading.wait();
    if (writer >= 0) ::close(writer);
  }
  auto read = reading.get();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "MeshNetwork.json: the file is not a regular file");
}

// A link, another user's file or one others may write is refused for both
// writing and reading; what it points at, or holds, stays as it was.
TEST(PrivateFile, RefusesLinksAndEntriesOthersControl) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    const char* reason;
    bool needsRoot;
    void (*make)(const fs::path& folder, const fs::path& file, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"file is a link", "is a symbolic link", false,
       [](const fs::path&, const fs::path& file, const fs::path& elsewhere) {
         fs::remove(file);
         fs::create_symlink(elsewhere, file);
       }},
      {"file of another user", "the file belongs to another user", true,
       [](const fs::path&, const fs::path& file, const fs::path&) {
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       }},
      {"file writable by its group", "the file can be written by other users", false,
       [](const fs::path&, const fs::path& file, const fs::path&) { ::chmod(file.c_str(), 0620); }},
      {"folder writable by all", "the folder can be written by other users", false,
       [](const fs::path& folder, const fs::path&, const fs::path&) { ::chmod(folder.c_str(), 0777); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    TempDir dir;
    const fs::path folder = dir.path() / "dizodi";
    const fs::path file = folder / "MeshNetwork.json";
    const fs::path elsewhere = dir.path() / "elsewhere";
    { std::ofstream(elsewhere.string()) << "someone else's"; }
    ASSERT_TRUE(writePrivateFile(folder, "MeshNetwork.json", "planted").ok());
    c.make(folder, file, elsewhere);

    auto written = writePrivateFile(folder, "MeshNetwork.json", "new");
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().find(c.reason), std::string::npos) << written.error();
    auto read = readPrivateFile(folder, "MeshNetwork.json");
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().find(c.reason), std::string::npos) << read.error();
    EXPECT_EQ(fileText(elsewhere), "someone else's");
    if (!fs::is_symlink(file)) {
      EXPECT_EQ(fileText(file), "planted");
    }
  }
}

TEST(DataFolder, FollowsXdgDataHome) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(dizodi::platform::defaultDataFolder(), fs::path("/data/home/dizodi"));
  if (old) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
