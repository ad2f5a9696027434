/*
 * Stores certificates as PEM files in a folder per store, and private keys as separate files that
 * an entry refers to by container name only. A CertStore needs a successful Open, which sets the
 * folder the other methods work in. Lookups build on Certificates(), which reads the folder afresh
 * on each call without a lock, while Add and Remove hold the store's lock file. The key container
 * functions need no open store, and deleting an entry or a container leaves the other in place.
 */
#include "platform/os/cert_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "common/atomic_file.h"
#include "platform/os/system_root.h"

namespace obgw {
namespace {

constexpr const char* kStoreFolder = "certstore";
// Lies beside the store folders, which is why IsStoreName refuses a store called "keys".
constexpr const char* kKeyFolder = "certstore/keys";
constexpr const char* kEntrySuffix = ".pem";
// Both field names include the colon and the space: Add writes the value right behind them and
// ParseEntry takes what follows them.
constexpr const char* kContainerField = "Key-Container: ";
constexpr const char* kSequenceField = "Sequence: ";

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Owns one descriptor and closes it on every way out of a scope; copying is disabled because two
// owners would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The name becomes a folder name, so neither '/' nor '.' is allowed and it cannot point outside
// the store folder.
bool IsStoreName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "keys") {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Matches what CertificateId makes: 20 digest bytes as 40 upper-case hex digits. Lower case is
// refused, so one certificate cannot appear under two file names.
bool IsEntryId(const std::string& id) {
  return id.size() == 40 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

// Changes ASCII letters only, independent of the locale, and leaves the bytes of multi-byte UTF-8
// characters as they are.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// An empty file counts as success. After a read error, out may hold the part read so far, so
// callers must go by the result.
bool ReadWholeFile(const std::string& path, std::string& out) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return false;
  }
  out.clear();
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

// Replaces path with text in one step: readers see the old or the new file.
bool ReplaceFile(const std::string& path, const std::string& text, mode_t mode) {
  return ReplaceFileAtomically(path, text, mode) == 0;
}

// Holds an exclusive flock on the store's lock file while it lives.
class StoreWriteLock {
 public:
  explicit StoreWriteLock(const std::string& directory)
      : fd_(::open((directory + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // Waits for as long as another writer holds the lock. A signal only restarts the wait; any
    // other error leaves held_ false, which callers must check. Closing the descriptor gives the
    // lock up. Each instance opens the file itself, so threads of one process exclude each other
    // too.
    while (fd_.get() >= 0 && ::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        return;
      }
    }
    held_ = fd_.get() >= 0;
  }
  bool held() const { return held_; }

 private:
  FileDescriptor fd_;
  bool held_ = false;
};

// Parses one entry file: the header lines, then the PEM certificate.
std::optional<StoredCertificate> ParseEntry(const std::string& id, const std::string& text) {
  StoredCertificate entry;
  entry.id = id;
  std::size_t position = 0;
  // position is always at the start of a line, and the header ends at the first line that begins
  // with five dashes. Lines with other field names are passed over.
  while (position < text.size() && text.compare(position, 5, "-----") != 0) {
    std::size_t end = text.find('\n', position);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(position, end - position);
    if (line.rfind(kContainerField, 0) == 0) {
      entry.keyContainer = line.substr(std::strlen(kContainerField));
    } else if (line.rfind(kSequenceField, 0) == 0) {
      // Without a readable number the sequence is 0, which sorts the entry behind those that Add
      // has numbered.
      entry.sequence = std::strtoull(line.c_str() + std::strlen(kSequenceField), nullptr, 10);
    }
    position = end + 1;
  }
  // The container name later becomes part of a file path, so an unfit one is dropped; the
  // certificate itself is still listed, without a key.
  if (!entry.keyContainer.empty() && !IsKeyContainerName(entry.keyContainer)) {
    entry.keyContainer.clear();
  }
  // The BIO reads text in place, header included: the PEM reader skips everything before the BEGIN
  // line.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    return std::nullopt;
  }
  entry.certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!entry.certificate) {
    return std::nullopt;
  }
  return entry;
}

}  // namespace

bool CertStore::Open(const std::string& name, bool openExistingOnly) {
  // Forgets the former folder first, so after a failed Open the store is closed rather than still
  // on the old one.
  directory_.clear();
  if (!IsStoreName(name)) {
    return false;
  }
  const std::string relative = std::string(kStoreFolder) + "/" + name;
  std::string path;
  if (openExistingOnly) {
    path = SystemPath(relative, false);
    struct stat info {};
    // Something other than a folder under this name counts as no store.
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return false;
    }
  } else {
    path = SystemPath(relative, true);
    if (path.empty()) {
      return false;
    }
  }
  directory_ = path;
  return true;
}

