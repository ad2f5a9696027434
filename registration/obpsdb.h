// The registration database ("obpsdb"): a profile file that the programs of
// the media platform on this machine share. Each registered remote client
// has a section with its two 16-byte secrets; the gateway keeps its machine
// ID in a section of its own. Every value is a 1024-byte record (see
// ProfileStructEncode), RC4-encrypted under the MD5 of a password derived
// from the machine identity, and stored as a profile struct value.
//
// Every operation resolves the file, takes the lock "Global\obpsdb_mutex"
// (a lock file, waited for at most lockWaitMs), reads the machine identity
// and works on the file. The lock is held only for that short file work.
//
// The gateway reads on every request (the machine ID, a login's secrets),
// so the four reads answer from the decoded file as last read, kept in
// memory only and wiped when replaced or dropped. It is kept with the
// file's stamp (device, inode, size, times; see FileStamp) and the machine
// identity it was decoded under; while both are what they were, a read
// needs neither the lock nor the file. Any change (a client added or
// removed, the file replaced by rename, another identity) sends the next
// read back to the file, under the lock, as does a file that changed too
// recently to tell by its stamp. Failures are never kept.
//
// Results are 32-bit codes, 0 for success. Besides the codes named below, a
// failure answers the errno of a failed file step (ENOENT for a missing
// file, section or key).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace obgw {

class LockFile;
struct FileStamp;

// Fixed names of the file format.
inline constexpr char kObpsdbFileName[] = "ObpsdbServer.dat";
inline constexpr char kObpsdbServerSection[] = "86A1D6460652B2F1";
inline constexpr char kObpsdbMachineIdKey[] = "DBAF1C24070B4391";
inline constexpr char kObpsdbServerSecretKey[] = "0D2D62C83B214956";
inline constexpr char kObpsdbClientSecretKey[] = "89EFF8E3FBF7B325";
inline constexpr char kObpsdbMutexName[] = "Global\\obpsdb_mutex";

// Where the platform names its data directory.
inline constexpr char kObpsdbDataPathKey[] =
    "SOFTWARE\\Taskel Corporation\\Orbella Media Platform\\2.0\\System\\";
inline constexpr char kObpsdbDataPathValue[] = "$DATAPATH";
// A "$DATAPATH" value must fit this buffer with its terminator.
inline constexpr std::size_t kObpsdbDataPathBufferSize = 200;
// The data directory when "$DATAPATH" gives none, below the system root.
inline constexpr char kObpsdbDefaultDataDir[] = "appdata/Orbella Media Platform";

// The password of a server secret is kObpsdbServerPrefix + the prepared
// machine identity, that of a client secret kObpsdbClientPrefix + it. Every
// program that reads or writes the file uses these two values.
inline constexpr char kObpsdbServerPrefix[] = "GwSrvr";
inline constexpr char kObpsdbClientPrefix[] = "GwClnt";

inline constexpr std::uint32_t kObpsdbLockWaitMs = 180000;
inline constexpr std::size_t kObpsdbSecretSize = 16;
inline constexpr std::size_t kObpsdbRecordSize = 1024;
// Section name list buffers: the count sees this much of the list, the
// secrets only the first kObpsdbSecretsListSize bytes.
inline constexpr std::uint32_t kObpsdbCountListSize = 10000;
inline constexpr std::uint32_t kObpsdbSecretsListSize = 1000;

// Result codes.
inline constexpr std::uint32_t kObpsdbOk = 0;
inline constexpr std::uint32_t kObpsdbNoSuchClient = 1;       // no client entry at that index
inline constexpr std::uint32_t kObpsdbNotEnoughSpace = 8;     // record too small / payload over capacity
inline constexpr std::uint32_t kObpsdbInvalidParameter = 87;  // a missing argument
inline constexpr std::uint32_t kObpsdbLockTimeout = 258;      // lock not obtained in time
inline constexpr std::uint32_t kObpsdbNoIdentity = 6004;      // machine identity unavailable
inline constexpr std::uint32_t kObpsdbNameListCut = 9998;     // name list longer than 10000 bytes
// AddClient: the new name would end past the 1000-byte name list. Not an
// errno, so that it is never taken for a file step's (ENOSPC: a full disk).
inline constexpr std::uint32_t kObpsdbOutOfReach = 9997;
inline constexpr std::uint32_t kObpsdbBadPayload = EBADMSG;        // decrypted length is not 16
inline constexpr std::uint32_t kObpsdbCipherUnavailable = ENOPKG;  // no RC4 in this OpenSSL
inline constexpr std::uint32_t kObpsdbCryptoFailure = EIO;         // a hash, cipher or random step failed
inline constexpr std::uint32_t kObpsdbClientExists = EEXIST;
inline constexpr std::uint32_t kObpsdbBadName = EINVAL;
// The file fails its checks (see Obpsdb::Check): nothing is written to it.
inline constexpr std::uint32_t kObpsdbDamaged = EUCLEAN;
// Restore: the database passes its checks, or there is no good copy to restore.
inline constexpr std::uint32_t kObpsdbNothingToRestore = EALREADY;

