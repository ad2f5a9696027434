/*
 * Parses profile text into a list of Line records, answers lookups from that list, and edits it
 * before joining it into a new file. Reads go from ReadContent through SplitLines to ParseLine,
 * and each record keeps its raw text beside the parsed name and value. Writers change just the
 * records concerned and pass the list to WriteWhole, so comments, blank lines and unknown lines
 * survive. Nothing is cached between calls; every call that needs the file reads it again.
 */
#include "registration/profile_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/atomic_file.h"
#include "common/text.h"

namespace obgw {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// A zero errno becomes EIO, because callers take 0 as success. Call it before anything else that
// may set errno.
std::uint32_t ErrnoCode() {
  return errno == 0 ? static_cast<std::uint32_t>(EIO) : static_cast<std::uint32_t>(errno);
}

// Folds ASCII letters only, independent of the locale; other bytes must match exactly. The size
// test comes first because std::equal takes no end for `b`.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The result is a view into the caller's storage, so it must not outlive it. A "\r" is no blank
// here; ParseLine takes it off first.
std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// One line of the file, as read (without its line end), and what it is.
struct Line {
  // The one field WriteWhole writes back; the others serve lookups.
  std::string text;
  bool isSection = false;
  std::string name;  // the section name, or the key of a key line
  bool isKey = false;
  std::string value;
  bool blank = false;
};

// `text` keeps a "\r" of a CRLF line end, so that a rewrite keeps it too.
Line ParseLine(std::string text) {
  Line line;
  std::string_view body = text;
  if (!body.empty() && body.back() == '\r') {
    body.remove_suffix(1);
  }
  const std::string_view t = Trim(body);
  line.blank = t.empty();
  // The name ends at the first "]" and anything behind it is ignored: "[ Abc ] x" gives "Abc".
  // Without a "]" the rest of the line is the name.
  if (!t.empty() && t.front() == '[') {
    std::string_view name = t.substr(1);
    const auto close = name.find(']');
    if (close != std::string_view::npos) {
      name = name.substr(0, close);
    }
    line.isSection = true;
    line.name = Trim(name);
  } else if (!t.empty() && t.front() != ';') {
    // The first "=" splits the line, so a value may contain more of them: "a = b=c" gives key "a"
    // and value "b=c". A line without "=" is neither key nor section.
    const auto eq = t.find('=');
    if (eq != std::string_view::npos) {
      line.isKey = true;
      line.name = Trim(t.substr(0, eq));
      line.value = Trim(t.substr(eq + 1));
    }
  }
  // Moved last, because `body` and `t` point into `text`; name and value are copies by now.
  line.text = std::move(text);
  return line;
}

// Reads the whole file.
std::uint32_t ReadContent(const std::string& path, std::string* content) {
  content->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return ErrnoCode();
  }
  char chunk[8192];
  for (;;) {
    // A read may return less than a full chunk, so the loop runs until it returns 0. EINTR is
    // tried again.
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Taken before close, which can overwrite errno.
      const std::uint32_t code = ErrnoCode();
      ::close(fd);
      return code;
    }
    if (n == 0) {
      break;
    }
    content->append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

std::vector<Line> SplitLines(std::string_view content) {
  std::vector<Line> lines;
  std::size_t start = 0;
  // A final line end opens no extra line: "a\nb" and "a\nb\n" both give two lines. An empty line
  // between two line ends is kept.
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) {
      end = content.size();
    }
    lines.push_back(ParseLine(std::string(content.substr(start, end - start))));
    start = end + 1;
  }
  return lines;
}

// Reads the whole file. A missing file is an empty file when missingOk.
std::uint32_t ReadLines(const std::string& path, std::vector<Line>* lines, bool missingOk) {
  lines->clear();
  std::string content;
  if (const std::uint32_t code = ReadContent(path, &content); code != 0) {
    // Only ENOENT is forgiven. Were other errors taken for an empty file, WriteProfileStrings
    // would replace an existing file with nothing but its own entries.
    return (code == ENOENT && missingOk) ? 0 : code;
  }
  *lines = SplitLines(content);
  return 0;
}

// The index of the header of the first section named `section`, or npos.
std::size_t FindSection(const std::vector<Line>& lines, const std::string& section) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].isSection && EqualsIgnoreCase(lines[i].name, section)) {
      return i;
    }
  }
  return std::string::npos;
}

// One past the last line of the section whose header is at `header`.
std::size_t SectionEnd(const std::vector<Line>& lines, std::size_t header) {
  std::size_t i = header + 1;
  while (i < lines.size() && !lines[i].isSection) {
    ++i;
  }
  return i;
}

