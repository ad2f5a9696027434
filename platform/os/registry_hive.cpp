/*
 * Keeps each registry root as one .reg text file and serves it as a tree of HiveKey objects.
 * ParseRegText turns text into sections, BuildTree or ImportRegText applies them to a tree, and
 * FormatRegText makes text of a tree again. The calls on a hive come down to Read, which hands a
 * callback a constant tree, cached process-wide by file identity, or Update, which holds an
 * exclusive file lock while it parses, changes and replaces the file. Callbacks answer a
 * RegStatus, and in Update anything but kOk leaves the file as it was.
 */
#include "platform/os/registry_hive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/atomic_file.h"
#include "common/text.h"
#include "platform/os/system_root.h"

namespace obgw {

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// Accepted on reading only: FormatRegText writes kHeader, so an old-style hive changes its header
// at its first update.
constexpr std::string_view kOldHeader = "REGEDIT4";
// Both limits are compared with size() and so count bytes: a key name of 200 two-byte UTF-8
// letters is 400 bytes, too long.
constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;

struct RootEntry {
  RegistryRoot root;
  const char* name;
  const char* shortName;
};

// FindRoot takes either spelling, while RootName, and with it the file names and the written text,
// uses the long one. ImportRegText walks this table too, so its order is the order in which hives
// are updated.
constexpr RootEntry kRoots[] = {
    {RegistryRoot::HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", "HKCR"},
    {RegistryRoot::HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG", "HKCC"},
    {RegistryRoot::HKEY_CURRENT_USER, "HKEY_CURRENT_USER", "HKCU"},
    {RegistryRoot::HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "HKLM"},
    {RegistryRoot::HKEY_USERS, "HKEY_USERS", "HKU"},
};

// Folds ASCII letters only, whatever the locale, so names that differ in the case of a non-ASCII
// letter are different names.
char FoldChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Fold(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    c = FoldChar(c);
  }
  return folded;
}

bool EqualsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldChar(a[i]) != FoldChar(b[i])) {
      return false;
    }
  }
  return true;
}

// Keeps line breaks and NULs out of names, since the quoted form has no escape for them. The cast
// matters where char is signed: the bytes of a UTF-8 letter, 0x80 and up, would be negative there,
// count as below 0x20 and be refused.
bool HasControlChar(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      return true;
    }
  }
  return false;
}

// Calls visit for each "\"-separated component of a non-empty path; stops at the first false.
template <typename Visit>
bool ForEachComponent(std::string_view path, Visit visit) {
  // Empty components are visited too: "A\B\" gives "A", "B" and "", which is how IsValidKeyPath
  // notices a trailing separator.
  while (true) {
    const std::size_t cut = path.find('\\');
    if (!visit(path.substr(0, cut))) {
      return false;
    }
    if (cut == std::string_view::npos) {
      return true;
    }
    path.remove_prefix(cut + 1);
  }
}

std::string FullName(RegistryRoot root, std::string_view subkey) {
  std::string name = RootName(root);
  if (!subkey.empty()) {
    name += '\\';
    name += subkey;
  }
  return name;
}

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  return text;
}

// A carriage return is dropped from the end only, where a CRLF file leaves it once the text is
// split at line feeds.
std::string_view Trim(std::string_view text) {
  text = TrimLeft(text);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Reads a quoted .reg string at the start of text ("\\" and "\"" are the only escapes) and drops it from
// text.
bool ReadQuoted(std::string_view& text, std::string& out, std::string& what) {
  // On success text starts right after the closing quote: from "a\"b"=1 the name a"b is read and
  // =1 is left. On failure text has not moved, and out may hold a part.
  out.clear();
  if (text.empty() || text.front() != '"') {
    what = "expected '\"'";
    return false;
  }
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) {
        what = "unknown escape in quoted text (only \\\\ and \\\" are allowed)";
        return false;
      }
      ++i;
      out += text[i];
      continue;
    }
    out += c;
  }
  what = "missing closing '\"'";
  return false;
}

// Reads bytes of one or two hex digits between commas, blanks allowed: "1, ff," gives 01 and ff.
// An empty list is valid and gives no bytes, but an empty item before a comma, as in "01,,02", is
// refused. On failure out may hold the bytes read so far.
bool ReadHexList(std::string_view list, std::vector<std::uint8_t>& out, std::string& what) {
  out.clear();
  list = Trim(list);
  if (list.empty()) {
    return true;
  }
  bool ok = true;
  std::size_t start = 0;
  while (ok && start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string_view item =
        Trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // regedit leaves a comma before each line break, so a last empty item is fine.
    if (item.empty() && comma == std::string_view::npos && start > 0) {
      break;
    }
    if (item.empty() || item.size() > 2 || hexDigitValue(item[0]) < 0 ||
        (item.size() == 2 && hexDigitValue(item[1]) < 0)) {
      what = "bad byte \"" + std::string(item) + "\" in hex list";
      ok = false;
      break;
    }
    int byte = hexDigitValue(item[0]);
    if (item.size() == 2) {
      byte = byte * 16 + hexDigitValue(item[1]);
    }
    out.push_back(static_cast<std::uint8_t>(byte));
    if (comma == std::string_view::npos) {
      break;
    }
    start = comma + 1;
  }
  return ok;
}

