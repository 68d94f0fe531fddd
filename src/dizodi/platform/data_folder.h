#pragma once
// The library's data folder and the private files in it. The folder holds
// the key-value store and the mesh stack's files; everything the library
// writes there is this user's alone: the folder is 0700, files are 0600, and
// a symbolic link, an entry of another user or one others can write is
// refused rather than followed or trusted.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "dizodi/core/result.h"

namespace dizodi::platform {

// $XDG_DATA_HOME/dizodi, else ~/.local/share/dizodi (the home folder from
// HOME, else from the password database); empty when there is no home
// folder: the library's files are never put in a shared folder.
std::filesystem::path defaultDataFolder();

// Whether the entry described by `st` (as lstat or fstat saw it) can hold the
// user's private data; else why not: a symbolic link, not a folder (or not a
// regular file), another user's, or writable by others. `what` names the
// entry in the text.
dizodi::detail::Result<void, std::string> checkPrivateEntry(const struct stat& st, std::string_view what,
                                                            bool directory);

// Creates `folder` with mode 0700 when missing (its parents as needed);
// an existing one must pass checkPrivateEntry. The reason when it cannot be used.
dizodi::detail::Result<void, std::string> preparePrivateFolder(const std::filesystem::path& folder);

// Opens (creating with mode 0600 when `create` is set) the file at `path`
// without following a link and checks it on the descriptor; sets a wider
// mode back to 0600. The reason when it cannot be used; a missing file is
// fine when `create` is not set.
dizodi::detail::Result<void, std::string> preparePrivateFile(const std::filesystem::path& path, bool create);

// The most a private file may hold: larger files are neither written nor read.
inline constexpr std::size_t kMaxPrivateFileBytes = std::size_t{1} << 20;

// Replaces the file `name` in `folder` with `contents` so that a reader (or a
// crash) sees either the old or the new file whole: a temporary file of mode
// 0600 in the same folder, written and flushed to disk, renamed over the old
// one, then the folder flushed. The folder is prepared as above and an
// existing file must pass checkPrivateEntry. Contents over `maximumSize`
// bytes, which readPrivateFile would refuse, are refused before anything is
// written. The reason of a failure: then no temporary file is left and the
// old file is unchanged, or, when only the folder's flush failed, already
// replaced whole.
dizodi::detail::Result<void, std::string> writePrivateFile(const std::filesystem::path& folder, std::string_view name,
                                                           std::string_view contents,
                                                           std::size_t maximumSize = kMaxPrivateFileBytes);

// How long a temporary of writePrivateFile must have lain untouched before
// removeStaleTemporaries takes it for the debris of a writer that died (a
// write in progress renames its temporary within moments).
inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

// Removes what a writer killed between writing and renaming left of the file
// `name` in `folder`: entries named ".<name>.XXXXXX" (six letters or digits,
// as writePrivateFile makes them) that are regular files of this user, not
// links, and untouched for kStaleTemporaryAge (or dated that much in the
// future: a clock set back leaves no write under way so far ahead of it).
// They may hold a whole copy of
// the file and its secrets. Anything else is left alone; the number removed.
// A `minimumAge` of zero takes every temporary, whatever its age: for a file
// forgotten where no write of it can be under way any more.
std::size_t removeStaleTemporaries(const std::filesystem::path& folder, std::string_view name,
                                   std::chrono::seconds minimumAge = kStaleTemporaryAge);

// Removes the private file `name` in `folder` (a missing file is fine) and
// the temporaries of its writes older than `temporariesAge`
// (removeStaleTemporaries). Refuses, with the reason, an entry that
// checkPrivateEntry refuses: it is left alone.
dizodi::detail::Result<void, std::string> removePrivateFile(const std::filesystem::path& folder, std::string_view name,
                                                            std::chrono::seconds temporariesAge = kStaleTemporaryAge);

// Empties the private file `name` in `folder` in place (a missing file is
// fine): what a folder that takes no writes, where the file cannot be removed,
// still allows, so no secret stays in it. Refuses, with the reason, an entry
// that checkPrivateEntry refuses: it is left alone.
dizodi::detail::Result<void, std::string> emptyPrivateFile(const std::filesystem::path& folder, std::string_view name);

// The contents of the private file `name` in `folder`; nothing when it does
// not exist. Refuses (with the reason) a link, anything but a regular file
// (a FIFO or a device is never waited on) or an unsafe file or folder.
// Files over `maximumSize` bytes are refused too.
dizodi::detail::Result<std::optional<std::string>, std::string> readPrivateFile(
    const std::filesystem::path& folder, std::string_view name, std::size_t maximumSize = kMaxPrivateFileBytes);

}  // namespace dizodi::platform