// Every line gets a "\n", so a last line that had none gains one.
std::uint32_t WriteWhole(const std::string& path, const std::vector<Line>& lines) {
  std::string content;
  for (const auto& line : lines) {
    content += line.text;
    content += '\n';
  }
  // A new file is private; a rewrite keeps the mode the owner gave it.
  return static_cast<std::uint32_t>(ReplaceFileAtomically(path, content, ExistingFileMode(path, 0600)));
}

// Accepts what ParseLine would read back as the same key. Key "a=b" with value "c" would come back
// as "a" and "b=c", and a leading "[" or ";" would make a header or comment. The unsigned cast
// keeps bytes from 0x80 up from counting as control characters where char is signed.
bool IsWritableKey(const std::string& key) {
  return !key.empty() && key == Trim(key) && key.front() != '[' && key.front() != ';' &&
         key.find('=') == std::string::npos &&
         std::none_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// An empty value and one with "=" are allowed. Outer blanks are refused since reading trims them,
// and a "\n" would start another line.
bool IsWritableValue(const std::string& value) {
  return value == Trim(value) &&
         std::none_of(value.begin(), value.end(), [](char c) { return c == '\n' || c == '\r' || c == '\0'; });
}

}  // namespace

void ParseProfileText(std::string_view text, ProfileContents* contents) {
  *contents = ProfileContents{};
  contents->size = text.size();
  contents->endsInLineEnd = text.empty() || text.back() == '\n';
  std::size_t lineNumber = 0;
  for (const auto& line : SplitLines(text)) {
    ++lineNumber;
    if (line.isSection) {
      // A header cut before its "]" names a section nobody wrote.
      if (Trim(line.text).find(']') == std::string_view::npos) {
        contents->strayLines.push_back(lineNumber);
      }
      contents->sections.push_back({line.name, lineNumber, {}});
    } else if (line.isKey && !contents->sections.empty()) {
      contents->sections.back().keys.push_back({line.name, line.value, lineNumber});
    } else if (!line.blank && (line.isKey || Trim(line.text).front() != ';')) {
      contents->strayLines.push_back(lineNumber);
    }
  }
}

std::uint32_t ReadProfile(const std::string& path, ProfileContents* contents) {
  std::string text;
  if (const std::uint32_t code = ReadContent(path, &text); code != 0) {
    *contents = ProfileContents{};
    return code;
  }
  ParseProfileText(text, contents);
  return 0;
}

bool IsValidProfileSectionName(const std::string& name) {
  // A "]" inside would end the name early: "a]b" would read back as "a".
  return !name.empty() && name == Trim(name) && name.find_first_of("[]=") == std::string::npos &&
         std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::uint32_t ListProfileSections(const std::string& path, std::vector<std::string>* names) {
  // Cleared first, so a failure leaves the list empty. A section name that occurs twice is listed
  // twice.
  names->clear();
  std::vector<Line> lines;
  if (const std::uint32_t code = ReadLines(path, &lines, true); code != 0) {
    return code;
  }
  for (const auto& line : lines) {
    if (line.isSection) {
      names->push_back(line.name);
    }
  }
  return 0;
}

std::uint32_t GetProfileSectionNames(char* buffer, std::uint32_t size, const std::string& path) {
  if (buffer == nullptr || size == 0) {
    return 0;
  }
  std::vector<std::string> names;
  std::string list;
  // An unreadable file lists nothing, as a missing one does.
  if (ListProfileSections(path, &names) == 0) {
    for (const auto& name : names) {
      list += name;
      list += '\0';
    }
  }
  // Names "ab" and "c" make the 5 characters ab, NUL, c, NUL. A buffer of 6 holds them and the
  // answer is 5; a buffer of 5 gets "ab" and its NUL, then two NULs, and the answer is 3.
  if (list.size() + 1 <= size) {
    std::memcpy(buffer, list.data(), list.size());
    buffer[list.size()] = '\0';
    // Gives an empty list two NULs as well, for callers that scan for the double NUL.
    if (list.empty() && size >= 2) {
      buffer[1] = '\0';
    }
    return static_cast<std::uint32_t>(list.size());
  }
  // With one byte, size - 2 would wrap round to a huge unsigned count.
  if (size < 2) {
    buffer[0] = '\0';
    return 0;
  }
  std::memcpy(buffer, list.data(), size - 2);
  buffer[size - 2] = '\0';
  buffer[size - 1] = '\0';
  return size - 2;
}

std::string EncodeProfileStruct(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::string text;
  text.reserve(2 * size + 2);
  unsigned sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    text += kHexDigits[bytes[i] >> 4];
    text += kHexDigits[bytes[i] & 0x0F];
    // Only the low 8 bits are used, so overflow does no harm. Bytes 01 FF sum to 0x100 and give
    // "01FF00"; no bytes at all give "00".
    sum += bytes[i];
  }
  text += kHexDigits[(sum >> 4) & 0x0F];
  text += kHexDigits[sum & 0x0F];
  return text;
}