// The counterpart of ReadQuoted. It does not escape line breaks, so these must be kept out
// beforehand: by IsValidValueName for names, by IsPlainText for data.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
}

void AppendHexList(std::string& out, const std::vector<std::uint8_t>& data) {
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xf];
  }
}

// A REG_SZ whose bytes are one line of text and its NUL can be written in the quoted form.
bool IsPlainText(const std::vector<std::uint8_t>& data) {
  // The reader puts exactly one NUL after quoted text, so data without a final NUL, or with
  // another one inside, would come back changed. Such data goes out as hex instead: a REG_SZ of
  // the bytes 61 62 becomes hex(1):61,62.
  if (data.empty() || data.back() != 0) {
    return false;
  }
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i] == 0 || data[i] == '\n' || data[i] == '\r') {
      return false;
    }
  }
  return true;
}

void AppendKeyText(std::string& out, const std::string& path, const HiveKey& key, bool isRoot) {
  // A key without values still gets its line, or an empty key would vanish at the next read. The
  // root can go without, since a new tree starts out as one.
  if (!isRoot || !key.Values().empty()) {
    out += "\n[";
    out += path;
    out += "]\n";
    for (const RegistryValue& value : key.Values()) {
      out += FormatRegValueLine(value);
      out += '\n';
    }
  }
  for (const HiveKey* sub : key.Subkeys()) {
    AppendKeyText(out, path + "\\" + sub->Name(), *sub, false);
  }
}

// --- files and locks --------------------------------------------------------------------------------------

std::string ErrnoText(const char* what, const std::string& path) {
  return std::string("registry: cannot ") + what + " " + path + ": " + std::strerror(errno);
}

// flock ties the lock to the open file, not to the process, and each instance opens the file
// itself, so threads of one process exclude each other as processes do. The lock file must stay in
// place: if it were deleted and made again, two holders could lock different inodes.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) {
      ::close(fd_);  // releases the flock
    }
  }

  // The read-only second try lets a process that may not write the lock file still take the lock,
  // which flock allows. Call this again only after it failed, as it overwrites fd_ without closing
  // it.
  bool Open(const std::string& path, bool create) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    if (fd_ < 0 && !create) {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    return fd_ >= 0;
  }
  bool Lock(int operation) {
    while (::flock(fd_, operation) != 0) {
      if (errno != EINTR) {
        return false;
      }
    }
    return true;
  }

 private:
  int fd_ = -1;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Close(); }
  int get() const { return fd_; }
  int Close() {
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    // Keeps the destructor from closing the number again, which may by then belong to another
    // file.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// A replaced hive is a new file (a new inode), and an edited one has a new size or time, so this tells
// whether a parsed image is still the file's content.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedSeconds = 0;
  long modifiedNanoseconds = 0;

  explicit FileIdentity(const struct stat& st)
      : device(st.st_dev),
        inode(st.st_ino),
        size(st.st_size),
        modifiedSeconds(st.st_mtim.tv_sec),
        modifiedNanoseconds(st.st_mtim.tv_nsec) {}
  bool operator==(const FileIdentity&) const = default;
};

// Parsed images of the hive files by path, so that repeated reads of an unchanged hive cost one fstat.
class ImageCache {
 public:
  // An outdated image stays in the map until Store overwrites it. The caller shares ownership of a
  // constant tree, so it can go on reading after a newer image has taken the place.
  std::shared_ptr<const HiveKey> Find(const std::string& path, const FileIdentity& identity) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = images_.find(path);
    if (it == images_.end() || !(it->second.identity == identity)) {
      return nullptr;
    }
    return it->second.tree;
  }
  void Store(const std::string& path, const FileIdentity& identity, std::shared_ptr<const HiveKey> tree) {
    std::lock_guard<std::mutex> lock(mutex_);
    images_.insert_or_assign(path, Image{identity, std::move(tree)});
  }

 private:
  struct Image {
    FileIdentity identity;
    std::shared_ptr<const HiveKey> tree;
  };
  std::mutex mutex_;
  std::map<std::string, Image> images_;
};

ImageCache& Images() {
  static ImageCache cache;
  return cache;
}

