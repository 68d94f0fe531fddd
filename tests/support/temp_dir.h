#pragma once
// A fresh private folder under /tmp, removed with everything in it at the end
// of the scope.
#include <stdlib.h>

#include <filesystem>
#include <string>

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

}  // namespace dizodi::test