std::vector<StoredCertificate> CertStore::Certificates() const {
  std::vector<StoredCertificate> result;
  if (!IsOpen()) {
    return result;
  }
  DIR* folder = ::opendir(directory_.c_str());
  if (folder == nullptr) {
    return result;
  }
  // Names are gathered and the folder closed before any entry is read. The lock file and other
  // names that are not an ID plus ".pem" drop out here.
  std::vector<std::string> ids;
  while (const dirent* item = ::readdir(folder)) {
    const std::string file = item->d_name;
    const std::size_t suffix = std::strlen(kEntrySuffix);
    if (file.size() > suffix && file.compare(file.size() - suffix, suffix, kEntrySuffix) == 0) {
      const std::string id = file.substr(0, file.size() - suffix);
      if (IsEntryId(id)) {
        ids.push_back(id);
      }
    }
  }
  ::closedir(folder);
  for (const std::string& id : ids) {
    std::string text;
    // An entry removed since the listing, or one that cannot be parsed, is left out without
    // failing the whole call.
    if (!ReadWholeFile(directory_ + "/" + id + kEntrySuffix, text)) {
      continue;
    }
    if (auto entry = ParseEntry(id, text)) {
      result.push_back(std::move(*entry));
    }
  }
  // Latest addition first; the ID breaks ties so that the order is stable.
  std::sort(result.begin(), result.end(), [](const StoredCertificate& a, const StoredCertificate& b) {
    // Sequences 3, 7 and 7 come out as the two sevens in ID order, then 3.
    return a.sequence != b.sequence ? a.sequence > b.sequence : a.id < b.id;
  });
  return result;
}

std::optional<StoredCertificate> CertStore::FindBySubject(const std::string& text) const {
  if (text.empty()) {
    return std::nullopt;
  }
  const std::string wanted = Lower(text);
  for (StoredCertificate& entry : Certificates()) {
    // The search covers the whole text with its keys, so "cn=gate" finds "CN=Gateway, O=Lab". The
    // first hit is the latest addition among the matches.
    if (Lower(SubjectText(X509_get_subject_name(entry.certificate.get()))).find(wanted) !=
        std::string::npos) {
      return std::move(entry);
    }
  }
  return std::nullopt;
}

std::optional<StoredCertificate> CertStore::FindById(const std::string& id) const {
  std::string wanted = id;
  for (char& c : wanted) {
    if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  // An empty prefix would match every entry.
  if (wanted.empty()) {
    return std::nullopt;
  }
  std::optional<StoredCertificate> found;
  for (StoredCertificate& entry : Certificates()) {
    if (entry.id.rfind(wanted, 0) == 0) {
      // A second match makes the prefix ambiguous. With IDs starting AB12 and AB34, "ab" finds
      // nothing while "ab1" finds the first.
      if (found) {
        return std::nullopt;
      }
      found = std::move(entry);
    }
  }
  return found;
}

bool CertStore::Add(X509* certificate, const std::string& keyContainer, std::string* id) {
  // An empty container name is allowed and means a certificate without a key here; whether a named
  // container exists is not checked.
  if (!IsOpen() || certificate == nullptr || (!keyContainer.empty() && !IsKeyContainerName(keyContainer))) {
    return false;
  }
  const std::string entryId = CertificateId(certificate);
  if (entryId.empty()) {
    return false;
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
    return false;
  }
  char* pem = nullptr;
  // pem points into the BIO's own memory, so bio has to live until the text has been appended
  // below.
  const long pemLength = BIO_get_mem_data(bio.get(), &pem);
  if (pemLength <= 0) {
    return false;
  }

  // Held from reading the highest sequence to replacing the file; otherwise two writers could both
  // take the same next number.
  StoreWriteLock lock(directory_);
  if (!lock.held()) {
    return false;
  }
  // An empty store gives the new entry 1; with entries 3 and 7 it gets 8. Adding a certificate
  // again rewrites the file of its ID with a new, highest number.
  std::uint64_t sequence = 0;
  for (const StoredCertificate& entry : Certificates()) {
    sequence = std::max(sequence, entry.sequence);
  }
  std::string text;
  if (!keyContainer.empty()) {
    text += std::string(kContainerField) + keyContainer + "\n";
  }
  text += std::string(kSequenceField) + std::to_string(sequence + 1) + "\n";
  text.append(pem, static_cast<std::size_t>(pemLength));
  if (!ReplaceFile(directory_ + "/" + entryId + kEntrySuffix, text, 0644)) {
    return false;
  }
  if (id != nullptr) {
    *id = entryId;
  }
  return true;
}

bool CertStore::Remove(const std::string& id) {
  // Takes the full upper-case ID only, unlike FindById, so a short prefix cannot delete anything.
  if (!IsOpen() || !IsEntryId(id)) {
    return false;
  }
  StoreWriteLock lock(directory_);
  return lock.held() && ::unlink((directory_ + "/" + id + kEntrySuffix).c_str()) == 0;
}

std::string SubjectText(const X509_NAME* name) {
  std::string text;
  if (name == nullptr) {
    return text;
  }
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* item = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(item));
    const char* key = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    char oid[80];
    if (key == nullptr) {
      OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(item), 1);
      key = oid;
    }
    unsigned char* value = nullptr;
    // OpenSSL allocates value, so it is freed for each attribute. A failed conversion gives a
    // negative length and leaves the key with nothing after its "=".
    const int length = ASN1_STRING_to_UTF8(&value, X509_NAME_ENTRY_get_data(item));
    if (!text.empty()) {
      text += ", ";
    }
    text += key;
    text += "=";
    if (length > 0) {
      text.append(reinterpret_cast<const char*>(value), static_cast<std::size_t>(length));
    }
    OPENSSL_free(value);
  }
  return text;
}