bool ReadAll(int fd, std::string& text) {
  text.clear();
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      return true;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Builds the tree of a hive file's text; every section must belong to root and the file holds no removals.
RegStatus BuildTree(std::string_view text, const std::string& path, RegistryRoot root, HiveKey& tree,
                    std::string& error) {
  std::vector<RegSection> sections;
  if (!ParseRegText(text, path, sections, error)) {
    error = "registry: " + error + " (the hive is left untouched)";
    return RegStatus::kCorrupt;
  }
  for (const RegSection& section : sections) {
    if (section.root != root || section.removeKey) {
      error = "registry: " + path + ":" + std::to_string(section.line) +
              (section.removeKey ? ": key removal in a hive file" : ": key of another root in this hive") +
              " (the hive is left untouched)";
      return RegStatus::kCorrupt;
    }
    // Create cannot answer null here, because ParseRegText refuses invalid paths. Two sections for
    // the same key add up, and for a repeated value name the later data wins.
    HiveKey* key = tree.Create(section.subkey);
    for (const RegSection::Entry& entry : section.entries) {
      if (entry.remove) {
        error = "registry: " + path + ":" + std::to_string(entry.line) +
                ": value removal in a hive file (the hive is left untouched)";
        return RegStatus::kCorrupt;
      }
      key->SetValue(entry.value);
    }
  }
  return RegStatus::kOk;
}

RegStatus ParseFile(int fd, const std::string& path, RegistryRoot root, HiveKey& tree, std::string& error) {
  std::string text;
  if (!ReadAll(fd, text)) {
    error = ErrnoText("read", path);
    return RegStatus::kIoError;
  }
  return BuildTree(text, path, root, tree, error);
}

// EEXIST counts as success, since another process may have made the folder first; an existing
// folder keeps its mode.
bool MakeDirectory(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

// Creates the hive folder (private: hives hold the scrambled account values) below a root made as needed.
bool MakeHiveDirectory(const std::string& directory) {
  // Starting at 1 skips the leading slash. For "/srv/gw/registry" the loop makes "/srv" and
  // "/srv/gw", and the last line makes the hive folder itself.
  for (std::size_t i = 1; i < directory.size(); ++i) {
    if (directory[i] == '/' && !MakeDirectory(directory.substr(0, i), 0755)) {
      return false;
    }
  }
  return MakeDirectory(directory, 0700);
}

}  // namespace

// --- names and types
// ----------------------------------------------------------------------------------------

const char* RegistryTypeName(std::uint32_t type) {
  switch (type) {
    case REG_NONE:
      return "REG_NONE";
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN:
      return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK:
      return "REG_LINK";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_QWORD:
      return "REG_QWORD";
    default:
      return "REG_UNKNOWN";
  }
}

const char* RootName(RegistryRoot root) {
  for (const RootEntry& entry : kRoots) {
    if (entry.root == root) {
      return entry.name;
    }
  }
  return "HKEY_LOCAL_MACHINE";
}

bool FindRoot(std::string_view name, RegistryRoot& root) {
  for (const RootEntry& entry : kRoots) {
    if (EqualsFolded(name, entry.name) || EqualsFolded(name, entry.shortName)) {
      root = entry.root;
      return true;
    }
  }
  return false;
}

// Splits at the first backslash: "hklm\Software\Acme" gives HKEY_LOCAL_MACHINE and
// "Software\Acme". The subkey is not checked here, so ParseRegText runs IsValidKeyPath on it
// afterwards.
bool SplitKeyPath(std::string_view path, RegistryRoot& root, std::string& subkey) {
  const std::size_t cut = path.find('\\');
  if (!FindRoot(path.substr(0, cut), root)) {
    return false;
  }
  subkey = cut == std::string_view::npos ? std::string() : std::string(path.substr(cut + 1));
  return true;
}

// The empty path is valid and means the root itself. Otherwise a leading, trailing or doubled
// backslash is refused, as it yields an empty component.
bool IsValidKeyPath(std::string_view path) {
  if (path.empty()) {
    return true;
  }
  return ForEachComponent(path, [](std::string_view name) {
    return !name.empty() && name.size() <= kMaxKeyName && !HasControlChar(name);
  });
}

// The empty name is valid: it is the key's default value, written as @.
bool IsValidValueName(std::string_view name) { return name.size() <= kMaxValueName && !HasControlChar(name); }

// --- HiveKey
// ------------------------------------------------------------------------------------------------

const HiveKey* HiveKey::Find(std::string_view path) const {
  return const_cast<HiveKey*>(this)->Find(path);  // NOLINT: the mutable lookup changes nothing
}

// Case is ignored through the folded map keys, and an empty path answers this key. The pointer
// leads into the tree and holds only until that key is removed or the tree is destroyed.
HiveKey* HiveKey::Find(std::string_view path) {
  HiveKey* key = this;
  if (path.empty()) {
    return key;
  }
  const bool found = ForEachComponent(path, [&key](std::string_view name) {
    auto it = key->subkeys_.find(Fold(name));
    if (it == key->subkeys_.end()) {
      return false;
    }
    key = it->second.get();
    return true;
  });
  return found ? key : nullptr;
}

HiveKey* HiveKey::Create(std::string_view path) {
  // The whole path is checked before the first slot is touched, so a bad last component leaves no
  // half-made chain of keys.
  if (!IsValidKeyPath(path)) {
    return nullptr;
  }
  HiveKey* key = this;
  if (path.empty()) {
    return key;
  }
  ForEachComponent(path, [&key](std::string_view name) {
    // The index operator adds an empty slot for a missing name, which must be filled at once
    // because Find follows slots without a null test. An existing key keeps the spelling it was
    // created with.
    auto& slot = key->subkeys_[Fold(name)];
    if (!slot) {
      slot = std::make_unique<HiveKey>(std::string(name));
    }
    key = slot.get();
    return true;
  });
  return key;
}

// Takes a single name, not a path. Everything below the key goes with it.
bool HiveKey::RemoveSubkey(std::string_view name) { return subkeys_.erase(Fold(name)) > 0; }

std::vector<const HiveKey*> HiveKey::Subkeys() const {
  std::vector<const HiveKey*> list;
  list.reserve(subkeys_.size());
  for (const auto& [folded, key] : subkeys_) {
    list.push_back(key.get());
  }
  return list;
}

// The pointer leads into values_, so it holds only until the next SetValue or RemoveValue on this
// key.
const RegistryValue* HiveKey::FindValue(std::string_view name) const {
  for (const RegistryValue& value : values_) {
    if (EqualsFolded(value.name, name)) {
      return &value;
    }
  }
  return nullptr;
}

// An existing value keeps its place and the spelling of its name; setting "PORT" over "Port"
// replaces type and data only.
void HiveKey::SetValue(const RegistryValue& value) {
  for (RegistryValue& existing : values_) {
    if (EqualsFolded(existing.name, value.name)) {
      existing.type = value.type;
      existing.data = value.data;
      return;
    }
  }
  values_.push_back(value);
}

bool HiveKey::RemoveValue(std::string_view name) {
  for (auto it = values_.begin(); it != values_.end(); ++it) {
    if (EqualsFolded(it->name, name)) {
      values_.erase(it);
      return true;
    }
  }
  return false;
}

// --- .reg text
// ----------------------------------------------------------------------------------------------

bool ParseRegText(std::string_view text, const std::string& source, std::vector<RegSection>& sections,
                  std::string& error) {
  sections.clear();
  int lineNumber = 0;
  // Refusals go through here, so that error names the source and the current line, as in
  // "x.reg:12: invalid value name". Sections parsed up to then stay in the list, so a caller must
  // not use it after false.
  auto fail = [&](const std::string& what) {
    error = source + ":" + std::to_string(lineNumber) + ": " + what;
    return false;
  };
  if (text.size() >= 2 &&
      ((text[0] == '\xff' && text[1] == '\xfe') || (text[0] == '\xfe' && text[1] == '\xff'))) {
    lineNumber = 1;
    return fail("UTF-16 text is not supported; save the file as UTF-8");
  }
  // With the byte order mark left on, the first line would not match the header.
  if (text.substr(0, 3) == "\xef\xbb\xbf") {
    text.remove_prefix(3);
  }
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }

  bool headerSeen = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Stays at the line where a value starts even when a hex list moves i over further lines, so
    // an error in a later line of the list is reported at its first.
    lineNumber = static_cast<int>(i) + 1;
    const std::string_view line = Trim(lines[i]);
    if (line.empty() || line.front() == ';') {
      continue;
    }
    // Only blank lines and comments may come before the header, which is compared exactly, case
    // included.
    if (!headerSeen) {
      if (line != kHeader && line != kOldHeader) {
        return fail("expected the header \"" + std::string(kHeader) + "\"");
      }
      headerSeen = true;
      continue;
    }
    if (line.front() == '[') {
      // Looks at the last character and not for the first ']', so a key name may hold a bracket. A
      // lone "[" fails here as well, which keeps line.size() - 2 from wrapping round.
      if (line.back() != ']') {
        return fail("key line does not end with ']'");
      }
      std::string_view path = line.substr(1, line.size() - 2);
      RegSection section;
      section.line = lineNumber;
      if (!path.empty() && path.front() == '-') {
        section.removeKey = true;
        path.remove_prefix(1);
      }
      if (!SplitKeyPath(path, section.root, section.subkey)) {
        return fail("unknown root key in \"" + std::string(path) + "\"");
      }
      if (!IsValidKeyPath(section.subkey)) {
        return fail("invalid key name in \"" + std::string(path) + "\"");
      }
      sections.push_back(std::move(section));
      continue;
    }
    if (line.front() != '"' && line.front() != '@') {
      return fail("expected a [key] line or a value line");
    }
    if (sections.empty()) {
      return fail("value line before the first [key] line");
    }
    RegSection& section = sections.back();
    if (section.removeKey) {
      return fail("value line under a removed key");
    }
    RegSection::Entry entry;
    entry.line = lineNumber;
    std::string_view rest = line;
    std::string what;
    // The name stays empty, just as a quoted empty name would leave it.
    if (rest.front() == '@') {
      rest.remove_prefix(1);
    } else if (!ReadQuoted(rest, entry.value.name, what)) {
      return fail(what);
    }
    if (!IsValidValueName(entry.value.name)) {
      return fail("invalid value name");
    }
    rest = TrimLeft(rest);
    if (rest.empty() || rest.front() != '=') {
      return fail("expected '=' after the value name");
    }
    rest = TrimLeft(rest.substr(1));
    RegistryValue& value = entry.value;
    if (rest == "-") {
      entry.remove = true;
    } else if (!rest.empty() && rest.front() == '"') {
      std::string textValue;
      if (!ReadQuoted(rest, textValue, what)) {
        return fail(what);
      }
      if (!Trim(rest).empty()) {
        return fail("unexpected text after the closing '\"'");
      }
      // The data is the text's bytes and one NUL: "ab" is stored as 61 62 00.
      value.type = REG_SZ;
      value.data.assign(textValue.begin(), textValue.end());
      value.data.push_back(0);
    } else if (rest.size() >= 6 && EqualsFolded(rest.substr(0, 6), "dword:")) {
      const std::string_view digits = rest.substr(6);
      // Eight hex digits are 32 bits, so the number built below cannot overflow.
      if (digits.empty() || digits.size() > 8) {
        return fail("dword: needs 1 to 8 hex digits");
      }
      std::uint32_t number = 0;
      for (const char c : digits) {
        if (hexDigitValue(c) < 0) {
          return fail("dword: needs 1 to 8 hex digits");
        }
        number = number * 16 + static_cast<std::uint32_t>(hexDigitValue(c));
      }
      value.type = REG_DWORD;
      // Least significant byte first, whatever the machine's own order: dword:1f4 is 500 and gives
      // f4 01 00 00.
      value.data = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                    static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
    } else if (rest.size() >= 3 && EqualsFolded(rest.substr(0, 3), "hex")) {
      rest.remove_prefix(3);
      value.type = REG_BINARY;
      if (!rest.empty() && rest.front() == '(') {
        const std::size_t close = rest.find(')');
        // The type is itself in hex, so hex(b) means type 11. A missing ')' and an empty "()" both
        // leave digits empty and are refused.
        const std::string_view digits = rest.substr(1, close == std::string_view::npos ? 0 : close - 1);
        if (close == std::string_view::npos || digits.empty() || digits.size() > 8) {
          return fail("bad type in hex(...)");
        }
        std::uint32_t type = 0;
        for (const char c : digits) {
          if (hexDigitValue(c) < 0) {
            return fail("bad type in hex(...)");
          }
          type = type * 16 + static_cast<std::uint32_t>(hexDigitValue(c));
        }
        value.type = type;
        rest.remove_prefix(close + 1);
      }
      if (rest.empty() || rest.front() != ':') {
        return fail("expected ':' after hex");
      }
      std::string list(rest.substr(1));
      // Long byte lists go on over lines that end in "\".
      while (!list.empty() && list.back() == '\\') {
        // Each turn drops the backslash and adds the next line trimmed, so that a backslash ending
        // that line is again the last character: "01,\" and then "  02" gives "01,02". Comment
        // lines are not skipped here; one inside a list fails as a bad byte.
        list.pop_back();
        if (i + 1 >= lines.size()) {
          return fail("hex list continues past the end of the text");
        }
        ++i;
        list += Trim(lines[i]);
      }
      if (!ReadHexList(list, value.data, what)) {
        return fail(what);
      }
    } else {
      return fail("unknown value data \"" + std::string(rest.substr(0, 20)) + "\"");
    }
    section.entries.push_back(std::move(entry));
  }
  if (!headerSeen) {
    lineNumber = static_cast<int>(lines.size()) + (lines.empty() ? 1 : 0);
    return fail("expected the header \"" + std::string(kHeader) + "\"");
  }
  return true;
}