// Beside the database: the copy of the last good file, and where writers
// put the new one before renaming it into place.
inline constexpr char kObpsdbBackupSuffix[] = ".bak";

// The three operations of the gateway, on the process-wide database
// (default options below).
std::uint32_t ObpsdbGetClientCount(int* count);
// index: 0-based in file order, the server's section skipped. Each
// destination takes 16 bytes in the memory layout of a GUID; neither is
// written unless the call succeeds.
std::uint32_t ObpsdbGetClientSecrets(int index, std::uint8_t* serverSecret, std::uint8_t* clientSecret);
// The machine ID (16 bytes, GUID layout), created and stored on first use.
std::uint32_t ObpsdbGetMachineId(std::uint8_t* machineId);
// Calls `visit` with the index, name and secrets (GUID layout) of each
// client in turn, all from one reading of the file, until it answers true:
// then 0. The walk ends at the first client whose secrets cannot be read,
// with the code GetClientSecrets gives, and after the last client (as
// GetClientCount counts them) with kObpsdbNoSuchClient.
using ObpsdbClientVisitor = std::function<bool(
    int index, const std::string& name, const std::uint8_t* serverSecret, const std::uint8_t* clientSecret)>;
std::uint32_t ObpsdbFindClient(const ObpsdbClientVisitor& visit);

// The registration side (obgwctl client).
std::uint32_t ObpsdbAddClient(const std::string& name, const std::uint8_t* serverSecret,
                              const std::uint8_t* clientSecret);
std::uint32_t ObpsdbRemoveClient(const std::string& name);
std::uint32_t ObpsdbListClients(std::vector<std::string>* names);
std::uint32_t ObpsdbCheck(std::string* report);
std::uint32_t ObpsdbRestore(bool force, std::string* report);

// Called with the text of Obpsdb::Check whenever an operation finds the
// database damaged, once for each state of the file (the gateway reports it
// as an event, not once per login). Empty: nobody is told.
void SetObpsdbDamageReporter(std::function<void(const std::string&)> reporter);

struct ObpsdbOptions {
  // Where the machine identity sources are read (see machine_identity.h).
  std::string identityRoot = "/";
  std::uint32_t lockWaitMs = kObpsdbLockWaitMs;
  // The file and the identity sources are decoded for every read, rather
  // than kept, while they changed less than this long ago (see FileStamp).
  std::uint32_t settleMs = 2000;
  // Reads "$DATAPATH" under HKEY_LOCAL_MACHINE\<kObpsdbDataPathKey>; false
  // when the key or the value cannot be read. Empty: the registry.
  std::function<bool(std::string*)> readDataPath;
  // How a write replaces the last good copy, or puts the previous file back
  // after a failed change (an errno). Empty: ReplaceFileAtomically.
  std::function<int(const std::string& path, std::string_view content, mode_t mode)> replaceFile;
};

// The database with explicit options; the free functions above use one
// with the defaults.
class Obpsdb {
 public:
  explicit Obpsdb(ObpsdbOptions options = {});
  virtual ~Obpsdb() = default;

  std::uint32_t GetClientCount(int* count) const;
  std::uint32_t GetClientSecrets(int index, std::uint8_t* serverSecret, std::uint8_t* clientSecret) const;
  std::uint32_t GetMachineId(std::uint8_t* machineId) const;
  std::uint32_t GetClientName(int index, std::string* name) const;
  std::uint32_t FindClient(const ObpsdbClientVisitor& visit) const;

  // Adds a client section with both secrets (GUID layout). kObpsdbBadName
  // for a name that is no valid section name or is the server's,
  // kObpsdbClientExists when a section of that name exists in any letter
  // case, kObpsdbOutOfReach when the gateway could not reach the new
  // section through the 1000-byte name list.
  std::uint32_t AddClient(const std::string& name, const std::uint8_t* serverSecret,
                          const std::uint8_t* clientSecret) const;
  // Removes the client's section (any letter case); ENOENT when absent.
  std::uint32_t RemoveClient(const std::string& name) const;
  // The client section names in file order.
  std::uint32_t ListClients(std::vector<std::string>* names) const;