bool DecodeProfileStruct(const std::string& text, void* data, std::size_t size) {
  if (text.size() != 2 * size + 2) {
    return false;
  }
  // Decoded here first, so `data` is written only after every check has passed. The extra byte is
  // the checksum.
  std::vector<std::uint8_t> bytes(size + 1);
  for (std::size_t i = 0; i <= size; ++i) {
    const int high = hexDigitValue(text[2 * i]);
    const int low = hexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  unsigned sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    sum += bytes[i];
  }
  if ((sum & 0xFF) != bytes[size]) {
    return false;
  }
  // memcpy must not get a null pointer even for zero bytes, and `data` may be null when size is 0.
  if (size > 0) {
    std::memcpy(data, bytes.data(), size);
  }
  return true;
}

std::uint32_t GetProfileStruct(const std::string& path, const std::string& section, const std::string& key,
                               void* data, std::uint32_t size) {
  std::vector<Line> lines;
  if (const std::uint32_t code = ReadLines(path, &lines, false); code != 0) {
    return code;
  }
  const std::size_t header = FindSection(lines, section);
  if (header == std::string::npos) {
    return ENOENT;
  }
  const std::size_t end = SectionEnd(lines, header);
  // The first matching key decides: when its value is damaged or of another size the answer is
  // EBADMSG, and later duplicates are not tried.
  for (std::size_t i = header + 1; i < end; ++i) {
    if (lines[i].isKey && EqualsIgnoreCase(lines[i].name, key)) {
      return DecodeProfileStruct(lines[i].value, data, size) ? 0 : EBADMSG;
    }
  }
  return ENOENT;
}

std::uint32_t WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                                 const std::string& value) {
  return WriteProfileStrings(path, section, {{key, value}});
}

std::uint32_t WriteProfileStrings(const std::string& path, const std::string& section,
                                  const std::vector<std::pair<std::string, std::string>>& entries) {
  if (!IsValidProfileSectionName(section)) {
    return EINVAL;
  }
  // All entries are checked before the file is read, so one bad entry means none is written.
  for (const auto& [key, value] : entries) {
    if (!IsWritableKey(key) || !IsWritableValue(value)) {
      return EINVAL;
    }
  }
  std::vector<Line> lines;
  if (const std::uint32_t code = ReadLines(path, &lines, true); code != 0) {
    return code;
  }
  for (const auto& [key, value] : entries) {
    std::string text = key;
    text += '=';
    text += value;
    Line entry = ParseLine(std::move(text));
    // Looked up again for each entry, since the one before may have added the section or shifted
    // the indexes. A key given twice thus ends with its last value.
    const std::size_t header = FindSection(lines, section);
    if (header == std::string::npos) {
      lines.push_back(ParseLine("[" + section + "]"));
      lines.push_back(std::move(entry));
      continue;
    }
    const std::size_t end = SectionEnd(lines, header);
    // For "[s]", "a=1", "", "[t]" a new key b goes to index 2, ahead of the blank line that
    // separates the sections. A comment counts as non-blank, so the key goes after it.
    std::size_t insertAt = header + 1;
    std::size_t existing = std::string::npos;
    for (std::size_t i = header + 1; i < end && existing == std::string::npos; ++i) {
      if (lines[i].isKey && EqualsIgnoreCase(lines[i].name, key)) {
        existing = i;
      } else if (!lines[i].blank) {
        insertAt = i + 1;  // after the section's last non-blank line
      }
    }
    if (existing != std::string::npos) {
      // The whole line is replaced in its place, so the key takes the caller's spelling.
      lines[existing] = std::move(entry);
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(entry));
    }
  }
  return WriteWhole(path, lines);
}

std::uint32_t WriteProfileStruct(const std::string& path, const std::string& section, const std::string& key,
                                 const void* data, std::uint32_t size) {
  if (data == nullptr && size != 0) {
    return EINVAL;
  }
  return WriteProfileString(path, section, key, EncodeProfileStruct(data, size));
}

std::uint32_t DeleteProfileSection(const std::string& path, const std::string& section) {
  std::vector<Line> lines;
  if (const std::uint32_t code = ReadLines(path, &lines, false); code != 0) {
    return code;
  }
  std::vector<Line> kept;
  bool removed = false;
  bool skipping = false;
  for (auto& line : lines) {
    if (line.isSection) {
      // Set anew at each header, so repeated sections all go, comments included. Lines before the
      // first header stay.
      skipping = EqualsIgnoreCase(line.name, section);
      removed = removed || skipping;
    }
    if (!skipping) {
      kept.push_back(std::move(line));
    }
  }
  return removed ? WriteWhole(path, kept) : ENOENT;
}

}  // namespace obgw