// Uses the quoted or dword form only when ParseRegText would turn it back into the same type and
// bytes; the rest goes out as hex with its type. A REG_DWORD of the two bytes 01 00 thus becomes
// hex(4):01,00.
std::string FormatRegData(const RegistryValue& value) {
  std::string out;
  if (value.type == REG_SZ && IsPlainText(value.data)) {
    AppendQuoted(out,
                 std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size() - 1));
    return out;
  }
  if (value.type == REG_DWORD && value.data.size() == 4) {
    // The top byte is widened to unsigned first, as a byte of 80 hex or more would otherwise be
    // shifted into the sign bit of an int.
    const std::uint32_t number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                                 (static_cast<std::uint32_t>(value.data[3]) << 24);
    char text[16];
    static_cast<void>(std::snprintf(text, sizeof text, "dword:%08x", number));
    return text;
  }
  if (value.type == REG_BINARY) {
    out = "hex:";
  } else {
    char prefix[24];
    static_cast<void>(std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type));
    out = prefix;
  }
  AppendHexList(out, value.data);
  return out;
}

std::string FormatRegValueLine(const RegistryValue& value) {
  std::string out;
  if (value.name.empty()) {
    out = "@";
  } else {
    AppendQuoted(out, value.name);
  }
  out += '=';
  out += FormatRegData(value);
  return out;
}

