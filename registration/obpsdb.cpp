#include "registration/obpsdb.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/atomic_file.h"
#include "common/file_stamp.h"
#include "platform/os/lock_file.h"
#include "platform/os/system_root.h"
#include "registration/machine_identity.h"
#include "registration/profile_file.h"

namespace obgw {

namespace {

// RC4 lives in OpenSSL 3's legacy provider. It is loaded into a library
// context of our own, so the rest of the process keeps the default
// algorithms only. Created on first use, kept for the process.
class LegacyCipher {
 public:
  // Each step runs only if the one before it worked. The null checks matter, since a null library
  // context means the default one to OpenSSL and the legacy provider would then be loaded for the
  // whole process. After a failure rc4_ stays null, which Rc4 below turns into
  // kObpsdbCipherUnavailable.
  LegacyCipher() {
    context_ = OSSL_LIB_CTX_new();
    if (context_ != nullptr) {
      legacy_ = OSSL_PROVIDER_load(context_, "legacy");
    }
    if (legacy_ != nullptr) {
      rc4_ = EVP_CIPHER_fetch(context_, "RC4", nullptr);
    }
  }
  // Released in reverse order of creation, because the cipher comes from the provider and the
  // provider lives in the context. EVP_CIPHER_free and OSSL_LIB_CTX_free accept null, so a
  // half-built object can be destroyed too.
  ~LegacyCipher() {
    EVP_CIPHER_free(rc4_);
    if (legacy_ != nullptr) {
      OSSL_PROVIDER_unload(legacy_);
    }
    OSSL_LIB_CTX_free(context_);
  }
  LegacyCipher(const LegacyCipher&) = delete;
  LegacyCipher& operator=(const LegacyCipher&) = delete;

  const EVP_CIPHER* Rc4() const { return rc4_; }

  static const LegacyCipher& Instance() {
    // The language makes this initialization run once even when threads race to it. A failed load
    // is kept like a good one: it is not tried again in this process.
    static const LegacyCipher instance;
    return instance;
  }

 private:
  OSSL_LIB_CTX* context_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  EVP_CIPHER* rc4_ = nullptr;
};

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal walks b by the length of a and would run past
  // a shorter b. Only A to Z are folded, so "Bob" equals "bob", while bytes outside ASCII must
  // match exactly, whatever the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The names of a double-NUL list, as the walk of the gateway sees them.
std::vector<std::string> SplitNameList(const char* list) {
  std::vector<std::string> names;
  // Each step skips a name and its NUL. For "A", NUL, "BC", NUL, NUL the pointer goes from 0 to 2
  // to 5, where the second NUL ends the walk. An empty list starts with NUL and gives no names; a
  // list without the double NUL would be read past its end.
  for (const char* p = list; *p != '\0'; p += std::strlen(p) + 1) {
    names.emplace_back(p);
  }
  return names;
}

// Makes the default data directory with its parents; the result does not
// matter (a later write reports what went wrong).
void CreateDefaultDataDirectory() { (void)SystemPath(kObpsdbDefaultDataDir, true); }

// Fills a record with random bytes, stores the payload and encrypts it.
std::uint32_t SealRecord(const std::string& password, const std::uint8_t* payload, std::uint32_t length,
                         std::uint8_t* record) {
  // The random fill has to come first: the encoding sets only the length byte and every fourth
  // byte from 6 on, and the rest of the record keeps its random content. Filling later would wipe
  // out the payload.
  if (const std::uint32_t code = ObpsdbRandomFill(record, kObpsdbRecordSize); code != 0) {
    return code;
  }
  if (const std::uint32_t code = ProfileStructEncode(payload, length, record, kObpsdbRecordSize); code != 0) {
    return code;
  }
  // Encrypts in place. If this fails the record still holds the payload in the clear, so a caller
  // must drop the record on any nonzero code instead of writing it.
  return ObpsdbCrypt(password, record, kObpsdbRecordSize);
}

// Decrypts a record and takes its 16-byte payload. Any other length (a
// record of another machine, or of another program's mistake) is a failure:
// `out` is written only with a whole value.
std::uint32_t OpenRecord(const std::string& password, std::uint8_t* record, std::uint8_t* out) {
  // The record is decrypted where it lies, so it can be opened only once: a second call would
  // apply the key stream again and undo the first.
  if (const std::uint32_t code = ObpsdbCrypt(password, record, kObpsdbRecordSize); code != 0) {
    return code;
  }
  std::array<std::uint8_t, kObpsdbSecretSize> value{};
  std::uint32_t length = 0;
  // Decryption under another key still succeeds and simply gives other bytes; the length byte is
  // what shows it. A length of 200 exceeds the 16 bytes of room and fails here with
  // kObpsdbNotEnoughSpace, while a length of 7 fits and is turned down by the test below.
  if (const std::uint32_t code =
          ProfileStructDecode(record, kObpsdbRecordSize, value.data(), kObpsdbSecretSize, &length);
      code != 0) {
    return code;
  }
  if (length != kObpsdbSecretSize) {
    return kObpsdbBadPayload;
  }
  std::memcpy(out, value.data(), kObpsdbSecretSize);
  return 0;
}

// The whole file, or the errno of the read.
std::uint32_t ReadRaw(const std::string& path, std::string* out) {
  out->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return static_cast<std::uint32_t>(errno);
  }
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    // A signal that interrupts the read before it delivers anything is no failure; the same read
    // is tried again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // The errno is saved before close, which may set its own. When a read fails midway, the
      // bytes read so far stay in the output, so callers have to look at the code before using the
      // text.
      const std::uint32_t code = n < 0 ? static_cast<std::uint32_t>(errno) : 0;
      ::close(fd);
      return code;
    }
    out->append(chunk, static_cast<std::size_t>(n));
  }
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link whose target is gone still counts as
  // existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Gives the file `from` the name `to` as well, replacing what `to` named: a
// link and a rename, which need no room for the file's bytes. The link's
// temporary name is one that a later writer clears away should this one be
// killed between the two steps.
int LinkInPlace(const std::string& from, const std::string& to) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<std::uint8_t, 6> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      return EIO;
    }
    std::string temporary = to + ".tmp.";
    for (const std::uint8_t byte : random) {
      temporary += "0123456789abcdef"[byte >> 4];
      temporary += "0123456789abcdef"[byte & 0x0F];
    }
    if (::link(from.c_str(), temporary.c_str()) != 0) {
      if (errno == EEXIST) {
        continue;
      }
      return errno;
    }
    const int code = RenameIntoPlace(temporary, to);
    if (code != 0) {
      (void)::unlink(temporary.c_str());
    }
    return code;
  }
  return EEXIST;
}

// Puts the database back as it was before a change that failed: the
// previous contents, or no file when there was none. When there is no room
// for a copy of them, the last good copy (which holds the same bytes) gets
// the name. True when the file is as it was.
using ReplaceFile = std::function<int(const std::string&, std::string_view, mode_t)>;

