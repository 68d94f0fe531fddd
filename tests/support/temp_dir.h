#pragma once
// A fresh private folder under /tmp, removed with everything in it at the end
// of the scope; and what tests read of the files they find there.
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <time.h>

namespace dizodi::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/dizodi-test-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The permission bits of the entry at `path` (a link itself, not followed);
// 0 when there is none.
inline unsigned fileMode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The whole file as text ("" when it does not exist).
inline std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `text` to `path` and sets its modification time `age` in the past:
// the debris of a writer killed long ago.
inline void writeAgedFile(const std::filesystem::path& path, const std::string& text, std::chrono::seconds age) {
  std::ofstream(path, std::ios::binary) << text;
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= static_cast<time_t>(age.count());
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace dizodi::test