// The subkey is only put in front of the written paths and not looked up in key, so the caller
// passes the path that key really has. An empty one marks key as the root.
std::string FormatRegText(RegistryRoot root, std::string_view subkey, const HiveKey& key) {
  std::string out(kHeader);
  out += '\n';
  AppendKeyText(out, FullName(root, subkey), key, subkey.empty());
  return out;
}

// --- RegistryHive
// -------------------------------------------------------------------------------------------

RegistryHive::RegistryHive(RegistryRoot root, std::string directory)
    : root_(root), directory_(directory.empty() ? SystemPath("registry") : std::move(directory)) {
  // The lock has a file of its own because Update replaces the hive file: a lock on the old inode
  // would not stop a process that opens the new one.
  filePath_ = directory_ + "/" + RootName(root) + ".reg";
  lockPath_ = directory_ + "/" + RootName(root) + ".lock";
}

RegStatus RegistryHive::Read(const std::function<RegStatus(const HiveKey&)>& reader,
                             std::string& error) const {
  // Writers replace the file by rename, so a reader that cannot have the lock file (no hive folder yet, or
  // no right to create it) still sees one whole version. For the same reason an image already parsed from
  // the file that the path names now is that whole version: a stat is all an unchanged hive costs (the
  // gateway reads its settings on every connection).
  {
    struct stat now {};
    if (::stat(filePath_.c_str(), &now) == 0) {
      if (std::shared_ptr<const HiveKey> cached = Images().Find(filePath_, FileIdentity(now))) {
        return reader(*cached);
      }
    }
  }
  FileLock lock;
  if (lock.Open(lockPath_, false) || lock.Open(lockPath_, true)) {
    if (!lock.Lock(LOCK_SH)) {
      error = ErrnoText("lock", lockPath_);
      return RegStatus::kIoError;
    }
  }
  FileDescriptor file(::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0 && errno != ENOENT) {
    error = ErrnoText("open", filePath_);
    return errno == EACCES ? RegStatus::kAccessDenied : RegStatus::kIoError;
  }
  if (file.get() < 0) {
    // A hive without a file reads as an empty root, so a lookup answers kNotFound and not an I/O
    // error.
    return reader(HiveKey());
  }
  struct stat st {};
  // Taken from the open descriptor and not from the path, so that the identity and the text parsed
  // below belong to the same file even if the path is replaced meanwhile.
  if (::fstat(file.get(), &st) != 0) {
    error = ErrnoText("read", filePath_);
    return RegStatus::kIoError;
  }
  const FileIdentity identity(st);
  // Looked up a second time because another thread may have stored the image while this one waited
  // for the lock.
  std::shared_ptr<const HiveKey> tree = Images().Find(filePath_, identity);
  if (!tree) {
    auto fresh = std::make_shared<HiveKey>();
    const RegStatus status = ParseFile(file.get(), filePath_, root_, *fresh, error);
    if (status != RegStatus::kOk) {
      return status;
    }
    Images().Store(filePath_, identity, fresh);
    tree = std::move(fresh);
  }
  // Here the shared lock, if one was taken, is still held, unlike on the cached path above. A
  // reader that called Update on the same hive would wait for its own lock for ever.
  return reader(*tree);
}