bool PutBack(const ReplaceFile& replace, const std::string& path, bool existed, const std::string& previous) {
  if (!existed) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  }
  std::string now;
  if (ReadRaw(path, &now) == 0 && now == previous) {
    return true;
  }
  if (replace(path, previous, ExistingFileMode(path, 0600)) == 0) {
    return true;
  }
  const std::string backup = path + kObpsdbBackupSuffix;
  std::string copy;
  if (ReadRaw(backup, &copy) != 0 || copy != previous || LinkInPlace(backup, path) != 0) {
    return false;
  }
  return ReadRaw(path, &now) == 0 && now == previous;
}

std::string DamagedReport(const std::string& path, const std::string& fault) {
  return path + " is damaged: " + fault +
         ". It was left as it is, and nothing is registered or removed until it is repaired. To go back to "
         "its last good copy, run 'obgwctl client restore' (from " +
         path + kObpsdbBackupSuffix +
         "); to start a new database instead, move both files aside and register every client again.";
}

std::string MissingReport(const std::string& path) {
  return path + " is missing, but its last good copy " + path + kObpsdbBackupSuffix +
         " is there. Run 'obgwctl client restore' to put it back; to start a new database instead, move " +
         path + kObpsdbBackupSuffix + " aside and register every client again.";
}

// Who hears of damage, and the last state of a file they heard of.
struct DamageReporter {
  std::mutex mutex;
  std::function<void(const std::string&)> reporter;
  // Cleared when a reporter is set, so a newly set one also hears of damage that its predecessor
  // was told about.
  std::string lastState;
};

DamageReporter& Reporter() {
  static DamageReporter instance;
  return instance;
}

void ReportDamage(const std::string& path, const std::string& report) {
  struct stat st {};
  // The state is the report text plus inode, size and modification time, so repeated reads of one
  // unchanged damaged file are reported once, and a file that was touched or replaced but is still
  // damaged is reported again. When the file is missing the text alone is the state. The text must
  // therefore not vary between calls for the same fault.
  std::string state = report;
  if (::stat(path.c_str(), &st) == 0) {
    state += "|" + std::to_string(st.st_ino) + "|" + std::to_string(st.st_size) + "|" +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  DamageReporter& r = Reporter();
  std::function<void(const std::string&)> reporter;
  {
    const std::lock_guard<std::mutex> guard(r.mutex);
    if (!r.reporter || r.lastState == state) {
      return;
    }
    r.lastState = state;
    // Copied out so that the call below runs without the mutex: a reporter that sets another
    // reporter would otherwise wait for itself. The database's own lock file is still held by the
    // caller at that point, so a reporter should be brief.
    reporter = r.reporter;
  }
  reporter(report);
}

const Obpsdb& Default() {
  // Built with default options on first use. The free functions at the end go through this one
  // object, so a snapshot decoded for one of them serves the others.
  static const Obpsdb database;
  return database;
}

}  // namespace

// --- Records, cipher, identity ---

std::uint32_t ProfileStructEncode(const std::uint8_t* payload, std::uint32_t length, std::uint8_t* record,
                                  std::uint32_t size) {
  if (payload == nullptr || record == nullptr) {
    return kObpsdbInvalidParameter;
  }
  // Byte 2 holds the length and payload byte i goes to 6 + 4 * i. A 16-byte payload ends at byte
  // 66 and needs a record of at least 4 * 16 + 8 = 72 bytes. The product is taken in 64 bits so
  // that a huge length cannot wrap around to a small one, and 0xFF is the most that the single
  // length byte can hold.
  if (4ULL * length + 8 > size || length > 0xFF) {
    return kObpsdbNotEnoughSpace;
  }
  record[2] = static_cast<std::uint8_t>(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    record[6 + 4 * i] = payload[i];
  }
  return 0;
}

std::uint32_t ProfileStructDecode(const std::uint8_t* record, std::uint32_t size, std::uint8_t* destination,
                                  std::uint32_t capacity, std::uint32_t* length) {
  if (record == nullptr || destination == nullptr || size < 3) {
    return kObpsdbInvalidParameter;
  }
  const std::uint32_t stored = record[2];
  // The length comes from the record and may be anything from 0 to 255, so it is checked against
  // both buffers before a byte is copied. For 16 stored bytes the last one lies at 6 + 4 * 15 =
  // 66, so the record needs at least 67 bytes. The test for zero keeps the unsigned stored - 1
  // from wrapping.
  if (stored > capacity || (stored > 0 && 6 + 4 * (stored - 1) >= size)) {
    return kObpsdbNotEnoughSpace;
  }
  for (std::uint32_t i = 0; i < stored; ++i) {
    destination[i] = record[6 + 4 * i];
  }
  if (length != nullptr) {
    *length = stored;
  }
  return 0;
}

std::uint32_t ObpsdbRandomFill(std::uint8_t* buffer, std::size_t size) {
  if (buffer == nullptr) {
    return kObpsdbInvalidParameter;
  }
  // RAND_bytes reports success only with 1; 0 and -1 are both failures. It takes an int, so the
  // size must fit in one.
  return RAND_bytes(buffer, static_cast<int>(size)) == 1 ? 0 : kObpsdbCryptoFailure;
}

std::uint32_t Rc4(const std::uint8_t* key, std::uint8_t* data, std::size_t size) {
  const EVP_CIPHER* rc4 = LegacyCipher::Instance().Rc4();
  if (rc4 == nullptr) {
    return kObpsdbCipherUnavailable;
  }
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) {
    return kObpsdbCryptoFailure;
  }
  // Works on a copy; the caller's bytes change only when every step passed.
  std::vector<std::uint8_t> out(size + 16);
  int written = 0;
  int last = 0;
  // RC4 combines the data with a key stream by exclusive or, so this encrypting call decrypts as
  // well. The key must point to 16 bytes, and the key length check makes sure that the cipher
  // reads exactly that many. The chain stops at its first failure, so written is set before it is
  // used as an offset.
  const bool ok = EVP_EncryptInit_ex2(context, rc4, key, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_get_key_length(context) == 16 &&
                  EVP_EncryptUpdate(context, out.data(), &written, data, static_cast<int>(size)) == 1 &&
                  EVP_EncryptFinal_ex(context, out.data() + written, &last) == 1 &&
                  static_cast<std::size_t>(written) + static_cast<std::size_t>(last) == size;
  EVP_CIPHER_CTX_free(context);
  if (!ok) {
    return kObpsdbCryptoFailure;
  }
  std::copy_n(out.begin(), size, data);
  // When a record was being decrypted this copy holds its plain content, so it is wiped before the
  // vector gives the memory back.
  OPENSSL_cleanse(out.data(), out.size());
  return 0;
}

