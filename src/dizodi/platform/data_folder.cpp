/*
 * Picks a per-user data folder and handles files in it under one rule, checkPrivateEntry: an entry
 * must have the expected type, belong to the effective user and not be writable by group or
 * others. Opens do not follow a final symbolic link, and an opened file is checked through its
 * descriptor. A write fills a temporary beside the file and renames it over the old one, so a
 * reader sees either the old contents or the new. Leftovers of broken-off writes are swept by name
 * and age.
 */
#include "dizodi/platform/data_folder.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace dizodi::platform {

namespace {

// Call it straight after the failing call, as a later call may overwrite errno.
std::string lastError() { return std::generic_category().message(errno); }

// The user's home folder from the password database (when HOME is not set).
std::filesystem::path homeFromPasswd() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 for an unknown user and leaves `found` null, so its result alone is
  // not enough.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
    return {};
  std::filesystem::path home(found->pw_dir);
  return home.is_absolute() ? home : std::filesystem::path();
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  // -1 means nothing to close. Code that closes the descriptor by hand must set it, or the
  // destructor would close a number that may have been given out again.
  int fd = -1;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take less than it was given: of 10000 bytes a first call may accept 4096, and the
    // loop goes on with the other 5904.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::filesystem::path defaultDataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  // An empty or relative value counts as unset, here and for HOME. HOME=/home/u alone gives
  // /home/u/.local/share/dizodi.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home && std::filesystem::path(home).is_absolute()) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else if (auto home = homeFromPasswd(); !home.empty()) {
    base = home / ".local" / "share";
  } else {
    return {};  // never a folder shared with other users, such as /tmp
  }
  return base / "dizodi";
}

namespace {
// A plain name inside the folder: not empty, no path, no NUL.
bool validFileName(std::string_view name) {
  // The length 2 keeps the NUL in the set of refused characters; without it the view would end
  // before the NUL. "a/b" and ".." fail, "..a" passes.
  return !name.empty() && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos && name != "." &&
         name != "..";
}
}  // namespace

dizodi::detail::Result<void, std::string> checkPrivateEntry(const struct stat& st, std::string_view what,
                                                            bool directory) {
  const std::string name(what);
  if (S_ISLNK(st.st_mode)) return name + " is a symbolic link";
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return name + (directory ? " is not a folder" : " is not a regular file");
  if (st.st_uid != ::geteuid()) return name + " belongs to another user";
  // Only write access counts: 0644 passes, while 0664 leaves 0020 and is refused.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return name + " can be written by other users";
  return {};
}

dizodi::detail::Result<void, std::string> preparePrivateFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return std::string("no folder");
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return lastError();
    std::error_code ec;
    // A failure here is not reported by itself: mkdir then fails as well, and its error is the one
    // returned.
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    // EEXIST is accepted because another process may create the folder in between; the second
    // lstat fetches what now stands there, and that goes through the same check.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return lastError();
    if (::lstat(folder.c_str(), &st) != 0) return lastError();
  }
  return checkPrivateEntry(st, "the folder", true);
}

dizodi::detail::Result<void, std::string> preparePrivateFile(const std::filesystem::path& path, bool create) {
  Descriptor file(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (create ? O_CREAT : 0), 0600));
  if (file.fd < 0) {
    if (!create && errno == ENOENT) return {};
    return errno == ELOOP ? path.filename().string() + ": the file is a symbolic link" : lastError();
  }
  struct stat st {};
  // Asked of the descriptor, so the answers are about the opened file even if the path is replaced
  // meanwhile.
  if (::fstat(file.fd, &st) != 0) return lastError();
  if (auto safe = checkPrivateEntry(st, "the file", false); !safe.ok()) {
    return path.filename().string() + ": " + safe.error();
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(file.fd, 0600) != 0) return lastError();
  return {};
}

dizodi::detail::Result<void, std::string> writePrivateFile(const std::filesystem::path& folder, std::string_view name,
                                                           std::string_view contents, std::size_t maximumSize) {
  // Name and size are checked before the disk is touched, so a refusal leaves the present file as
  // it is.
  if (!validFileName(name)) return std::string("invalid file name");
  if (contents.size() > maximumSize) return std::string(name) + ": the file would be too large";
  if (auto prepared = preparePrivateFolder(folder); !prepared.ok()) return prepared;
  const std::filesystem::path target = folder / std::string(name);
  struct stat st {};
  // rename would replace a file of this name, so an entry that fails the check stops the write
  // here.
  if (::lstat(target.c_str(), &st) == 0) {
    if (auto safe = checkPrivateEntry(st, "the file", false); !safe.ok())
      return std::string(name) + ": " + safe.error();
  } else if (errno != ENOENT) {
    return lastError();
  }

  std::string temporary = (folder / ".").string();  // ".<name>.XXXXXX" beside the file
  temporary.append(name);
  temporary.append(".XXXXXX");
  // Replaces the six X in `temporary` itself. Being in the same folder keeps the rename within one
  // file system, which it needs.
  Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
  if (file.fd < 0) return lastError();
  // `why` is built before the call, so unlink cannot change the errno it describes.
  auto fail = [&](std::string why) -> dizodi::detail::Result<void, std::string> {
    ::unlink(temporary.c_str());
    return why;
  };
  // The data is synced before the rename; otherwise a crash could leave the final name on
  // incomplete contents.
  if (::fchmod(file.fd, 0600) != 0 || !writeAll(file.fd, contents) || ::fsync(file.fd) != 0) return fail(lastError());
  if (::close(file.fd) != 0) {
    file.fd = -1;
    return fail(lastError());
  }
  file.fd = -1;
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(lastError());
  // The rename itself must reach the disk too.
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  // The new contents already stand under the name at this point; an error here means that the
  // rename may not survive a crash.
  if (dir.fd < 0 || ::fsync(dir.fd) != 0) return lastError();
  return {};
}