// The callback change gets a private tree and runs under the exclusive lock. It must not call
// Update on the same hive, which would open the lock file anew and block for ever. Answering kOk
// rewrites the file even when nothing was altered.
RegStatus RegistryHive::Update(const std::function<RegStatus(HiveKey&)>& change, std::string& error) {
  if (!MakeHiveDirectory(directory_)) {
    error = ErrnoText("create", directory_);
    return RegStatus::kIoError;
  }
  FileLock lock;
  if (!lock.Open(lockPath_, true)) {
    error = ErrnoText("open", lockPath_);
    return errno == EACCES ? RegStatus::kAccessDenied : RegStatus::kIoError;
  }
  if (!lock.Lock(LOCK_EX)) {
    error = ErrnoText("lock", lockPath_);
    return RegStatus::kIoError;
  }

  // Re-read under the lock: this is what keeps another process's last write.
  FileDescriptor file(::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0 && errno != ENOENT) {
    error = ErrnoText("open", filePath_);
    return errno == EACCES ? RegStatus::kAccessDenied : RegStatus::kIoError;
  }
  // The replacement is a new file, so it is given the mode bits of the old one; a first hive is
  // private to its owner.
  mode_t mode = 0600;
  struct stat st {};
  if (file.get() >= 0 && ::fstat(file.get(), &st) == 0) {
    mode = st.st_mode & 07777;
  }
  // Parsed afresh and not taken from the cache, whose images are shared with readers and must not
  // change under them.
  auto tree = std::make_shared<HiveKey>();
  RegStatus status = file.get() >= 0 ? ParseFile(file.get(), filePath_, root_, *tree, error) : RegStatus::kOk;
  if (status != RegStatus::kOk) {
    return status;
  }
  file.Close();
  status = change(*tree);
  // The changed tree is dropped before anything is written, so file and cache stay as they were.
  if (status != RegStatus::kOk) {
    return status;
  }

  const std::string text = FormatRegText(root_, "", *tree);
  struct stat written {};
  if (const int code = ReplaceFileAtomically(filePath_, text, mode, &written); code != 0) {
    // ErrnoText reads errno, whereas the replacement answers its code as a result.
    errno = code;
    error = ErrnoText("replace", filePath_);
    return RegStatus::kIoError;
  }
  // From here on the tree is shared and constant. Stored under the identity of the file just
  // written, it spares the next Read a parse.
  Images().Store(filePath_, FileIdentity(written), std::move(tree));
  return RegStatus::kOk;
}

