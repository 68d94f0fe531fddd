#pragma once
// A folder that takes no writes while the object lives: its mode 0500, so no
// entry can be made, renamed or removed in it (the files in it can still be
// read, and written where their own mode allows). Root writes into a folder
// whatever its mode: run as root, the calling thread does without that
// privilege meanwhile (threads started meanwhile inherit the lack).
#include <cstdint>
#include <filesystem>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace dizodi::test {

// Gives up (false) or takes back (true) the calling thread's privilege to
// write where a mode forbids it; nothing when it never had it.
inline void overrideFileModes(bool on) {
  if (::geteuid() != 0) return;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  const auto bit = std::uint32_t{1} << CAP_DAC_OVERRIDE;
  data[0].effective = on ? data[0].effective | bit : data[0].effective & ~bit;
  ::syscall(SYS_capset, &header, data);
}

// Makes `folder` take writes (0700) or refuse them (0500), as above.
inline void setFolderWritable(const std::filesystem::path& folder, bool writable) {
  using std::filesystem::perms;
  std::filesystem::permissions(folder, writable ? perms::owner_all : perms::owner_read | perms::owner_exec);
  overrideFileModes(writable);
}

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    setFolderWritable(folder_, false);
  }
  ~ReadOnlyFolder() { setFolderWritable(folder_, true); }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

 private:
  std::filesystem::path folder_;
};

}  // namespace dizodi::test