std::size_t removeStaleTemporaries(const std::filesystem::path& folder, std::string_view name,
                                   std::chrono::seconds minimumAge) {
  if (name.empty() || name.find('/') != std::string_view::npos) return 0;
  // Appended piece by piece: GCC 12 at -O3 warns (wrongly) of overlapping
  // copies for "." + std::string(name).
  std::string prefix = ".";
  prefix.append(name);
  prefix += '.';
  constexpr std::size_t kSuffix = 6;  // mkostemp's XXXXXX
  // For the name "keys" the prefix is ".keys.": ".keys.aB3xYz" with 6 + 6 characters matches,
  // ".keys.bak" does not.
  auto isTemporary = [&](const std::string& entry) {
    if (entry.size() != prefix.size() + kSuffix || entry.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < entry.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(entry[i]);
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
  };
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return 0;
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().string();
    if (!isTemporary(entry)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !checkPrivateEntry(st, "the file", false).ok()) continue;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const auto age = now - modified;
    // The age is taken both ways because the clock may have been set back. With a minimum of 60 s,
    // ages of 10 s and -10 s are kept, 300 s and -300 s removed.
    if (age < minimumAge && -age < minimumAge) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

dizodi::detail::Result<void, std::string> removePrivateFile(const std::filesystem::path& folder, std::string_view name,
                                                            std::chrono::seconds temporariesAge) {
  if (!validFileName(name)) return std::string("invalid file name");
  // Done first, so leftovers go even when the file itself is missing; the count is not used.
  removeStaleTemporaries(folder, name, temporariesAge);
  const std::filesystem::path path = folder / std::string(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? dizodi::detail::Result<void, std::string>() : lastError();
  if (auto safe = checkPrivateEntry(st, "the file", false); !safe.ok()) return std::string(name) + ": " + safe.error();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return lastError();
  return {};
}

dizodi::detail::Result<void, std::string> emptyPrivateFile(const std::filesystem::path& folder, std::string_view name) {
  if (!validFileName(name)) return std::string("invalid file name");
  const std::filesystem::path path = folder / std::string(name);
  // No O_CREAT, so a missing file stays missing, and no O_TRUNC, so nothing is erased until the
  // check has passed.
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (file.fd < 0) {
    if (errno == ENOENT) return {};
    return errno == ELOOP ? std::string(name) + ": the file is a symbolic link" : lastError();
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return lastError();
  if (auto safe = checkPrivateEntry(st, "the file", false); !safe.ok()) return std::string(name) + ": " + safe.error();
  if (::ftruncate(file.fd, 0) != 0 || ::fsync(file.fd) != 0) return lastError();
  return {};
}

dizodi::detail::Result<std::optional<std::string>, std::string> readPrivateFile(const std::filesystem::path& folder,
                                                                                std::string_view name,
                                                                                std::size_t maximumSize) {
  using Out = dizodi::detail::Result<std::optional<std::string>, std::string>;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    // A missing folder or file is success without a value; an empty file gives an empty string
    // instead.
    if (errno == ENOENT) return Out(std::optional<std::string>());
    return Out(lastError());
  }
  if (auto safe = checkPrivateEntry(st, "the folder", true); !safe.ok()) return Out(safe.error());
  const std::filesystem::path path = folder / std::string(name);
  // Non-blocking, so a FIFO put in the file's place is refused below rather
  // than waited on for a writer.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (file.fd < 0) {
    if (errno == ENOENT) return Out(std::optional<std::string>());
    return Out(errno == ELOOP ? std::string(name) + ": the file is a symbolic link" : lastError());
  }
  if (::fstat(file.fd, &st) != 0) return Out(lastError());
  if (auto safe = checkPrivateEntry(st, "the file", false); !safe.ok())
    return Out(std::string(name) + ": " + safe.error());
  // The limit is inclusive. It is tested again in the loop, as the file may grow between fstat and
  // the last read.
  if (static_cast<std::size_t>(st.st_size) > maximumSize) return Out(std::string(name) + ": the file is too large");
  std::string contents;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Out(lastError());
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
    if (contents.size() > maximumSize) return Out(std::string(name) + ": the file is too large");
  }
  return Out(std::optional<std::string>(std::move(contents)));
}

}  // namespace dizodi::platform