// The root, an empty subkey, is found even when there is no hive file. A hive that cannot be read
// or parsed answers its own status, which says nothing about the key.
RegStatus RegistryHive::KeyExists(std::string_view subkey, std::string& error) const {
  if (!IsValidKeyPath(subkey)) {
    error = "registry: invalid key path \"" + FullName(root_, subkey) + "\"";
    return RegStatus::kInvalid;
  }
  return Read(
      [&](const HiveKey& root) {
        if (root.Find(subkey) == nullptr) {
          error = "registry: key not found: " + FullName(root_, subkey);
          return RegStatus::kNotFound;
        }
        return RegStatus::kOk;
      },
      error);
}

// The check and the update take the lock separately, so another process may add the key in
// between; Create then finds it, and the outcome is the same.
RegStatus RegistryHive::CreateKey(std::string_view subkey, std::string& error) {
  if (!IsValidKeyPath(subkey)) {
    error = "registry: invalid key path \"" + FullName(root_, subkey) + "\"";
    return RegStatus::kInvalid;
  }
  // Writing an existing key again would only cost a rewrite.
  if (KeyExists(subkey, error) == RegStatus::kOk) {
    return RegStatus::kOk;
  }
  return Update(
      [&](HiveKey& root) { return root.Create(subkey) != nullptr ? RegStatus::kOk : RegStatus::kInvalid; },
      error);
}

RegStatus RegistryHive::QueryValue(std::string_view subkey, std::string_view name, RegistryValue& out,
                                   std::string& error) const {
  if (!IsValidKeyPath(subkey)) {
    error = "registry: invalid key path \"" + FullName(root_, subkey) + "\"";
    return RegStatus::kInvalid;
  }
  return Read(
      [&](const HiveKey& root) {
        const HiveKey* key = root.Find(subkey);
        if (key == nullptr) {
          error = "registry: key not found: " + FullName(root_, subkey);
          return RegStatus::kNotFound;
        }
        const RegistryValue* value = key->FindValue(name);
        if (value == nullptr) {
          error = "registry: value \"" + std::string(name) + "\" not found under " + FullName(root_, subkey);
          return RegStatus::kNotFound;
        }
        // Copied, because the tree may be gone once Read returns. On failure out keeps its old
        // content.
        out = *value;
        return RegStatus::kOk;
      },
      error);
}

RegStatus RegistryHive::SetValue(std::string_view subkey, const RegistryValue& value, bool createKey,
                                 std::string& error) {
  if (!IsValidKeyPath(subkey)) {
    error = "registry: invalid key path \"" + FullName(root_, subkey) + "\"";
    return RegStatus::kInvalid;
  }
  if (!IsValidValueName(value.name)) {
    error = "registry: invalid value name (control characters are not allowed)";
    return RegStatus::kInvalid;
  }
  return Update(
      [&](HiveKey& root) {
        // With createKey, missing parents are made too. The path was checked above, so the null
        // test below concerns Find only.
        HiveKey* key = createKey ? root.Create(subkey) : root.Find(subkey);
        if (key == nullptr) {
          error = "registry: key not found: " + FullName(root_, subkey);
          return RegStatus::kNotFound;
        }
        key->SetValue(value);
        return RegStatus::kOk;
      },
      error);
}

RegStatus RegistryHive::DeleteValue(std::string_view subkey, std::string_view name, std::string& error) {
  if (!IsValidKeyPath(subkey)) {
    error = "registry: invalid key path \"" + FullName(root_, subkey) + "\"";
    return RegStatus::kInvalid;
  }
  return Update(
      [&](HiveKey& root) {
        HiveKey* key = root.Find(subkey);
        if (key == nullptr) {
          error = "registry: key not found: " + FullName(root_, subkey);
          return RegStatus::kNotFound;
        }
        // A missing value is an error here, which also spares the file a rewrite.
        if (!key->RemoveValue(name)) {
          error = "registry: value \"" + std::string(name) + "\" not found under " + FullName(root_, subkey);
          return RegStatus::kNotFound;
        }
        return RegStatus::kOk;
      },
      error);
}

