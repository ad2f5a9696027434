// Profile (INI) files with the rules of the platform's profile API: a
// "[section]" line opens each section, "key=value" lines follow. Section and
// key names compare without regard to ASCII letter case; the first match
// counts. Files are read whole on every call and rewritten atomically (a
// temporary file renamed over the old one), so a reader never sees half a
// write; callers that need more than one call to be consistent serialise
// themselves.
//
// Error codes are errno values: ENOENT for a missing file, section or key,
// EBADMSG for a value that is not a valid struct value, EINVAL for a name
// that cannot be written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace obgw {

// The section names in file order, each followed by a NUL, the list by one
// more NUL, in a buffer of `size` bytes. Answers the characters stored
// without the final NUL. A list that does not fit is cut: its first
// size - 2 characters, then two NULs, and the answer is size - 2. A missing
// file is an empty list.
std::uint32_t GetProfileSectionNames(char* buffer, std::uint32_t size, const std::string& path);

// All section names in file order, uncut. 0 or an error code; a missing
// file is an empty list.
std::uint32_t ListProfileSections(const std::string& path, std::vector<std::string>* names);

// A struct value: 2 * size upper-case hex digits of the bytes, then two
// digits of their sum modulo 256. Reading accepts either letter case.
std::string EncodeProfileStruct(const void* data, std::size_t size);
// False when the text is not exactly 2 * size + 2 hex digits with a
// matching checksum; `data` is then untouched.
bool DecodeProfileStruct(const std::string& text, void* data, std::size_t size);

// Reads the struct value of key in section into `size` bytes. 0 or an
// error code.
std::uint32_t GetProfileStruct(const std::string& path, const std::string& section, const std::string& key,
                               void* data, std::uint32_t size);

// Writes key=value into section: replaces the key's value where it exists,
// else adds the key at the end of the section, else adds the section at the
// end of the file. A new file is created with mode 0600; an existing one
// keeps its mode. 0 or an error code (ENOENT when the folder is missing).
std::uint32_t WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                                 const std::string& value);
std::uint32_t WriteProfileStruct(const std::string& path, const std::string& section, const std::string& key,
                                 const void* data, std::uint32_t size);
// Several keys of one section in one rewrite, in the order given.
std::uint32_t WriteProfileStrings(const std::string& path, const std::string& section,
                                  const std::vector<std::pair<std::string, std::string>>& entries);

// Removes every section of that name with all its keys. 0, ENOENT when
// there is none, or another error code.
std::uint32_t DeleteProfileSection(const std::string& path, const std::string& section);

// The whole file as written, for checks of its integrity.
struct ProfileContents {
  struct Key {
    std::string name;
    std::string value;
    std::size_t line = 0;  // 1-based
  };
  struct Section {
    std::string name;
    std::size_t line = 0;
    std::vector<Key> keys;
  };
  std::size_t size = 0;       // bytes
  bool endsInLineEnd = true;  // false when the last line has no line end
  std::vector<Section> sections;
  // Lines that are no section header (or one without its "]"), key line,
  // comment or blank line, and key lines before the first section.
  std::vector<std::size_t> strayLines;
};
// 0, ENOENT for a missing file, or the errno of the read.
std::uint32_t ReadProfile(const std::string& path, ProfileContents* contents);
// The same for a file's text.
void ParseProfileText(std::string_view text, ProfileContents* contents);

// Whether a name can be written as a section name and read back unchanged:
// not empty, no "[", "]", "=", control character, or blank at either end.
bool IsValidProfileSectionName(const std::string& name);

}  // namespace obgw