std::uint32_t ObpsdbCrypt(const std::string& password, std::uint8_t* data, std::size_t size) {
  if (data == nullptr) {
    return kObpsdbInvalidParameter;
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> key{};
  unsigned keyLength = 0;
  // The cipher key is the MD5 digest of the password, whose 16 bytes are just what Rc4 reads. Each
  // call starts the key stream anew, so a record has to be passed whole from its first byte, and
  // calling this twice with the same password gives the original data back.
  if (EVP_Digest(password.data(), password.size(), key.data(), &keyLength, EVP_md5(), nullptr) != 1 ||
      keyLength != 16) {
    return kObpsdbCryptoFailure;
  }
  const std::uint32_t code = Rc4(key.data(), data, size);
  OPENSSL_cleanse(key.data(), key.size());
  return code;
}

std::string PrepareMachineIdentity(const std::uint8_t* identity) {
  std::array<std::uint8_t, kMachineIdentitySize> buffer{};
  std::memcpy(buffer.data(), identity, kMachineIdentitySize);
  // Swaps neighbouring groups of five among the first 20 bytes: AAAAABBBBBCCCCCDDDDD becomes
  // BBBBBAAAAADDDDDCCCCC. It reads from the input and writes to the copy, so no group is
  // overwritten before it is used. Existing records depend on this order; another one would give
  // other keys.
  static constexpr std::size_t kGroupOrder[] = {1, 0, 3, 2};
  for (std::size_t g = 0; g < 4; ++g) {
    std::memcpy(buffer.data() + 5 * g, identity + 5 * kGroupOrder[g], 5);
  }
  // Cut at the first zero byte after the swap, not before it: a zero at byte 7 would have moved to
  // byte 2 and leave two characters. The 0xFF padding behind a short serial is no zero and stays
  // part of the key. Without any zero all 80 bytes are used.
  const auto end = std::find(buffer.begin(), buffer.end(), 0);
  return std::string(buffer.begin(), end);
}

void GuidToNetworkOrder(const std::uint8_t* guid, std::uint8_t* out) {
  // Reverses the first group of four bytes and the two groups of two after it; the last eight
  // stay. 00 11 22 33 44 55 66 77 becomes 33 22 11 00 55 44 77 66. The copy below lets guid and
  // out be the same buffer.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::uint8_t copy[16];
  std::memcpy(copy, guid, 16);
  for (int i = 0; i < 16; ++i) {
    out[i] = copy[kOrder[i]];
  }
}

std::uint32_t CreateGuid(std::uint8_t* guid) {
  std::uint8_t text[16];
  if (RAND_bytes(text, sizeof(text)) != 1) {
    return kObpsdbCryptoFailure;
  }
  // Set while the bytes are still in network order, where the version is the upper half of byte 6;
  // after the reordering it sits in byte 7 of the result. A random 0xA7 becomes 0x47 here, and
  // 0xFF in byte 8 becomes 0xBF.
  text[6] = static_cast<std::uint8_t>((text[6] & 0x0F) | 0x40);  // version 4
  text[8] = static_cast<std::uint8_t>((text[8] & 0x3F) | 0x80);  // variant 1
  GuidToNetworkOrder(text, guid);                                // the reordering is its own inverse
  return 0;
}

// --- The decoded file ---

struct Obpsdb::Snapshot {
  // One section of the name list. An entry whose secrets could not be read keeps its place, with
  // its code set and both secrets zero, so that the position in the vector stays the index callers
  // use.
  struct Client {
    std::string name;
    std::uint32_t code = 0;  // of reading and opening its two secrets
    std::array<std::uint8_t, kObpsdbSecretSize> server{};
    std::array<std::uint8_t, kObpsdbSecretSize> client{};
  };
  // What it was decoded from.
  std::string path;
  // Together with path and identity this decides whether the snapshot still answers for the file;
  // see CurrentSnapshot.
  FileStamp stamp;
  std::string identity;
  // The answers of the reads.
  std::uint32_t countCode = 0;
  // Valid only while countCode is 0. It comes from a separate read of the names with its own
  // buffer size, so it can be larger than clients.size().
  int count = 0;
  std::vector<Client> clients;      // as far as the 1000-byte name list reaches
  std::uint32_t machineIdCode = 0;  // ENOENT: none yet; GetMachineId makes it
  std::array<std::uint8_t, kObpsdbSecretSize> machineId{};

  Snapshot() = default;
  // Not copyable, so readers share one object through a shared_ptr and the wipe in the destructor
  // covers it. The identity is wiped along with the secrets because the record keys are made from
  // it.
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() {
    for (Client& c : clients) {
      OPENSSL_cleanse(c.server.data(), c.server.size());
      OPENSSL_cleanse(c.client.data(), c.client.size());
    }
    OPENSSL_cleanse(machineId.data(), machineId.size());
    OPENSSL_cleanse(identity.data(), identity.size());
  }
};

// The mutex guards only the pointer. A published snapshot is const and is read without any lock,
// and a reader that holds it keeps it alive after another one has taken its place here.
struct Obpsdb::SnapshotSlot {
  std::mutex mutex;
  std::shared_ptr<const Snapshot> current;
};

// Every answer of the four reads, as their uncached forms below give them;
// the lock is held.
std::shared_ptr<Obpsdb::Snapshot> Obpsdb::DecodeFile(const std::string& path, const FileStamp& stamp,
                                                     const std::string& identity) {
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->path = path;
  snapshot->stamp = stamp;
  snapshot->identity = identity;
  std::vector<char> list(kObpsdbCountListSize);
  // A result of the buffer size less two is taken as a list that was cut. The number of clients is
  // then unknown, and a code is kept instead of a count that would be too low.
  if (GetProfileSectionNames(list.data(), kObpsdbCountListSize, path) == kObpsdbCountListSize - 2) {
    snapshot->countCode = kObpsdbNameListCut;
  } else {
    const auto names = SplitNameList(list.data());
    snapshot->count = static_cast<int>(std::count_if(
        names.begin(), names.end(), [](const std::string& n) { return n != kObpsdbServerSection; }));
  }
  std::vector<char> reach(kObpsdbSecretsListSize);
  // The result is ignored because a cut list is expected here: names past the buffer are simply
  // out of reach. A name cut in the middle still makes an entry, which keeps the indexes equal to
  // those of ClientSectionAt.
  GetProfileSectionNames(reach.data(), kObpsdbSecretsListSize, path);
  for (auto& name : SplitNameList(reach.data())) {
    if (name == kObpsdbServerSection) {
      continue;
    }
    Snapshot::Client& entry = snapshot->clients.emplace_back();
    entry.name = std::move(name);
    std::array<std::uint8_t, kObpsdbRecordSize> serverRecord{};
    std::array<std::uint8_t, kObpsdbRecordSize> clientRecord{};
    // Both records are fetched before either is opened, the order GetClientSecrets follows too, so
    // the code kept for a faulty entry is the one the direct read would return.
    entry.code =
        GetProfileStruct(path, entry.name, kObpsdbServerSecretKey, serverRecord.data(), kObpsdbRecordSize);
    if (entry.code == 0) {
      entry.code =
          GetProfileStruct(path, entry.name, kObpsdbClientSecretKey, clientRecord.data(), kObpsdbRecordSize);
    }
    if (entry.code == 0) {
      entry.code = OpenRecord(kObpsdbServerPrefix + identity, serverRecord.data(), entry.server.data());
    }
    if (entry.code == 0) {
      entry.code = OpenRecord(kObpsdbClientPrefix + identity, clientRecord.data(), entry.client.data());
    }
    // The server secret may have been opened before the client record failed. It is wiped so that
    // a failed entry holds no half pair.
    if (entry.code != 0) {
      OPENSSL_cleanse(entry.server.data(), entry.server.size());
    }
    OPENSSL_cleanse(serverRecord.data(), serverRecord.size());
    OPENSSL_cleanse(clientRecord.data(), clientRecord.size());
  }
  std::array<std::uint8_t, kObpsdbRecordSize> record{};
  snapshot->machineIdCode =
      GetProfileStruct(path, kObpsdbServerSection, kObpsdbMachineIdKey, record.data(), kObpsdbRecordSize);
  if (snapshot->machineIdCode == 0) {
    snapshot->machineIdCode = OpenRecord(identity, record.data(), snapshot->machineId.data());
  }
  return snapshot;
}

// Has three outcomes. A snapshot may come with the lock free (kept one) or held (decoded just
// now). Null with code 0 means that the lock is held and the caller has to read the file itself.
// Null with another code means that locking or the check failed, and the caller returns that code.
std::shared_ptr<const Obpsdb::Snapshot> Obpsdb::CurrentSnapshot(const std::string& path, LockFile& lock,
                                                                std::uint32_t* code) const {
  *code = 0;
  std::string identity;
  // Wipes the identity on every way out of this method. Declared after the string it refers to, so
  // it is destroyed first, while the string still exists.
  struct Wipe {
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe{identity};
  FileStamp stamp;
  // No file or no identity: the caller's own read gives the answer it
  // always gave.
  const bool known = FileStamp::Of(path, &stamp) && Identity(&identity) == 0;
  // A hit needs no lock file and no read of the database. The path is compared because the data
  // directory is looked up on each call and may have changed, and the identity because the records
  // open only under the one they were decoded with.
  if (known) {
    const std::lock_guard<std::mutex> guard(snapshot_->mutex);
    const std::shared_ptr<const Snapshot>& kept = snapshot_->current;
    if (kept && kept->stamp == stamp && kept->path == path && kept->identity == identity) {
      return kept;
    }
  }
  if ((*code = LockForRead(lock, path)) != 0 || !known) {
    return nullptr;
  }
  // Stamped again under the lock, before the reads. Writers wait for the
  // lock; one that replaces the file without it changes the stamp, and the
  // next read decodes again.
  if (!FileStamp::Of(path, &stamp) || !stamp.Settled(options_.settleMs)) {
    // Nothing is kept for a file that changed less than settleMs ago, since a further change so
    // soon could leave the same stamp. Code is 0 and the lock is held, so the caller goes on with
    // its own read.
    return nullptr;
  }
  std::shared_ptr<const Snapshot> fresh = DecodeFile(path, stamp, identity);
  // Taken only for the swap of the pointer, so readers that find a usable snapshot do not wait
  // while another thread decodes.
  const std::lock_guard<std::mutex> guard(snapshot_->mutex);
  snapshot_->current = fresh;  // the one replaced is wiped when its last reader lets go
  return fresh;
}

// --- The database ---

Obpsdb::Obpsdb(ObpsdbOptions options)
    : options_(std::move(options)), snapshot_(std::make_shared<SnapshotSlot>()) {}

// Ends in a slash, as does DataDirectory; AddClient compares the two as text and relies on that.
std::string Obpsdb::DefaultDataDirectory() { return SystemPath(kObpsdbDefaultDataDir) + "/"; }

std::string Obpsdb::DataDirectory() const {
  std::string value;
  // A reader given in the options takes the place of the registry. In the test below, size + 1
  // counts the terminating NUL, so a value must be at least one character shorter than the buffer.
  // A usable "/srv/data" becomes "/srv/data/", and one that already ends in a slash is left alone.
  const bool read = options_.readDataPath ? options_.readDataPath(&value) : ReadRegistryDataPath(&value);
  // A value that does not fit the platform's buffer is ignored; so is one
  // that is empty or relative, which would make the file depend on the
  // working directory of whoever runs.
  if (!read || value.size() + 1 > kObpsdbDataPathBufferSize || value.empty() || value.front() != '/') {
    return DefaultDataDirectory();
  }
  if (value.back() != '/') {
    value += '/';
  }
  return value;
}

std::uint32_t Obpsdb::Identity(std::string* prepared) const {
  std::array<std::uint8_t, kMachineIdentitySize> buffer{};
  // On failure the output is left untouched and no key can be made. The answer is cached per root,
  // so asking again for each operation is cheap.
  if (!CachedMachineIdentity(buffer.data(), options_.identityRoot, options_.settleMs)) {
    return kObpsdbNoIdentity;
  }
  *prepared = PrepareMachineIdentity(buffer.data());
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return 0;
}

std::uint32_t Obpsdb::GetClientCount(int* count) const {
  if (count == nullptr) {
    return kObpsdbInvalidParameter;
  }
  const std::string path = FilePath();
  // Handed over without being acquired: CurrentSnapshot takes the lock only when no kept snapshot
  // fits. The same pattern opens the other read methods that use the snapshot.
  LockFile lock(kObpsdbMutexName);
  std::uint32_t locked = 0;
  if (const auto snapshot = CurrentSnapshot(path, lock, &locked)) {
    if (snapshot->countCode == 0) {
      *count = snapshot->count;
    }
    return snapshot->countCode;
  }
  if (locked != 0) {
    return locked;
  }
  std::vector<char> list(kObpsdbCountListSize);
  if (GetProfileSectionNames(list.data(), kObpsdbCountListSize, path) == kObpsdbCountListSize - 2) {
    return kObpsdbNameListCut;
  }
  // The names are already in memory, so other processes need not wait while they are counted.
  lock.Release();
  const auto names = SplitNameList(list.data());
  *count = static_cast<int>(std::count_if(names.begin(), names.end(),
                                          [](const std::string& n) { return n != kObpsdbServerSection; }));
  return 0;
}

namespace {

// The section of the client at index. Only the first 1000 bytes of the list
// are seen; a name cut there is looked up as cut and not found. Empty when
// there is none. The caller holds the lock.
std::string ClientSectionAt(const std::string& path, int index) {
  std::vector<char> list(kObpsdbSecretsListSize);
  GetProfileSectionNames(list.data(), kObpsdbSecretsListSize, path);
  int passed = 0;
  for (const auto& name : SplitNameList(list.data())) {
    if (name == kObpsdbServerSection) {
      continue;
    }
    // The gateway's own section takes no number: with that section first, then a and b, index 1
    // gives b. The count starts at 0, so a negative index matches no section and ends in the empty
    // string.
    if (passed++ == index) {
      return index < 0 ? std::string() : name;
    }
  }
  return "";
}

}  // namespace

std::uint32_t Obpsdb::GetClientName(int index, std::string* name) const {
  if (name == nullptr) {
    return kObpsdbInvalidParameter;
  }
  const std::string path = FilePath();
  LockFile lock(kObpsdbMutexName);
  std::uint32_t locked = 0;
  if (const auto snapshot = CurrentSnapshot(path, lock, &locked)) {
    if (index < 0 || static_cast<std::size_t>(index) >= snapshot->clients.size()) {
      // Cleared here to match the direct read below, which also leaves an empty name when there is
      // no such client.
      name->clear();
      return kObpsdbNoSuchClient;
    }
    *name = snapshot->clients[static_cast<std::size_t>(index)].name;
    return 0;
  }
  if (locked != 0) {
    return locked;
  }
  *name = ClientSectionAt(path, index);
  return name->empty() ? kObpsdbNoSuchClient : 0;
}

std::uint32_t Obpsdb::GetClientSecrets(int index, std::uint8_t* serverSecret,
                                       std::uint8_t* clientSecret) const {
  if (serverSecret == nullptr || clientSecret == nullptr) {
    return kObpsdbInvalidParameter;
  }
  const std::string path = FilePath();
  LockFile lock(kObpsdbMutexName);
  std::uint32_t locked = 0;
  if (const auto snapshot = CurrentSnapshot(path, lock, &locked)) {
    if (index < 0 || static_cast<std::size_t>(index) >= snapshot->clients.size()) {
      return kObpsdbNoSuchClient;
    }
    const Snapshot::Client& entry = snapshot->clients[static_cast<std::size_t>(index)];
    // The caller's buffers are written only when both secrets opened; otherwise they keep what
    // they held and the entry's code says why.
    if (entry.code == 0) {
      std::memcpy(serverSecret, entry.server.data(), kObpsdbSecretSize);
      std::memcpy(clientSecret, entry.client.data(), kObpsdbSecretSize);
    }
    return entry.code;
  }
  if (locked != 0) {
    return locked;
  }
  const std::string section = ClientSectionAt(path, index);
  if (section.empty()) {
    return kObpsdbNoSuchClient;
  }
  std::array<std::uint8_t, kObpsdbRecordSize> serverRecord{};
  std::array<std::uint8_t, kObpsdbRecordSize> clientRecord{};
  if (const std::uint32_t code =
          GetProfileStruct(path, section, kObpsdbServerSecretKey, serverRecord.data(), kObpsdbRecordSize);
      code != 0) {
    return code;
  }
  if (const std::uint32_t code =
          GetProfileStruct(path, section, kObpsdbClientSecretKey, clientRecord.data(), kObpsdbRecordSize);
      code != 0) {
    return code;
  }
  std::string identity;
  if (const std::uint32_t code = Identity(&identity); code != 0) {
    return code;
  }
  // Opened into local arrays first, so that a failure with the second secret does not leave the
  // caller with a new first one and an old second one.
  std::array<std::uint8_t, kObpsdbSecretSize> server{};
  std::array<std::uint8_t, kObpsdbSecretSize> client{};
  if (const std::uint32_t code =
          OpenRecord(kObpsdbServerPrefix + identity, serverRecord.data(), server.data());
      code != 0) {
    return code;
  }
  if (const std::uint32_t code =
          OpenRecord(kObpsdbClientPrefix + identity, clientRecord.data(), client.data());
      code != 0) {
    return code;
  }
  std::memcpy(serverSecret, server.data(), kObpsdbSecretSize);
  std::memcpy(clientSecret, client.data(), kObpsdbSecretSize);
  return 0;
}

// Calls visit for each client in index order until it returns true, which gives 0; running out of
// clients gives kObpsdbNoSuchClient. A client whose secrets cannot be opened ends the search with
// its code, even if a later one would have matched. The secret pointers are good only during the
// call to visit, so a visitor must copy what it wants to keep.
std::uint32_t Obpsdb::FindClient(const ObpsdbClientVisitor& visit) const {
  const std::string path = FilePath();
  std::shared_ptr<const Snapshot> snapshot;
  {
    // The block ends the lock's life before any visitor runs and before the methods called below
    // take the lock themselves. The snapshot outlives it through the shared pointer.
    LockFile lock(kObpsdbMutexName);
    std::uint32_t locked = 0;
    snapshot = CurrentSnapshot(path, lock, &locked);
    if (locked != 0) {
      return locked;
    }
  }
  if (!snapshot) {
    // Not kept (a file that has just changed, no identity): one read per
    // client, as the reads below answer.
    int count = 0;
    if (const std::uint32_t code = GetClientCount(&count); code != 0) {
      return code;
    }
    for (int index = 0; index < count; ++index) {
      std::array<std::uint8_t, kObpsdbSecretSize> server{};
      std::array<std::uint8_t, kObpsdbSecretSize> client{};
      std::string name;
      std::uint32_t code = GetClientSecrets(index, server.data(), client.data());
      if (code == 0) {
        code = GetClientName(index, &name);
      }
      const bool found = code == 0 && visit(index, name, server.data(), client.data());
      // Wiped after each client, found or not, so the secrets of the clients passed over do not
      // stay on the stack.
      OPENSSL_cleanse(server.data(), server.size());
      OPENSSL_cleanse(client.data(), client.size());
      if (code != 0 || found) {
        return code;
      }
    }
    return kObpsdbNoSuchClient;
  }
  if (snapshot->countCode != 0) {
    return snapshot->countCode;
  }
  // Follows the loop above step by step, so a caller gets the same result with and without a
  // snapshot, including the code for an unreadable client and for an index past the reach of the
  // list.
  for (int index = 0; index < snapshot->count; ++index) {
    if (static_cast<std::size_t>(index) >= snapshot->clients.size()) {
      return kObpsdbNoSuchClient;  // beyond the reach of the name list
    }
    const Snapshot::Client& entry = snapshot->clients[static_cast<std::size_t>(index)];
    if (entry.code != 0) {
      return entry.code;
    }
    if (visit(index, entry.name, entry.server.data(), entry.client.data())) {
      return 0;
    }
  }
  return kObpsdbNoSuchClient;
}

std::uint32_t Obpsdb::GetMachineId(std::uint8_t* machineId) const {
  if (machineId == nullptr) {
    return kObpsdbInvalidParameter;
  }
  const std::string path = FilePath();
  LockFile lock(kObpsdbMutexName);
  std::uint32_t locked = 0;
  // ENOENT is the one kept answer that is not final: it means that an ID still has to be made, and
  // that needs the lock.
  if (const auto snapshot = CurrentSnapshot(path, lock, &locked);
      snapshot && snapshot->machineIdCode != ENOENT) {
    if (snapshot->machineIdCode == 0) {
      std::memcpy(machineId, snapshot->machineId.data(), kObpsdbSecretSize);
    }
    return snapshot->machineIdCode;
  }
  // None yet: made below, the lock held.
  if (locked == 0 && !lock.IsHeld()) {
    // A kept snapshot was found without locking, whereas a freshly decoded one leaves the lock
    // held. Holding it from here to the end makes the look-up and the creation one step, so two
    // processes do not each make an ID.
    locked = LockForRead(lock, path);
  }
  if (locked != 0) {
    return locked;
  }
  std::array<std::uint8_t, kObpsdbRecordSize> record{};
  std::array<std::uint8_t, kObpsdbSecretSize> id{};
  std::string identity;
  // Read again even though the snapshot said there is none: another process may have made the ID
  // between that answer and the lock, and that one must be used.
  const std::uint32_t read =
      GetProfileStruct(path, kObpsdbServerSection, kObpsdbMachineIdKey, record.data(), kObpsdbRecordSize);
  if (read == 0) {
    if (const std::uint32_t code = Identity(&identity); code != 0) {
      return code;
    }
    if (const std::uint32_t code = OpenRecord(identity, record.data(), id.data()); code != 0) {
      return code;
    }
    std::memcpy(machineId, id.data(), id.size());
    return 0;
  }
  // Missing: make a new ID. A file that could not be read at all keeps its
  // ID; replacing it would orphan every client.
  if (read != ENOENT) {
    return read;
  }
  // The new ID is made and sealed before the file is touched, so a failure in any of these steps
  // leaves the database as it was.
  if (const std::uint32_t code = CreateGuid(id.data()); code != 0) {
    return code;
  }
  if (const std::uint32_t code = Identity(&identity); code != 0) {
    return code;
  }
  if (const std::uint32_t code = SealRecord(identity, id.data(), kObpsdbSecretSize, record.data());
      code != 0) {
    return code;
  }
  // Always the default directory, even when "$DATAPATH" names another.
  CreateDefaultDataDirectory();
  if (const std::uint32_t code = Rewrite(path,
                                         [&] {
                                           return WriteProfileStruct(path, kObpsdbServerSection,
                                                                     kObpsdbMachineIdKey, record.data(),
                                                                     kObpsdbRecordSize);
                                         });
      code != 0) {
    return code;
  }
  // Handed out only after Rewrite has succeeded, so a caller does not start using an ID that is
  // not in the file.
  std::memcpy(machineId, id.data(), id.size());
  return 0;
}

std::uint32_t Obpsdb::AddClient(const std::string& name, const std::uint8_t* serverSecret,
                                const std::uint8_t* clientSecret) const {
  if (serverSecret == nullptr || clientSecret == nullptr) {
    return kObpsdbInvalidParameter;
  }
  // The gateway's section name is refused in any letter case, because look-ups ignore case and a
  // client called so would share the section that holds the machine ID.
  if (!IsValidProfileSectionName(name) || EqualsIgnoreCase(name, kObpsdbServerSection)) {
    return kObpsdbBadName;
  }
  const std::string path = FilePath();
  LockFile lock(kObpsdbMutexName);
  // Held until the method returns, so no other process that takes the lock can add the same name
  // between the search below and the write.
  if (const std::uint32_t code = LockForRead(lock, path); code != 0) {
    return code;
  }
  std::vector<std::string> sections;
  if (const std::uint32_t code = ListProfileSections(path, &sections); code != 0) {
    return code;
  }
  std::size_t offset = 0;  // where the new name would start in the name list
  for (const auto& section : sections) {
    // Profile look-ups ignore letter case: "Bob" would answer for "bob".
    if (EqualsIgnoreCase(section, name)) {
      return kObpsdbClientExists;
    }
    // Each section, the gateway's own included, takes its length plus one NUL in the list. After
    // names of 489 and 499 characters the offset is 990: a new name of 8 characters ends at 998
    // and is accepted, one of 9 is refused.
    offset += section.size() + 1;
  }
  // The gateway walks only the first 1000 bytes of the list, cut with two
  // NULs: a section must end by byte 998 to be found whole.
  if (offset + name.size() > kObpsdbSecretsListSize - 2) {
    return kObpsdbOutOfReach;
  }
  std::string identity;
  if (const std::uint32_t code = Identity(&identity); code != 0) {
    return code;
  }
  std::array<std::uint8_t, kObpsdbRecordSize> serverRecord{};
  std::array<std::uint8_t, kObpsdbRecordSize> clientRecord{};
  if (const std::uint32_t code =
          SealRecord(kObpsdbServerPrefix + identity, serverSecret, kObpsdbSecretSize, serverRecord.data());
      code != 0) {
    return code;
  }
  if (const std::uint32_t code =
          SealRecord(kObpsdbClientPrefix + identity, clientSecret, kObpsdbSecretSize, clientRecord.data());
      code != 0) {
    return code;
  }
  // Only the default directory is made here. The two results are compared as text, which works
  // because both end in a slash.
  if (DataDirectory() == DefaultDataDirectory()) {
    CreateDefaultDataDirectory();
  }
  // Both secrets in one rewrite: no half entry, even after a crash.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {kObpsdbServerSecretKey, EncodeProfileStruct(serverRecord.data(), kObpsdbRecordSize)},
      {kObpsdbClientSecretKey, EncodeProfileStruct(clientRecord.data(), kObpsdbRecordSize)}};
  // Success means that Rewrite has read the file back and opened both new secrets under this
  // machine's identity.
  return Rewrite(path, [&] { return WriteProfileStrings(path, name, entries); });
}

std::uint32_t Obpsdb::RemoveClient(const std::string& name) const {
  // Unlike AddClient this does not ask whether the name is a valid section name, so an odd section
  // that came into the file some other way can still be removed.
  if (name.empty() || EqualsIgnoreCase(name, kObpsdbServerSection)) {
    return kObpsdbBadName;
  }
  const std::string path = FilePath();
  LockFile lock(kObpsdbMutexName);
  if (const std::uint32_t code = LockForRead(lock, path); code != 0) {
    return code;
  }
  std::vector<std::string> sections;
  if (const std::uint32_t code = ListProfileSections(path, &sections); code != 0) {
    return code;
  }
  if (std::none_of(sections.begin(), sections.end(),
                   [&](const std::string& section) { return EqualsIgnoreCase(section, name); })) {
    return ENOENT;
  }
  return Rewrite(path, [&] {
    // An empty file would look like one cut to nothing: when the last
    // section goes, the gateway's own section stays (or comes) instead.
    if (std::all_of(sections.begin(), sections.end(),
                    [&](const std::string& section) { return EqualsIgnoreCase(section, name); })) {
      // Reached only when every section matches the name. As that name is not the gateway's, the
      // file has no gateway section here, and the new ID replaces none. It is written before the
      // deletion below, so the file is at no time without a section. With only [Alice] in the
      // file, removing "alice" comes this way; with the gateway's section present too it does not.
      std::string identity;
      std::array<std::uint8_t, kObpsdbSecretSize> id{};
      std::array<std::uint8_t, kObpsdbRecordSize> record{};
      if (const std::uint32_t code = Identity(&identity); code != 0) {
        return code;
      }
      if (const std::uint32_t code = CreateGuid(id.data()); code != 0) {
        return code;
      }
      if (const std::uint32_t code = SealRecord(identity, id.data(), kObpsdbSecretSize, record.data());
          code != 0) {
        return code;
      }
      if (const std::uint32_t code = WriteProfileStruct(path, kObpsdbServerSection, kObpsdbMachineIdKey,
                                                        record.data(), kObpsdbRecordSize);
          code != 0) {
        return code;
      }
    }
    return DeleteProfileSection(path, name);
  });
}

std::uint32_t Obpsdb::ListClients(std::vector<std::string>* names) const {
  if (names == nullptr) {
    return kObpsdbInvalidParameter;
  }
  const std::string path = FilePath();
  LockFile lock(kObpsdbMutexName);
  if (const std::uint32_t code = LockForRead(lock, path); code != 0) {
    return code;
  }
  std::vector<std::string> sections;
  if (const std::uint32_t code = ListProfileSections(path, &sections); code != 0) {
    return code;
  }
  // Emptied only after the file was listed, so on failure the caller's earlier names stay.
  names->clear();
  for (auto& section : sections) {
    if (section != kObpsdbServerSection) {
      names->push_back(std::move(section));
    }
  }
  return 0;
}

// --- Checks, guarded rewrites, restore ---

std::uint32_t Obpsdb::CheckFile(const std::string& path, const std::string& identity,
                                std::string* fault) const {
  // Tests the form of the whole file first, then each section and record, and stops at the first
  // fault. The fault text is written only together with kObpsdbDamaged; other nonzero codes come
  // from reading the file, with ENOENT for a missing one. With an empty identity the records are
  // checked for form but not decrypted.
  ProfileContents contents;
  if (const std::uint32_t code = ReadProfile(path, &contents); code != 0) {
    return code;
  }
  auto damaged = [&](std::string text) {
    *fault = std::move(text);
    return kObpsdbDamaged;
  };
  if (contents.size == 0) {
    return damaged("the file is empty");
  }
  // Finds a file cut inside a line. A cut that falls exactly between two lines passes this test,
  // which is why the pairs of secrets are checked further down.
  if (!contents.endsInLineEnd) {
    return damaged("it ends inside a line (cut short)");
  }
  if (!contents.strayLines.empty()) {
    return damaged("line " + std::to_string(contents.strayLines.front()) +
                   " is no section header, key line or comment");
  }
  for (const auto& section : contents.sections) {
    const bool server = section.name == kObpsdbServerSection;
    // Both secrets are written in one rewrite: a section with only one of
    // them is a file cut after it. (One with neither is some other entry.)
    const auto has = [&section](const char* key) {
      return std::any_of(section.keys.begin(), section.keys.end(),
                         [key](const ProfileContents::Key& k) { return EqualsIgnoreCase(k.name, key); });
    };
    if (!server && has(kObpsdbServerSecretKey) != has(kObpsdbClientSecretKey)) {
      return damaged("line " + std::to_string(section.line) + ": [" + section.name +
                     "] holds only one of its two secrets");
    }
    for (const auto& key : section.keys) {
      // The passwords must match those used for sealing: the bare identity for the machine ID, and
      // a prefix of its own for each of the two secrets. A secret's key name inside the gateway's
      // section, or the machine ID's in a client section, falls through to the skip.
      std::string password;
      if (server && EqualsIgnoreCase(key.name, kObpsdbMachineIdKey)) {
        password = identity;
      } else if (!server && EqualsIgnoreCase(key.name, kObpsdbServerSecretKey)) {
        password = kObpsdbServerPrefix + identity;
      } else if (!server && EqualsIgnoreCase(key.name, kObpsdbClientSecretKey)) {
        password = kObpsdbClientPrefix + identity;
      } else {
        continue;  // another program's key
      }
      const std::string where =
          "line " + std::to_string(key.line) + ": the value of " + key.name + " in [" + section.name + "]";
      std::array<std::uint8_t, kObpsdbRecordSize> record{};
      if (!DecodeProfileStruct(key.value, record.data(), record.size())) {
        return damaged(where + " is no whole value (" + std::to_string(key.value.size()) +
                       " characters of 2050, or a wrong checksum)");
      }
      std::array<std::uint8_t, kObpsdbSecretSize> value{};
      // The empty identity that CheckBeforeRead passes skips the decryption. With a real one, a
      // record that is well formed but was sealed under another identity counts as damage.
      if (!identity.empty() && OpenRecord(password, record.data(), value.data()) != 0) {
        return damaged(where +
                       " does not decrypt under this machine's identity (written on another machine, or "
                       "altered)");
      }
      OPENSSL_cleanse(value.data(), value.size());
    }
  }
  return 0;
}

std::uint32_t Obpsdb::LockForRead(LockFile& lock, const std::string& path) const {
  // The lock comes before the check, so the check does not see a file that another holder of the
  // lock is still working on. When the check fails the lock stays held until the caller's lock
  // object goes.
  if (const std::uint32_t code = lock.Acquire(options_.lockWaitMs); code != 0) {
    return code;
  }
  return CheckBeforeRead(path);
}

std::uint32_t Obpsdb::CheckBeforeRead(const std::string& path) const {
  std::string fault;
  // Without the identity only the form is tested. A file from another machine therefore gets
  // through, and the read of each record then gives its own code instead of the whole file being
  // called damaged.
  const std::uint32_t code = CheckFile(path, "", &fault);
  std::string report;
  if (code == kObpsdbDamaged) {
    report = DamagedReport(path, fault);
  } else if (code == ENOENT && Exists(path + kObpsdbBackupSuffix)) {
    // A missing file with its copy beside it is treated like damage. Read as an empty database, it
    // would lead GetMachineId to make a new ID. With neither file there, the database is simply
    // new and the read goes on.
    report = MissingReport(path);
  } else {
    return 0;  // the read itself reports what went wrong
  }
  ReportDamage(path, report);
  return kObpsdbDamaged;
}

std::uint32_t Obpsdb::Rewrite(const std::string& path, const std::function<std::uint32_t()>& change) const {
  const ReplaceFile replace = options_.replaceFile
                                  ? options_.replaceFile
                                  : [](const std::string& file, std::string_view content, mode_t mode) {
                                      return ReplaceFileAtomically(file, content, mode);
                                    };
  std::string identity;
  if (const std::uint32_t code = Identity(&identity); code != 0) {
    return code;
  }
  const std::string backup = path + kObpsdbBackupSuffix;
  std::string fault;
  std::string previous;
  const std::uint32_t checked = CheckFile(path, identity, &fault);
  const bool existed = checked != ENOENT;
  if (checked == ENOENT && Exists(backup)) {
    ReportDamage(path, MissingReport(path));
    return kObpsdbDamaged;
  }
  if (checked == kObpsdbDamaged) {
    ReportDamage(path, DamagedReport(path, fault));
    return kObpsdbDamaged;
  }
  if (existed) {
    if (checked != 0) {
      return checked;
    }
    // The good file about to be replaced is the copy while the write runs.
    std::string copy;
    if (const std::uint32_t code = ReadRaw(path, &previous); code != 0) {
      return code;
    }
    if (ReadRaw(backup, &copy) != 0 || copy != previous) {
      if (const int code = replace(backup, previous, ExistingFileMode(path, 0600)); code != 0) {
        return static_cast<std::uint32_t>(code);
      }
    }
  }
  std::uint32_t code = change();
  // Success only once the new file reads back whole and passes the checks,
  // and the copy has followed it.
  std::string written;
  if (code == 0) {
    const std::uint32_t after = CheckFile(path, identity, &fault);
    if (after != 0 || ReadRaw(path, &written) != 0) {
      code = after == kObpsdbDamaged || after == 0 ? kObpsdbCryptoFailure : after;
    }
  }
  if (code == 0) {
    code = static_cast<std::uint32_t>(replace(backup, written, ExistingFileMode(path, 0600)));
    if (code == 0) {
      return 0;
    }
  }
  // The change failed, or its copy could not be made (a full disk): the
  // previous file goes back, so that a failed operation changes nothing.
  if (PutBack(replace, path, existed, previous)) {
    return code;
  }
  // Not even that: the new file stays, and the operation is not reported
  // as failed when its change was made (a client said to be refused but
  // registered all the same). A second name is the copy, needing no room.
  if (CheckFile(path, identity, &fault) == 0) {
    (void)LinkInPlace(path, backup);
    return 0;
  }
  return code;
}

std::uint32_t Obpsdb::Check(std::string* report) const {
  if (report == nullptr) {
    return kObpsdbInvalidParameter;
  }
  const std::string path = FilePath();
  LockFile lock(kObpsdbMutexName);
  // Takes the plain lock instead of LockForRead: here damage is the answer, not a reason to stop,
  // and it goes into the report without calling the damage reporter.
  if (const std::uint32_t code = lock.Acquire(options_.lockWaitMs); code != 0) {
    return code;
  }
  std::string identity;
  if (const std::uint32_t code = Identity(&identity); code != 0) {
    return code;
  }
  std::string fault;
  const std::uint32_t code = CheckFile(path, identity, &fault);
  if (code == kObpsdbDamaged) {
    *report = DamagedReport(path, fault);
  } else if (code == ENOENT && Exists(path + kObpsdbBackupSuffix)) {
    *report = MissingReport(path);
    // Given the same code as a damaged file, so a script sees that something must be done; a file
    // missing together with its copy is a new database and gives 0.
    return kObpsdbDamaged;
  } else if (code == ENOENT) {
    *report = path + " does not exist yet";
    return 0;
  } else if (code == 0) {
    *report = path + " passes its checks";
  }
  return code;
}

std::uint32_t Obpsdb::Restore(bool force, std::string* report) const {
  if (report == nullptr) {
    return kObpsdbInvalidParameter;
  }
  const std::string path = FilePath();
  const std::string backup = path + kObpsdbBackupSuffix;
  LockFile lock(kObpsdbMutexName);
  if (const std::uint32_t code = lock.Acquire(options_.lockWaitMs); code != 0) {
    return code;
  }
  std::string identity;
  if (const std::uint32_t code = Identity(&identity); code != 0) {
    return code;
  }
  std::string fault;
  // The copy is judged before the database is touched, with the identity, so a copy written on
  // another machine is refused. A missing and a damaged copy give the same code but different
  // reports.
  switch (const std::uint32_t code = CheckFile(backup, identity, &fault)) {
    case 0:
      break;
    case ENOENT:
      *report = "there is no copy " + backup + " to restore";
      return kObpsdbNothingToRestore;
    case kObpsdbDamaged:
      *report = "the copy " + backup + " fails its checks too (" + fault +
                "); to start a new database, move both files aside and register every client again";
      return kObpsdbNothingToRestore;
    default:
      return code;
  }
  // The copy may be older than a database that is in order, so a good one is replaced only when
  // forced. With force set the check is skipped altogether.
  if (!force && CheckFile(path, identity, &fault) == 0) {
    *report = path +
              " passes its checks; nothing to restore (--force puts the copy back all the same, undoing the "
              "changes made since)";
    return kObpsdbNothingToRestore;
  }
  std::string good;
  if (const std::uint32_t code = ReadRaw(backup, &good); code != 0) {
    return code;
  }
  // The content is replaced in one step and the copy stays in place, so an interrupted restore can
  // be run again.
  if (const int code = ReplaceFileAtomically(path, good, ExistingFileMode(backup, 0600)); code != 0) {
    return static_cast<std::uint32_t>(code);
  }
  if (const std::uint32_t code = CheckFile(path, identity, &fault); code != 0) {
    *report = path + " does not read back whole: " + fault;
    return code;
  }
  *report = "restored " + path + " from " + backup;
  return 0;
}

void SetObpsdbDamageReporter(std::function<void(const std::string&)> reporter) {
  DamageReporter& r = Reporter();
  const std::lock_guard<std::mutex> guard(r.mutex);
  // An empty function switches the reports off; ReportDamage then returns before it records a
  // state, so nothing is marked as already told.
  r.reporter = std::move(reporter);
  r.lastState.clear();
}

// --- The process-wide database ---

std::uint32_t ObpsdbGetClientCount(int* count) { return Default().GetClientCount(count); }

std::uint32_t ObpsdbGetClientSecrets(int index, std::uint8_t* serverSecret, std::uint8_t* clientSecret) {
  // The index is a position in the present name list, not a lasting number. With a, b and c
  // registered, removing b moves c from index 2 to index 1, so an index must not be kept across a
  // removal.
  return Default().GetClientSecrets(index, serverSecret, clientSecret);
}

std::uint32_t ObpsdbGetMachineId(std::uint8_t* machineId) { return Default().GetMachineId(machineId); }

std::uint32_t ObpsdbFindClient(const ObpsdbClientVisitor& visit) { return Default().FindClient(visit); }

std::uint32_t ObpsdbAddClient(const std::string& name, const std::uint8_t* serverSecret,
                              const std::uint8_t* clientSecret) {
  return Default().AddClient(name, serverSecret, clientSecret);
}

std::uint32_t ObpsdbRemoveClient(const std::string& name) { return Default().RemoveClient(name); }

std::uint32_t ObpsdbListClients(std::vector<std::string>* names) { return Default().ListClients(names); }

std::uint32_t ObpsdbCheck(std::string* report) { return Default().Check(report); }

std::uint32_t ObpsdbRestore(bool force, std::string* report) { return Default().Restore(force, report); }

}  // namespace obgw