  // The checks every operation makes before it trusts the file, and every
  // writer before it rewrites it: the file is not empty and does not end
  // inside a line, every line is a section, key, comment or blank, and the
  // values of the machine ID and of the secrets are whole struct values
  // (length, hex digits, checksum) that decrypt under this machine's
  // identity to 16 bytes. A missing file passes unless its last good copy
  // (".bak") is there. kObpsdbDamaged with a report that names the file, the
  // fault and the fixes; 0; or the code of a failed step (lock, identity,
  // read).
  std::uint32_t Check(std::string* report) const;
  // Puts the last good copy back in place of a damaged or missing database,
  // after checking the copy. kObpsdbNothingToRestore when the database
  // passes its checks (unless `force`) or no good copy exists; `report`
  // says which.
  std::uint32_t Restore(bool force, std::string* report) const;

  // The data directory ("$DATAPATH" or the default), ending in "/".
  std::string DataDirectory() const;
  std::string FilePath() const { return DataDirectory() + kObpsdbFileName; }
  std::string BackupPath() const { return FilePath() + kObpsdbBackupSuffix; }
  static std::string DefaultDataDirectory();

 private:
  // The password's key material: prefix + prepared identity.
  std::uint32_t Identity(std::string* prepared) const;
  // The checks of Check on one file, the lock held; `identity` empty: no
  // decryption. 0, kObpsdbDamaged with the fault in `fault`, or the errno
  // of the read (ENOENT for a missing file).
  std::uint32_t CheckFile(const std::string& path, const std::string& identity, std::string* fault) const;
  // The structural checks of the file that a read is about to trust, the
  // lock held; kObpsdbDamaged is reported once per state of the file.
  std::uint32_t CheckBeforeRead(const std::string& path) const;
  // Takes the lock (waiting as the options say), then CheckBeforeRead: the
  // start of every operation that reads the file.
  std::uint32_t LockForRead(LockFile& lock, const std::string& path) const;
  // The decoded file of the last read while it is still current; else takes
  // `lock` (*code: the failure of LockForRead) and decodes the file again.
  // Null when the caller must read the file itself: with the lock held when
  // *code is 0.
  struct Snapshot;
  static std::shared_ptr<Snapshot> DecodeFile(const std::string& path, const FileStamp& stamp,
                                              const std::string& identity);
  std::shared_ptr<const Snapshot> CurrentSnapshot(const std::string& path, LockFile& lock,
                                                  std::uint32_t* code) const;
  // Runs `change` of the file, the lock held: the file must pass every
  // check; ".bak" is made a copy of it; after the change the new file must
  // pass them too and becomes the ".bak". When any step fails (a full disk)
  // the file is put back as it was, needing no room for that; should even
  // that fail, a new file that passes the checks stands and counts as
  // success.
  std::uint32_t Rewrite(const std::string& path, const std::function<std::uint32_t()>& change) const;

  ObpsdbOptions options_;
  // Shared by copies, which have the same options.
  struct SnapshotSlot;
  std::shared_ptr<SnapshotSlot> snapshot_;
};

// Reads "$DATAPATH" from the registry stand-in.
bool ReadRegistryDataPath(std::string* value);

// --- The pieces, for tests and the other programs of the platform. ---

// Record layout: byte 2 holds the payload length n, payload byte i sits at
// offset 6 + 4 * i, every other byte is filler. Encode writes only those
// bytes (fill the record first): 87 for a missing payload or record, 8 when
// 4 * n + 8 > size.
std::uint32_t ProfileStructEncode(const std::uint8_t* payload, std::uint32_t length, std::uint8_t* record,
                                  std::uint32_t size);
// Copies the stored payload into `destination` and its length into
// *length: 87 for a missing record or destination, 8 when the stored length
// exceeds `capacity` (or the record). Writes nothing beyond the payload.
std::uint32_t ProfileStructDecode(const std::uint8_t* record, std::uint32_t size, std::uint8_t* destination,
                                  std::uint32_t capacity, std::uint32_t* length);

// Random bytes from the cipher's provider.
std::uint32_t ObpsdbRandomFill(std::uint8_t* buffer, std::size_t size);
// RC4 under the 16-byte key MD5(password), in place on success (the data is
// untouched on failure). Encryption and decryption are the same.
std::uint32_t ObpsdbCrypt(const std::string& password, std::uint8_t* data, std::size_t size);
// RC4 with a 16-byte key, in place.
std::uint32_t Rc4(const std::uint8_t* key, std::uint8_t* data, std::size_t size);
// The identity buffer (80 bytes) as key material: its first 20 bytes
// reordered as groups of five (1, 0, 3, 2), then read up to the first zero.
std::string PrepareMachineIdentity(const std::uint8_t* identity);
// A GUID layout value rewritten in the order of its canonical text (bytes 3,
// 2, 1, 0, 5, 4, 7, 6, then 8 to 15): the network byte order of the control
// protocol.
void GuidToNetworkOrder(const std::uint8_t* guid, std::uint8_t* out);
// A fresh random (version 4) GUID in GUID layout.
std::uint32_t CreateGuid(std::uint8_t* guid);

}  // namespace obgw