RegStatus RegistryHive::DeleteKey(std::string_view subkey, std::string& error) {
  if (subkey.empty() || !IsValidKeyPath(subkey)) {
    error = subkey.empty() ? std::string("registry: a root key cannot be deleted")
                           : "registry: invalid key path \"" + FullName(root_, subkey) + "\"";
    return RegStatus::kInvalid;
  }
  // A key is removed through its parent, so the path is cut at the last backslash: "A\B\C" gives
  // parent "A\B" and name "C". For "A" the parent path is empty, which Find takes as the root.
  const std::size_t cut = subkey.rfind('\\');
  const std::string_view parentPath =
      cut == std::string_view::npos ? std::string_view() : subkey.substr(0, cut);
  const std::string_view name = cut == std::string_view::npos ? subkey : subkey.substr(cut + 1);
  return Update(
      [&](HiveKey& root) {
        HiveKey* parent = root.Find(parentPath);
        if (parent == nullptr || !parent->RemoveSubkey(name)) {
          error = "registry: key not found: " + FullName(root_, subkey);
          return RegStatus::kNotFound;
        }
        return RegStatus::kOk;
      },
      error);
}

RegStatus RegistryHive::ListKey(std::string_view subkey, std::vector<std::string>& subkeys,
                                std::vector<RegistryValue>& values, std::string& error) const {
  // Cleared before the first check, so a failed call leaves both lists empty and not with an
  // earlier key's content.
  subkeys.clear();
  values.clear();
  if (!IsValidKeyPath(subkey)) {
    error = "registry: invalid key path \"" + FullName(root_, subkey) + "\"";
    return RegStatus::kInvalid;
  }
  return Read(
      [&](const HiveKey& root) {
        const HiveKey* key = root.Find(subkey);
        if (key == nullptr) {
          error = "registry: key not found: " + FullName(root_, subkey);
          return RegStatus::kNotFound;
        }
        for (const HiveKey* sub : key->Subkeys()) {
          subkeys.push_back(sub->Name());
        }
        values = key->Values();
        return RegStatus::kOk;
      },
      error);
}

RegStatus RegistryHive::Export(std::string_view subkey, std::string& text, std::string& error) const {
  if (!IsValidKeyPath(subkey)) {
    error = "registry: invalid key path \"" + FullName(root_, subkey) + "\"";
    return RegStatus::kInvalid;
  }
  return Read(
      [&](const HiveKey& root) {
        // Walks one component at a time to collect the stored spelling: asked for "software\acme",
        // it writes "Software\Acme" if the keys were created so. Find would answer the same key
        // for an empty name, but IsValidKeyPath has ruled that out.
        const HiveKey* key = &root;
        std::string storedPath;  // the path in the case the keys were created with
        const bool found = subkey.empty() || ForEachComponent(subkey, [&](std::string_view name) {
                             key = key->Find(name);
                             if (key == nullptr) {
                               return false;
                             }
                             storedPath += storedPath.empty() ? "" : "\\";
                             storedPath += key->Name();
                             return true;
                           });
        if (!found) {
          error = "registry: key not found: " + FullName(root_, subkey);
          return RegStatus::kNotFound;
        }
        text = FormatRegText(root_, storedPath, *key);
        return RegStatus::kOk;
      },
      error);
}

// The whole text is parsed before a hive is opened, so a syntax error changes nothing. After that
// each root is one Update: its sections go in together or not at all, but a failure at a later
// root leaves the earlier ones written.
RegStatus ImportRegText(std::string_view text, const std::string& source, std::string& error,
                        const std::string& directory) {
  std::vector<RegSection> sections;
  if (!ParseRegText(text, source, sections, error)) {
    error = "registry: " + error + " (nothing was imported)";
    return RegStatus::kInvalid;
  }
  for (const RootEntry& entry : kRoots) {
    // A root without sections is passed over, or Update would create or rewrite its file for
    // nothing.
    bool used = false;
    for (const RegSection& section : sections) {
      used = used || section.root == entry.root;
    }
    if (!used) {
      continue;
    }
    RegistryHive hive(entry.root, directory);
    const RegStatus status = hive.Update(
        [&](HiveKey& root) {
          // Sections apply in text order, so [-HKLM\A] followed by [HKLM\A] empties the key and
          // fills it anew.
          for (const RegSection& section : sections) {
            if (section.root != entry.root) {
              continue;
            }
            if (section.removeKey) {
              const std::size_t cut = section.subkey.rfind('\\');
              // Unlike in DeleteKey, a key that is not there is no error, and a removal that names
              // only a root is passed over.
              HiveKey* parent = root.Find(cut == std::string::npos ? "" : section.subkey.substr(0, cut));
              if (parent != nullptr && !section.subkey.empty()) {
                parent->RemoveSubkey(cut == std::string::npos ? section.subkey
                                                              : section.subkey.substr(cut + 1));
              }
              continue;
            }
            HiveKey* key = root.Create(section.subkey);
            for (const RegSection::Entry& item : section.entries) {
              if (item.remove) {
                key->RemoveValue(item.value.name);
              } else {
                key->SetValue(item.value);
              }
            }
          }
          return RegStatus::kOk;
        },
        error);
    if (status != RegStatus::kOk) {
      return status;
    }
  }
  return RegStatus::kOk;
}

}  // namespace obgw
