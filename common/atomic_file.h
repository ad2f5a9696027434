// Replacing a file so that readers, and a crash at any moment, find either
// the whole old contents or the whole new ones; used by every writer that
// rewrites a file (registry hives, certificate store, service records, the
// registration database, the client's session file and certificate pin).
//
// A write goes to a temporary file beside the target ("<name>.tmp.XXXXXX"),
// which is fsync'd and renamed over the target; the folder is fsync'd so the
// rename itself survives a power cut, and the target is read back before the
// write counts as done. A writer holds an flock on its temporary file while
// it lives, so a later writer can tell the leftovers of a killed writer
// (unlocked) from a temporary still being written, and removes them.
//
// Results are errno values, 0 for success.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace obgw {

// Replaces (or creates) path with content, of exactly `mode`. `written`, when
// given, receives the status of the new file.
int ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                          struct stat* written = nullptr);

// Creates path with content, of exactly `mode`; EEXIST when it exists. Two
// creators of one name cannot both succeed, and nobody sees the file half
// written.
int CreateFileAtomically(const std::string& path, std::string_view content, mode_t mode);

// Gives a finished temporary file (written and fsync'd by the caller) its
// final name, replacing path, and fsyncs the folder so that the rename
// survives a power cut. For files too large to hold in memory.
int RenameIntoPlace(const std::string& temporary, const std::string& path);

// Writes all of data to fd, retrying short writes and interrupted ones.
int WriteAll(int fd, const void* data, std::size_t size);

// The permission bits of path, or `fallback` when it does not exist.
mode_t ExistingFileMode(const std::string& path, mode_t fallback);

// Removes the temporary files of path that no live writer holds. Answers
// how many were removed. Called by every write; exposed for tests.
int RemoveStaleTemporaries(const std::string& path);

// Whether `name` (a name without folder) is one of the temporary names of
// the file named `target`: "<target>.tmp" or "<target>.tmp.<anything>". Older
// writers used the same shapes.
bool IsTemporaryNameOf(std::string_view name, std::string_view target);

}  // namespace obgw