std::string CertificateId(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest is taken over the DER form, so the ID does not depend on how the PEM text was laid
  // out.
  if (certificate == nullptr || X509_digest(certificate, EVP_sha1(), digest, &length) != 1) {
    return {};
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

std::string NewKeyContainerName() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return {};
  }
  // Sets the UUID version in the high four bits, so B7 becomes 47; the next line sets the top two
  // bits of byte 8 to the variant, so 1C becomes 9C.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text += '-';
    }
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

// Without '/' and '.' the name stays a single file name inside the key folder.
bool IsKeyContainerName(const std::string& name) {
  if (name.empty() || name.size() > 64) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

// Does not check the name; the functions below do so with IsKeyContainerName before they use the
// path.
std::string KeyContainerPath(const std::string& name) {
  return SystemPath(std::string(kKeyFolder) + "/" + name + ".key", false);
}

bool CreateKeyContainer(const std::string& name, EVP_PKEY* key) {
  // Makes the store folder first, because the mkdir below creates one level only.
  if (!IsKeyContainerName(name) || key == nullptr || SystemPath(kStoreFolder, true).empty()) {
    return false;
  }
  // Private keys: the folder is the owner's alone, whatever made it before.
  const std::string folder = SystemPath(kKeyFolder, false);
  if ((::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) || ::chmod(folder.c_str(), 0700) != 0) {
    return false;
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written in clear and the file modes are what guard it.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return false;
  }
  char* pem = nullptr;
  const long pemLength = BIO_get_mem_data(bio.get(), &pem);
  if (pemLength <= 0) {
    return false;
  }
  const std::string path = KeyContainerPath(name);
  // Created whole or not at all, and never over an existing container.
  std::string text(pem, static_cast<std::size_t>(pemLength));
  const bool created = CreateFileAtomically(KeyContainerPath(name), text, 0600) == 0;
  // Wipes the key text on success and failure alike, before the string gives its memory back.
  OPENSSL_cleanse(text.data(), text.size());
  return created;
}

EvpPkeyPtr OpenKeyContainer(const std::string& name) {
  if (!IsKeyContainerName(name)) {
    return nullptr;
  }
  std::string text;
  if (!ReadWholeFile(KeyContainerPath(name), text)) {
    return nullptr;
  }
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // A container holds a clear key; never prompt for a pass phrase.
  auto noPassphrase = [](char*, int, int, void*) { return 0; };
  // An encrypted key gets an empty pass phrase and fails to load, giving null like a missing or
  // damaged file. The BIO reads text in place, so the wipe has to wait until after this.
  EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  return key;
}

// Entries that name the container are not touched; false also when there was no such file.
bool DeleteKeyContainer(const std::string& name) {
  return IsKeyContainerName(name) && ::unlink(KeyContainerPath(name).c_str()) == 0;
}

}  // namespace obgw
