/*
 * Exercises a client database kept in one profile-format file: a section for the gateway's own
 * machine ID and one for each client, with IDs and secrets held as encrypted 1024-byte records
 * whose passwords come from the machine identity. The first tests check the pieces (cipher, record
 * layout, identity and GUID byte order), and the later ones drive whole database objects under a
 * temporary system root. Those tests write either through the object or behind its back with
 * WriteRecord and plain streams, then read back through the same object or a fresh one. File,
 * backup copy and named lock are what separate objects share. The damage tests start from a
 * complete database and compare against its saved bytes.
 */
#include "registration/obpsdb.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/atomic_file.h"
#include "config/registry_key.h"
#include "platform/os/lock_file.h"
#include "registration/machine_identity.h"
#include "registration/profile_file.h"
#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

namespace fs = std::filesystem;
using Bytes16 = std::array<std::uint8_t, 16>;

// Writes the high half of each byte first, so 0x9a becomes "9a" and results can be compared with
// key streams written as text. The digits are lower case, unlike the upper-case digits of the
// stored records.
std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Byte i is seed + 17 * i modulo 256: Pattern(1) runs 01, 12, 23 and so on, and its last byte
// wraps from 256 to 00. Different seeds differ in all sixteen bytes, so swapped or mixed secrets
// show up. Tests also preload output buffers with a pattern to prove that a failing call left them
// alone.
Bytes16 Pattern(std::uint8_t seed) {
  Bytes16 b{};
  for (int i = 0; i < 16; ++i) {
    b[i] = static_cast<std::uint8_t>(seed + i * 17);
  }
  return b;
}

TEST(ObpsdbPiecesTest, Rc4UnderTheMd5OfThePassword) {
  // RFC 6229, 128-bit key 0x0102...10, key stream at offset 0.
  std::uint8_t key[16];
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<std::uint8_t>(i + 1);
  }
  // Encrypting zeros yields the key stream itself, because the cipher XORs the stream into the
  // data. That is why the expected text can be compared directly.
  std::uint8_t data[16] = {};
  ASSERT_EQ(Rc4(key, data, sizeof(data)), 0u);
  EXPECT_EQ(Hex(data, 16), "9ac7cc9a609d1ef7b2932899cde41b97");

  // The key is MD5("ObpSrvABC") = 20da52a6...: the key stream under it.
  std::uint8_t zeros[16] = {};
  ASSERT_EQ(ObpsdbCrypt("ObpSrvABC", zeros, sizeof(zeros)), 0u);
  EXPECT_EQ(Hex(zeros, 16), "2faf021d11d2def9e7a6f5fa2cb20fa1");

  std::vector<std::uint8_t> record(kObpsdbRecordSize);
  ASSERT_EQ(ObpsdbRandomFill(record.data(), record.size()), 0u);
  const auto original = record;
  // Encryption and decryption are the same call: the second pass under the same password XORs the
  // same stream away. The password holds bytes outside printable text, as real ones do when a
  // short identity is padded with 0xFF, and its length is passed explicitly.
  ASSERT_EQ(ObpsdbCrypt(std::string("pw\xff\x01", 4), record.data(), record.size()), 0u);
  EXPECT_NE(record, original);
  ASSERT_EQ(ObpsdbCrypt(std::string("pw\xff\x01", 4), record.data(), record.size()), 0u);
  EXPECT_EQ(record, original);
}

TEST(ObpsdbPiecesTest, RecordEncodeAndDecode) {
  std::vector<std::uint8_t> record(kObpsdbRecordSize, 0xEE);
  const Bytes16 payload = Pattern(1);
  EXPECT_EQ(ProfileStructEncode(nullptr, 16, record.data(), 1024), kObpsdbInvalidParameter);
  EXPECT_EQ(ProfileStructEncode(payload.data(), 16, nullptr, 1024), kObpsdbInvalidParameter);
  std::vector<std::uint8_t> big(255, 1);
  EXPECT_EQ(ProfileStructEncode(big.data(), 254, record.data(), 1024), 0u);  // 4 * 254 + 8 = 1024
  EXPECT_EQ(ProfileStructEncode(big.data(), 255, record.data(), 1024), kObpsdbNotEnoughSpace);
  // Sixteen payload bytes need 4 * 16 + 8 = 72 bytes of record, so 71 is one too few.
  EXPECT_EQ(ProfileStructEncode(payload.data(), 16, record.data(), 71), kObpsdbNotEnoughSpace);

  // The successful 254-byte encode above wrote into this record. Filling it again lets the filler
  // check below recognise bytes that the next encode left alone.
  std::fill(record.begin(), record.end(), 0xEE);
  ASSERT_EQ(ProfileStructEncode(payload.data(), 16, record.data(), 1024), 0u);
  // The length sits at offset 2 and payload byte i at offset 6 + 4 * i, so byte 15 lands at offset
  // 66. The encoder keeps whatever the caller had in the gaps, so a caller who wants random filler
  // must put it there before encoding.
  EXPECT_EQ(record[2], 16);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(record[6 + 4 * i], payload[i]);
    EXPECT_EQ(record[7 + 4 * i], 0xEE);  // filler untouched
  }
  std::array<std::uint8_t, 20> out{};
  // The buffer is larger than the payload and marked with 0x77, so both a partial write on failure
  // and a write past the sixteenth byte would be seen.
  out.fill(0x77);
  std::uint32_t length = 0;
  EXPECT_EQ(ProfileStructDecode(nullptr, 1024, out.data(), 16, &length), kObpsdbInvalidParameter);
  EXPECT_EQ(ProfileStructDecode(record.data(), 1024, nullptr, 16, &length), kObpsdbInvalidParameter);
  // A capacity of 15 is refused before any byte is copied. A larger capacity, such as 20 below, is
  // fine, and the real length comes back separately.
  EXPECT_EQ(ProfileStructDecode(record.data(), 1024, out.data(), 15, &length), kObpsdbNotEnoughSpace);
  EXPECT_EQ(out[0], 0x77);
  ASSERT_EQ(ProfileStructDecode(record.data(), 1024, out.data(), 20, &length), 0u);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(std::memcmp(out.data(), payload.data(), 16), 0);
  EXPECT_EQ(out[16], 0x77);  // nothing beyond the payload
}

TEST(ObpsdbPiecesTest, IdentityPreparationAndByteOrder) {
  std::uint8_t buffer[kMachineIdentitySize];
  PrepareIdentityBuffer(buffer);
  // The 24 characters form blocks 01234, 56789, ABCDE, FGHIJ and KLMN. Preparation swaps the first
  // block with the second and the third with the fourth, and the four characters left over stay in
  // place. This order matters because the result is the password for the stored records.
  WriteTextIdentity("0123456789ABCDEFGHIJKLMN", buffer);
  EXPECT_EQ(PrepareMachineIdentity(buffer),
            "56789"
            "01234"
            "FGHIJ"
            "ABCDE"
            "KLMN");

  // A short identity keeps its 0xFF padding, reordered with it.
  PrepareIdentityBuffer(buffer);
  // The serial leaves a first block of A, B, C and two 0xFF bytes, which trades places with a
  // block of pure padding. The result is five 0xFF bytes, ABC and twelve more: 20 bytes, where the
  // text identity above gave 24.
  ASSERT_TRUE(WriteDiskSerial("ABC", buffer));
  EXPECT_EQ(PrepareMachineIdentity(buffer), std::string(5, '\xff') + "ABC" + std::string(12, '\xff'));

  const Bytes16 guid = Pattern(0);
  Bytes16 net{};
  // The first three GUID fields, of 4, 2 and 2 bytes, are each reversed and the last eight bytes
  // are copied as they are. Here 00 11 22 33 44 55 66 77 becomes 33 22 11 00 55 44 77 66.
  GuidToNetworkOrder(guid.data(), net.data());
  EXPECT_EQ(Hex(net.data(), 16), Hex(guid.data() + 3, 1) + Hex(guid.data() + 2, 1) + Hex(guid.data() + 1, 1) +
                                     Hex(guid.data(), 1) + Hex(guid.data() + 5, 1) + Hex(guid.data() + 4, 1) +
                                     Hex(guid.data() + 7, 1) + Hex(guid.data() + 6, 1) +
                                     Hex(guid.data() + 8, 8));

  Bytes16 fresh{};
  ASSERT_EQ(CreateGuid(fresh.data()), 0u);
  GuidToNetworkOrder(fresh.data(), net.data());
  // The version digit is checked after the conversion because the third field is byte-swapped: in
  // the GUID's own layout it sits in byte 7, not byte 6.
  EXPECT_EQ(net[6] >> 4, 4);       // version 4, in the canonical text's order
  EXPECT_EQ(net[8] & 0xC0, 0x80);  // variant
}

// Common ground for the database tests. Database objects are built on demand and not kept in the
// fixture, so a test can set one that has already read the file against a fresh one that must read
// it again. The helpers that use ASSERT leave only themselves on failure, not the test that called
// them.
class ObpsdbTest : public ::testing::Test {
 protected:
  // The system root, the machine identities and other files side by side.
  testsupport::TempSystemRoot root_{"obpsdb", "sysroot"};

  void SetUp() override { SetMachineId("identity", "0123456789abcdef0123456789abcdef"); }

  // The folder name selects a machine. Writing to "identity" again changes the identity under
  // databases that already exist, while another name plays a second machine looking at the same
  // file.
  void SetMachineId(const std::string& root, const std::string& id) const {
    fs::create_directories(root_.folder() + "/" + root + "/etc");
    std::ofstream(root_.folder() + "/" + root + "/etc/machine-id") << id << "\n";
  }
  // The short lock wait keeps the timeout tests quick, and the data path reader that reports no
  // value sends the file to the default directory under the temporary root. A settleMs of 0 lets
  // an object rely on the file's stamps at once; the default keeps it cautious about a file that
  // has just changed.
  Obpsdb Database(const std::string& identityRoot = "identity", std::uint32_t settleMs = 2000) const {
    ObpsdbOptions options;
    options.identityRoot = root_.folder() + "/" + identityRoot;
    options.lockWaitMs = 30;
    options.settleMs = settleMs;
    options.readDataPath = [](std::string*) { return false; };
    return Obpsdb(options);
  }
  // Works out the password from the identity folder without going through a database object, so
  // tests can encrypt and decrypt records on their own. EXPECT is used because ASSERT cannot
  // return from a function that has a result. It always describes the "identity" folder, whichever
  // folder a database was built with.
  std::string Identity() const {
    std::uint8_t buffer[kMachineIdentitySize];
    EXPECT_TRUE(GetMachineIdentity(buffer, root_.folder() + "/identity"));
    return PrepareMachineIdentity(buffer);
  }
  std::string FilePath() const { return Database().FilePath(); }
  // A missing file gives an empty string, the same as an empty one. Tests that care about the
  // difference ask the file system as well.
  std::string ReadFile() const {
    std::ifstream in(FilePath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A record as another program of the platform would write it.
  void WriteRecord(const std::string& section, const char* key, const std::string& password,
                   const std::uint8_t* payload, std::uint32_t length) const {
    // The order matters: random bytes first, because encoding leaves the gaps as they are, then
    // the payload, then encryption over the whole record. Reading goes the other way, decrypting
    // before decoding. This route does not take the database lock, so it works even while a test
    // holds it.
    std::vector<std::uint8_t> record(kObpsdbRecordSize);
    ASSERT_EQ(ObpsdbRandomFill(record.data(), record.size()), 0u);
    ASSERT_EQ(ProfileStructEncode(payload, length, record.data(), kObpsdbRecordSize), 0u);
    ASSERT_EQ(ObpsdbCrypt(password, record.data(), record.size()), 0u);
    fs::create_directories(Database().DataDirectory());
    ASSERT_EQ(WriteProfileStruct(FilePath(), section, key, record.data(), kObpsdbRecordSize), 0u);
  }
  // Needs two writes, one per secret, each under its own password prefix. Between them the section
  // holds half an entry, which a database would report as damage.
  void WriteClient(const std::string& section, const Bytes16& server, const Bytes16& client) const {
    WriteRecord(section, kObpsdbServerSecretKey, kObpsdbServerPrefix + Identity(), server.data(), 16);
    WriteRecord(section, kObpsdbClientSecretKey, kObpsdbClientPrefix + Identity(), client.data(), 16);
  }
};

TEST_F(ObpsdbTest, MachineIdIsCreatedOnceAndStaysTheSame) {
  const Obpsdb db = Database();
  EXPECT_EQ(db.DataDirectory(), root_.folder() + "/sysroot/appdata/Orbella Media Platform/");
  Bytes16 first{};
  Bytes16 second{};
  ASSERT_EQ(db.GetMachineId(first.data()), 0u);
  // Taken between the two calls, so that a second call which stored the same ID again in a new
  // record would be noticed.
  const std::string file = ReadFile();
  ASSERT_EQ(db.GetMachineId(second.data()), 0u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(ReadFile(), file);  // read, not written again

  // The stored value: a 1024-byte record as 2048 upper-case digits plus the
  // checksum, whose payload decrypts under the prepared identity.
  const std::string prefix = std::string("[") + kObpsdbServerSection + "]\n" + kObpsdbMachineIdKey + "=";
  ASSERT_EQ(file.compare(0, prefix.size(), prefix), 0);
  // Everything after the prefix except the final line end is the value, so this also shows that
  // the file holds that one entry and nothing more. Its 2050 characters are 2 * 1024 digits and a
  // two-digit checksum.
  const std::string value = file.substr(prefix.size(), file.size() - prefix.size() - 1);
  EXPECT_EQ(value.size(), 2050u);
  EXPECT_EQ(value.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  std::vector<std::uint8_t> record(kObpsdbRecordSize);
  // Retraces the database's read path by hand: digits and checksum to bytes, decryption under the
  // bare prepared identity, then the payload. The machine ID uses no password prefix, unlike the
  // client secrets.
  ASSERT_TRUE(DecodeProfileStruct(value, record.data(), record.size()));
  ASSERT_EQ(ObpsdbCrypt(Identity(), record.data(), record.size()), 0u);
  Bytes16 stored{};
  std::uint32_t length = 0;
  ASSERT_EQ(ProfileStructDecode(record.data(), 1024, stored.data(), 16, &length), 0u);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(stored, first);

  // Another machine cannot read it, and does not replace it.
  SetMachineId("other", "ffeeddccbbaa99887766554433221100");
  // Preloaded so that a failing read which still wrote a wrongly decrypted ID to the caller would
  // be caught.
  Bytes16 foreign = Pattern(9);
  EXPECT_NE(Database("other").GetMachineId(foreign.data()), 0u);
  EXPECT_EQ(foreign, Pattern(9));
  EXPECT_EQ(ReadFile(), file);

  // A value that cannot be read (bad checksum) is damage, not a missing
  // ID: replacing it would orphan every client.
  std::string broken = file;
  // This is the first of the two checksum digits. It is exchanged for a different valid digit, so
  // the line stays well formed and the checksum alone gives the damage away.
  broken[prefix.size() + 2048] = broken[prefix.size() + 2048] == '0' ? '1' : '0';
  std::ofstream(FilePath()) << broken;
  Bytes16 renewed = Pattern(9);
  EXPECT_EQ(db.GetMachineId(renewed.data()), kObpsdbDamaged);
  EXPECT_EQ(renewed, Pattern(9));
  EXPECT_EQ(ReadFile(), broken);
}

TEST_F(ObpsdbTest, WithoutIdentityNothingIsWritten) {
  // No folder of this name was made, so there is no identity to build a password from. Both
  // writing calls have to find that out before they create the file.
  const Obpsdb db = Database("nowhere");
  Bytes16 id{};
  EXPECT_EQ(db.GetMachineId(id.data()), kObpsdbNoIdentity);
  const Bytes16 secret = Pattern(3);
  EXPECT_EQ(db.AddClient("alice", secret.data(), secret.data()), kObpsdbNoIdentity);
  EXPECT_FALSE(fs::exists(db.FilePath()));
}

TEST_F(ObpsdbTest, ClientsAreNumberedInFileOrderAroundTheServerSection) {
  const Obpsdb db = Database();
  int count = -1;
  // With neither a file nor a backup copy the database counts as new and empty, which is success.
  // A missing file beside an existing copy is treated as damage instead.
  EXPECT_EQ(db.GetClientCount(&count), 0u);  // no file yet
  EXPECT_EQ(count, 0);
  Bytes16 server{};
  Bytes16 client{};
  EXPECT_EQ(db.GetClientSecrets(0, server.data(), client.data()), kObpsdbNoSuchClient);

  // The order of these calls sets the layout: alice, then the gateway's section, then bob. The
  // gateway's section takes no index, so bob is the third section but client 1.
  ASSERT_EQ(db.AddClient("alice", Pattern(1).data(), Pattern(2).data()), 0u);
  Bytes16 id{};
  ASSERT_EQ(db.GetMachineId(id.data()), 0u);  // the server's section lands after alice
  ASSERT_EQ(db.AddClient("bob", Pattern(3).data(), Pattern(4).data()), 0u);
  // A lower-case copy of the server's name is a client (exact comparison).
  std::ofstream(FilePath(), std::ios::app) << "[86a1d6460652b2f1]\n";

  ASSERT_EQ(db.GetClientCount(&count), 0u);
  EXPECT_EQ(count, 3);
  std::vector<std::string> names;
  ASSERT_EQ(db.ListClients(&names), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "86a1d6460652b2f1"}));

  ASSERT_EQ(db.GetClientSecrets(0, server.data(), client.data()), 0u);
  EXPECT_EQ(server, Pattern(1));
  EXPECT_EQ(client, Pattern(2));
  ASSERT_EQ(db.GetClientSecrets(1, server.data(), client.data()), 0u);
  EXPECT_EQ(server, Pattern(3));
  EXPECT_EQ(client, Pattern(4));
  // Its keys are looked up in the first section of that name in any case:
  // the server's, which has none of them.
  EXPECT_EQ(db.GetClientSecrets(2, server.data(), client.data()), static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(db.GetClientSecrets(3, server.data(), client.data()), kObpsdbNoSuchClient);
  EXPECT_EQ(db.GetClientSecrets(-1, server.data(), client.data()), kObpsdbNoSuchClient);

  // Names are unique in any letter case; the server's name is not a client's.
  EXPECT_EQ(db.AddClient("ALICE", Pattern(7).data(), Pattern(8).data()), kObpsdbClientExists);
  // The cases are an empty name, a leading blank, a bracket that would close the section header
  // early, the gateway's own section name, and a line end that would split the header in two.
  for (const char* bad : {"", " pad", "a]b", "86A1D6460652B2F1", "86a1d6460652b2f1x\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(db.AddClient(bad, Pattern(7).data(), Pattern(8).data()), kObpsdbBadName);
  }
  EXPECT_EQ(db.RemoveClient(kObpsdbServerSection), kObpsdbBadName);

  // Removal finds the name in any letter case, as the check for duplicates does. Later clients
  // then move down, so bob goes from index 1 to 0: an index holds only until the next change to
  // the file.
  ASSERT_EQ(db.RemoveClient("ALICE"), 0u);
  EXPECT_EQ(db.RemoveClient("alice"), static_cast<std::uint32_t>(ENOENT));
  ASSERT_EQ(db.GetClientSecrets(0, server.data(), client.data()), 0u);
  EXPECT_EQ(server, Pattern(3));
  Bytes16 again{};
  ASSERT_EQ(db.GetMachineId(again.data()), 0u);
  EXPECT_EQ(again, id);
}

TEST_F(ObpsdbTest, SecretsAreStoredEncryptedUnderThePrefixedIdentity) {
  const Obpsdb db = Database();
  ASSERT_EQ(db.AddClient("carol", Pattern(1).data(), Pattern(2).data()), 0u);
  const std::string file = ReadFile();
  EXPECT_EQ(file.find(EncodeProfileStruct(Pattern(1).data(), 16).substr(0, 32)), std::string::npos);
  // The two secrets share an identity but not a password, because each has its own prefix. A
  // record therefore decrypts only when its key is paired with the matching prefix, as in these
  // tuples.
  for (const auto& [key, prefix, expected] :
       {std::tuple{kObpsdbServerSecretKey, kObpsdbServerPrefix, Pattern(1)},
        std::tuple{kObpsdbClientSecretKey, kObpsdbClientPrefix, Pattern(2)}}) {
    std::vector<std::uint8_t> record(kObpsdbRecordSize);
    ASSERT_EQ(GetProfileStruct(FilePath(), "carol", key, record.data(), kObpsdbRecordSize), 0u);
    ASSERT_EQ(ObpsdbCrypt(prefix + Identity(), record.data(), record.size()), 0u);
    Bytes16 value{};
    std::uint32_t length = 0;
    ASSERT_EQ(ProfileStructDecode(record.data(), 1024, value.data(), 16, &length), 0u);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(value, expected);
  }
}

TEST_F(ObpsdbTest, PayloadOfAnotherLengthIsAFailureNotAHalfSecret) {
  const Obpsdb db = Database();
  const Bytes16 good = Pattern(1);
  const std::string serverPassword = kObpsdbServerPrefix + Identity();
  struct Case {
    std::uint32_t length;
    std::uint32_t code;
  };
  // The database reads into 16 bytes. Lengths 15 and 0 decode but are not a whole secret, giving
  // the bad payload code, while 17 does not fit and is refused by the decoder with its space code.
  for (const Case c :
       {Case{15, kObpsdbBadPayload}, Case{0, kObpsdbBadPayload}, Case{17, kObpsdbNotEnoughSpace}}) {
    SCOPED_TRACE(c.length);
    std::vector<std::uint8_t> payload(32, 0xAB);
    WriteRecord("dave", kObpsdbServerSecretKey, serverPassword, payload.data(), c.length);
    // The second record is sound, so the entry is complete and the length of the server secret is
    // the one thing at fault. Both records replace those of the previous pass.
    WriteRecord("dave", kObpsdbClientSecretKey, kObpsdbClientPrefix + Identity(), good.data(), 16);
    Bytes16 server = Pattern(9);
    Bytes16 client = Pattern(9);
    EXPECT_EQ(db.GetClientSecrets(0, server.data(), client.data()), c.code);
    EXPECT_EQ(server, Pattern(9));
    // Neither secret is handed out unless both can be read, so the good client secret must not
    // reach the caller either.
    EXPECT_EQ(client, Pattern(9));
  }
  // A section with one of its two keys is half an entry: the file is
  // damaged.
  ASSERT_EQ(DeleteProfileSection(FilePath(), "dave"), 0u);
  // With dave's section deleted, erin is the only client and has index 0.
  WriteRecord("erin", kObpsdbServerSecretKey, serverPassword, good.data(), 16);
  Bytes16 server{};
  Bytes16 client{};
  EXPECT_EQ(db.GetClientSecrets(0, server.data(), client.data()), kObpsdbDamaged);
}

TEST_F(ObpsdbTest, NameListCutsAndTheReachOfNewClients) {
  const Obpsdb db = Database();
  // 60 sixteen-character names: 58 whole in the 1000-byte list, the 59th cut.
  std::string content;
  // Each name takes 16 characters and a terminator. Fifty-eight names use 58 * 17 = 986 bytes of
  // the 1000, and the next would need 1003, so it is cut short.
  for (int i = 0; i < 60; ++i) {
    char name[17];
    (void)std::snprintf(name, sizeof(name), "%016X", 0xC000 + i);
    content += std::string("[") + name + "]\n";
  }
  fs::create_directories(db.DataDirectory());
  std::ofstream(FilePath()) << content;
  // The record goes into the section that already exists and leaves its place in the file
  // unchanged, so the index follows from the number: 0xC039 is 0xC000 + 57.
  WriteClient("000000000000C039", Pattern(1), Pattern(2));  // index 57, the last whole name
  WriteClient("000000000000C03B", Pattern(3), Pattern(4));  // index 59, beyond the cut

  int count = 0;
  ASSERT_EQ(db.GetClientCount(&count), 0u);
  EXPECT_EQ(count, 60);
  Bytes16 server{};
  Bytes16 client{};
  ASSERT_EQ(db.GetClientSecrets(57, server.data(), client.data()), 0u);
  EXPECT_EQ(server, Pattern(1));
  // Index 58 yields a shortened name that matches no section, hence ENOENT. Index 59 is not in the
  // list at all and gives a different code. The count above still covers all 60 sections, so a
  // counted client is not necessarily one that can be read.
  EXPECT_EQ(db.GetClientSecrets(58, server.data(), client.data()), static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(db.GetClientSecrets(59, server.data(), client.data()), kObpsdbNoSuchClient);
  // A client that the gateway could never find is refused, with a code no
  // file step gives (a full disk is ENOSPC).
  EXPECT_EQ(db.AddClient("late", Pattern(5).data(), Pattern(6).data()), kObpsdbOutOfReach);
  EXPECT_NE(kObpsdbOutOfReach, static_cast<std::uint32_t>(ENOSPC));

  // Counting has a limit of its own, further out. Sixty names need 60 * 17 = 1020 bytes and are
  // still counted, but 600 need 10200, and then the call reports the cut instead of a number that
  // is too low.
  for (int i = 60; i < 600; ++i) {
    char name[17];
    (void)std::snprintf(name, sizeof(name), "%016X", 0xC000 + i);
    content += std::string("[") + name + "]\n";
  }
  std::ofstream(FilePath()) << content;
  EXPECT_EQ(db.GetClientCount(&count), kObpsdbNameListCut);
}

TEST_F(ObpsdbTest, EveryOperationGivesUpAfterTheLockTimeLimit) {
  const Obpsdb db = Database();
  // A second lock object in the same process shuts the database out just as another program would.
  // The database has read nothing yet, so it has no decoded file to answer from and even the reads
  // must wait for the lock.
  LockFile holder(kObpsdbMutexName);
  ASSERT_EQ(holder.Acquire(0), 0u);
  int count = 0;
  Bytes16 a{};
  Bytes16 b{};
  std::vector<std::string> names;
  EXPECT_EQ(db.GetClientCount(&count), kObpsdbLockTimeout);
  EXPECT_EQ(db.GetClientSecrets(0, a.data(), b.data()), kObpsdbLockTimeout);
  EXPECT_EQ(db.GetMachineId(a.data()), kObpsdbLockTimeout);
  EXPECT_EQ(db.AddClient("x", a.data(), b.data()), kObpsdbLockTimeout);
  EXPECT_EQ(db.RemoveClient("x"), kObpsdbLockTimeout);
  EXPECT_EQ(db.ListClients(&names), kObpsdbLockTimeout);
  holder.Release();
  EXPECT_EQ(db.GetMachineId(a.data()), 0u);
}

// The reads keep the decoded file: while it and the identity stay as they
// were they answer without the lock (held here by another program), and
// after any change they go back to the file under the lock. The answers
// are always those of a database that keeps nothing.
TEST_F(ObpsdbTest, ReadsKeepTheDecodedFileUntilItOrTheIdentityChanges) {
  const Obpsdb db = Database("identity", 0);  // trusts stamps at once; its writes change the size
  Bytes16 id{};
  ASSERT_EQ(db.GetMachineId(id.data()), 0u);
  ASSERT_EQ(db.AddClient("alice", Pattern(1).data(), Pattern(2).data()), 0u);
  ASSERT_EQ(db.AddClient("bob", Pattern(3).data(), Pattern(4).data()), 0u);

  // Gathers codes and outputs together, so that comparing two sets also covers what a failing call
  // does to its outputs. Indexes start at -1 with two codes and two secrets each: secrets[4] is
  // the server secret of index 1, and codes[2] is the secrets code of index 0.
  struct Answers {
    std::uint32_t countCode = 0;
    int count = -1;
    std::vector<std::uint32_t> codes;  // secrets, then name, of indexes -1 to 2
    std::vector<Bytes16> secrets;
    std::vector<std::string> names;
    std::uint32_t idCode = 0;
    Bytes16 id = Pattern(99);
    std::uint32_t walkCode = 0;  // FindClient visiting every client
    std::string walked;
  };
  // (For the failure messages.)
  const auto text = [](const Answers& a) {
    std::string t = std::to_string(a.countCode) + " " + std::to_string(a.count) + " |";
    for (std::uint32_t code : a.codes) {
      t += " " + std::to_string(code);
    }
    for (const Bytes16& secret : a.secrets) {
      t += " " + Hex(secret.data(), secret.size());
    }
    for (const std::string& name : a.names) {
      t += " " + name;
    }
    return t + " | " + std::to_string(a.idCode) + " " + Hex(a.id.data(), a.id.size()) + " | " +
           std::to_string(a.walkCode) + a.walked;
  };
  // Asks for one index below the range and, with two clients, one above it. The outputs are
  // preloaded with values no client uses, so the untouched ones can be told from real answers.
  const auto read = [](const Obpsdb& from) {
    Answers a;
    a.countCode = from.GetClientCount(&a.count);
    for (int index = -1; index < 3; ++index) {
      Bytes16 server = Pattern(98);
      Bytes16 client = Pattern(98);
      std::string name = "?";
      a.codes.push_back(from.GetClientSecrets(index, server.data(), client.data()));
      a.codes.push_back(from.GetClientName(index, &name));
      a.secrets.push_back(server);
      a.secrets.push_back(client);
      a.names.push_back(name);
    }
    a.idCode = from.GetMachineId(a.id.data());
    // Returning false means "not this one", so the walk visits every client it can decrypt and
    // ends with the code for no such client.
    a.walkCode = from.FindClient([&a](int index, const std::string& name, const std::uint8_t* server,
                                      const std::uint8_t* client) {
      a.walked += " " + std::to_string(index) + ":" + name + ":" + Hex(server, 16) + ":" + Hex(client, 16);
      return false;
    });
    return a;
  };
  const Answers before = read(db);
  EXPECT_EQ(before.count, 2);
  // A failed name lookup clears the caller's string: the "?" set beforehand is gone for indexes -1
  // and 2. Failed secret lookups differ and leave their buffers as they were.
  EXPECT_EQ(before.names, (std::vector<std::string>{"", "alice", "bob", ""}));
  EXPECT_EQ(before.secrets[4], Pattern(3));
  EXPECT_EQ(before.secrets[5], Pattern(4));
  EXPECT_EQ(before.id, id);
  EXPECT_EQ(before.walkCode, kObpsdbNoSuchClient);
  EXPECT_EQ(before.walked, " 0:alice:" + Hex(Pattern(1).data(), 16) + ":" + Hex(Pattern(2).data(), 16) +
                               " 1:bob:" + Hex(Pattern(3).data(), 16) + ":" + Hex(Pattern(4).data(), 16));
  // Returning true ends the walk with success. Alice is the first client, so the visitor runs once
  // and bob is not offered to it.
  int visits = 0;
  EXPECT_EQ(db.FindClient([&visits](int, const std::string& name, const std::uint8_t*, const std::uint8_t*) {
    ++visits;
    return name == "alice";
  }),
            0u);
  EXPECT_EQ(visits, 1);
  // The new object has kept nothing and must read the file, which makes it the reference for the
  // answers of the object under test.
  EXPECT_EQ(text(before), text(read(Database())));

  LockFile holder(kObpsdbMutexName);
  ASSERT_EQ(holder.Acquire(0), 0u);
  // With the lock held elsewhere, a read that went back to the file would time out. Equal answers
  // therefore show that they came from memory.
  EXPECT_EQ(text(read(db)), text(before));

  // Another program adds a client (a new file renamed into place), not
  // waiting for the lock: the next read must wait for it.
  WriteClient("carol", Pattern(5), Pattern(6));
  int count = 0;
  Bytes16 a{};
  Bytes16 b{};
  std::string name;
  // The changed file makes the kept copy stale, and the lock is still held. The reads must report
  // the timeout rather than fall back on the old answers.
  EXPECT_EQ(db.GetClientCount(&count), kObpsdbLockTimeout);
  EXPECT_EQ(db.GetClientSecrets(0, a.data(), b.data()), kObpsdbLockTimeout);
  EXPECT_EQ(db.GetClientName(0, &name), kObpsdbLockTimeout);
  EXPECT_EQ(db.GetMachineId(a.data()), kObpsdbLockTimeout);
  holder.Release();
  const Answers added = read(db);
  EXPECT_EQ(added.count, 3);
  EXPECT_EQ(added.names[3], "carol");
  EXPECT_EQ(added.secrets[6], Pattern(5));
  EXPECT_EQ(text(added), text(read(Database())));

  // Another identity: nothing of the file decrypts any more.
  SetMachineId("identity", "ffeeddccbbaa9988");
  // Section names are not encrypted, so the count stays at 3 under the wrong identity, while the
  // ID and the secrets can no longer be read.
  const Answers foreign = read(db);
  EXPECT_EQ(foreign.count, 3);
  EXPECT_NE(foreign.idCode, 0u);
  EXPECT_EQ(foreign.id, Pattern(99));
  EXPECT_NE(foreign.codes[2], 0u);
  EXPECT_EQ(foreign.secrets[2], Pattern(98));
  // The walk stops at the first client it cannot decrypt and passes on that client's code. The
  // visitor is not called, so it does not see wrongly decrypted secrets.
  EXPECT_EQ(foreign.walkCode, foreign.codes[2]);
  EXPECT_EQ(foreign.walked, "");
  EXPECT_EQ(text(foreign), text(read(Database())));

  // No identity at all, and the file removed: the answers of those faults.
  fs::remove(root_.folder() + "/identity/etc/machine-id");
  EXPECT_EQ(db.GetMachineId(a.data()), kObpsdbNoIdentity);
  EXPECT_EQ(db.GetClientSecrets(0, a.data(), b.data()), kObpsdbNoIdentity);
  SetMachineId("identity", "0123456789abcdef0123456789abcdef");
  // The file did not change while the identity was away, so putting the same identity back brings
  // back the same answers.
  EXPECT_EQ(text(read(db)), text(added));
  // Gone, its last good copy beside it: damaged, not empty.
  fs::remove(FilePath());
  EXPECT_EQ(db.GetClientCount(&count), kObpsdbDamaged);
  EXPECT_EQ(db.GetClientSecrets(0, a.data(), b.data()), kObpsdbDamaged);
}

// Three registered clients and the gateway's ID, as the database stands
// before the damage.
class ObpsdbDamageTest : public ObpsdbTest {
 protected:
  // The base class comes first because it writes the identity that the calls below need. The saved
  // bytes are taken after the last write, so they match both the finished file and its backup
  // copy.
  void SetUp() override {
    ObpsdbTest::SetUp();
    const Obpsdb db = Database();
    Bytes16 id{};
    ASSERT_EQ(db.GetMachineId(id.data()), 0u);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(db.AddClient(kNames[i], Pattern(10 + i).data(), Pattern(20 + i).data()), 0u);
    }
    good_ = ReadFile();
  }
  // Checks the order as well as the secrets: client i has server pattern 10 + i and client pattern
  // 20 + i, so a restore that mixed up entries would fail here.
  void ExpectEveryClient(const Obpsdb& db) const {
    std::vector<std::string> names;
    ASSERT_EQ(db.ListClients(&names), 0u);
    EXPECT_EQ(names, (std::vector<std::string>{kNames[0], kNames[1], kNames[2]}));
    for (int i = 0; i < 3; ++i) {
      Bytes16 server{};
      Bytes16 client{};
      ASSERT_EQ(db.GetClientSecrets(i, server.data(), client.data()), 0u);
      EXPECT_EQ(server, Pattern(10 + i));
      EXPECT_EQ(client, Pattern(20 + i));
    }
  }
  // Every operation refuses, and the file stays as it is.
  void ExpectRefusedAndUntouched(const Obpsdb& db, const std::string& damaged) const {
    // Tries the writing calls as well as the reads, and compares the bytes afterwards. Check must
    // agree with them on the code and also give the user the file's path and the command that
    // restores it.
    int count = -1;
    Bytes16 a{};
    Bytes16 b{};
    std::vector<std::string> names;
    EXPECT_EQ(db.GetClientCount(&count), kObpsdbDamaged);
    EXPECT_EQ(db.GetClientSecrets(0, a.data(), b.data()), kObpsdbDamaged);
    EXPECT_EQ(db.GetMachineId(a.data()), kObpsdbDamaged);
    EXPECT_EQ(db.ListClients(&names), kObpsdbDamaged);
    EXPECT_EQ(db.AddClient("dave", Pattern(1).data(), Pattern(2).data()), kObpsdbDamaged);
    EXPECT_EQ(db.RemoveClient(kNames[0]), kObpsdbDamaged);
    EXPECT_EQ(ReadFile(), damaged);
    std::string report;
    EXPECT_EQ(db.Check(&report), kObpsdbDamaged);
    EXPECT_NE(report.find(FilePath()), std::string::npos) << report;
    EXPECT_NE(report.find("obgwctl client restore"), std::string::npos) << report;
  }

  static constexpr const char* kNames[] = {"alice", "bob", "carol"};
  // The exact bytes of the undamaged database, from which tests make damaged versions and against
  // which they measure a restore or an undone change.
  std::string good_;
};

TEST_F(ObpsdbDamageTest, DamagedDatabaseIsNeverRewrittenAndRestoreBringsBackEveryClient) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> damage;
    const char* fault;  // in the report
  };
  // Changes the lowest bit of three bytes and keeps the length, so the size of the file gives
  // nothing away and the record checksums have to catch it.
  auto flip = [](const std::string& good) {
    std::string text = good;
    for (const std::size_t at : {text.size() / 4, text.size() / 2, 3 * text.size() / 4}) {
      text[at] = static_cast<char>(text[at] ^ 0x01);
    }
    return text;
  };
  // Cutting at a line end searches backwards from just before the final line end and keeps
  // everything up to the previous one. That drops the last line whole, leaving a tidy file in
  // which carol has one secret. The junk string is given its length of 7 because it is not plain
  // text.
  const std::vector<Case> cases = {
      {"truncated to half", [](const std::string& t) { return t.substr(0, t.size() / 2); }, "inside a line"},
      {"truncated at a line end",
       [](const std::string& t) { return t.substr(0, t.rfind('\n', t.size() - 2) + 1); },
       "only one of its two secrets"},
      {"truncated to zero", [](const std::string&) { return std::string(); }, "empty"},
      {"three bytes flipped", flip, "checksum"},
      {"binary junk appended", [](const std::string& t) { return t + std::string("\x7f\x01junk\xff", 7); },
       "inside a line"},
      {"a junk line appended", [](const std::string& t) { return t + "junk\n"; }, "no section header"},
  };
  const Obpsdb db = Database();
  // The same database object serves all the cases, so what it kept from the restored file of one
  // pass must not hide the damage of the next. A successful restore also gives each pass its
  // starting point.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string damaged = c.damage(good_);
    std::ofstream(FilePath(), std::ios::trunc | std::ios::binary) << damaged;
    ExpectRefusedAndUntouched(db, damaged);
    std::string report;
    db.Check(&report);
    EXPECT_NE(report.find(c.fault), std::string::npos) << report;

    // False asks for a restore only if the database is bad, which is enough here. The copy comes
    // back byte for byte, machine ID included.
    ASSERT_EQ(db.Restore(false, &report), 0u) << report;
    EXPECT_EQ(ReadFile(), good_);
    ExpectEveryClient(db);
  }
}

TEST_F(ObpsdbDamageTest, MissingDatabaseBesideItsCopyIsRestoredNotMadeAnew) {
  const Obpsdb db = Database();
  fs::remove(FilePath());
  Bytes16 id{};
  // The copy shows that a database existed. A new ID made here would no longer be the one the
  // clients were registered with, so both calls refuse and leave the file missing until a restore.
  EXPECT_EQ(db.GetMachineId(id.data()), kObpsdbDamaged);
  EXPECT_EQ(db.AddClient("dave", Pattern(1).data(), Pattern(2).data()), kObpsdbDamaged);
  EXPECT_FALSE(fs::exists(FilePath()));
  std::string report;
  EXPECT_EQ(db.Check(&report), kObpsdbDamaged);
  EXPECT_NE(report.find("missing"), std::string::npos) << report;
  ASSERT_EQ(db.Restore(false, &report), 0u) << report;
  ExpectEveryClient(db);
}

TEST_F(ObpsdbDamageTest, CopyFollowsEveryWriteAndRestoreWantsAReason) {
  const Obpsdb db = Database();
  const std::string backup = db.BackupPath();
  auto readBackup = [&] {
    std::ifstream in(backup);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_EQ(readBackup(), good_);
  ASSERT_EQ(db.RemoveClient("bob"), 0u);
  EXPECT_EQ(readBackup(), ReadFile());
  // The copy holds the same records as the database, so only its owner may read or write it.
  EXPECT_EQ(fs::status(backup).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A good database is not replaced unless asked, and the copy is checked
  // before it is put back.
  std::string report;
  EXPECT_EQ(db.Restore(false, &report), kObpsdbNothingToRestore);
  EXPECT_NE(report.find("passes its checks"), std::string::npos) << report;
  std::ofstream(backup, std::ios::app) << "junk";
  // True overrides the refusal to replace a good database, but not the check of the copy: a
  // damaged copy is turned down even then.
  EXPECT_EQ(db.Restore(true, &report), kObpsdbNothingToRestore);
  EXPECT_NE(report.find("fails its checks too"), std::string::npos) << report;
  fs::remove(backup);
  EXPECT_EQ(db.Restore(true, &report), kObpsdbNothingToRestore);
  EXPECT_NE(report.find("no copy"), std::string::npos) << report;

  // The next write makes the copy again; no temporary file stays behind.
  std::ofstream(FilePath() + ".tmp.Zq81xP") << "left by a killed writer";
  // One successful write does two jobs here: it makes the deleted copy again and clears away the
  // temporary file left beside the database. The exact directory listing below depends on both.
  ASSERT_EQ(db.AddClient("dave", Pattern(1).data(), Pattern(2).data()), 0u);
  EXPECT_EQ(readBackup(), ReadFile());
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(db.DataDirectory())) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"ObpsdbServer.dat", "ObpsdbServer.dat.bak"}));
}

TEST_F(ObpsdbDamageTest, DatabaseOfAnotherMachineIsNotWrittenTo) {
  SetMachineId("other", "ffeeddccbbaa99887766554433221100");
  const Obpsdb foreign = Database("other");
  // The gateway's stored ID does not decrypt under this machine's identity, and that is enough to
  // refuse a write. Otherwise one file could end up with records encrypted for two machines. Even
  // a removal, which encrypts nothing new, is turned down.
  EXPECT_EQ(foreign.AddClient("dave", Pattern(1).data(), Pattern(2).data()), kObpsdbDamaged);
  EXPECT_EQ(foreign.RemoveClient("alice"), kObpsdbDamaged);
  std::string report;
  EXPECT_EQ(foreign.Check(&report), kObpsdbDamaged);
  EXPECT_NE(report.find("another machine"), std::string::npos) << report;
  EXPECT_EQ(ReadFile(), good_);
}

TEST_F(ObpsdbDamageTest, DamageIsReportedOncePerStateOfTheFile) {
  std::vector<std::string> reports;
  // The reporter is set for the whole process and holds a reference to a local vector, so it has
  // to be cleared before the test returns. The checks before that point use EXPECT, which lets the
  // test run on to the clearing call.
  SetObpsdbDamageReporter([&](const std::string& text) { reports.push_back(text); });
  const Obpsdb db = Database();
  int count = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(db.GetClientCount(&count), 0u);
  }
  EXPECT_TRUE(reports.empty());
  std::ofstream(FilePath(), std::ios::app) << "junk";
  // Three failing reads of the same damaged file add one report. Emptying the file afterwards is a
  // new state and adds the second.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(db.GetClientCount(&count), kObpsdbDamaged);
  }
  { std::ofstream emptied(FilePath(), std::ios::trunc); }
  EXPECT_EQ(db.GetClientCount(&count), kObpsdbDamaged);
  SetObpsdbDamageReporter({});
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find("inside a line"), std::string::npos) << reports[0];
  EXPECT_NE(reports[1].find("empty"), std::string::npos) << reports[1];
}

// Files written from here on may grow to `bytes` only (RLIMIT_FSIZE), as on
// a disk that is full: a write beyond fails (EFBIG).
class FileSizeLimit {
 public:
  // Lowers the limit for the whole process until the object goes out of scope, so it belongs in a
  // small block around the calls under test. The hard limit stays as it was, which lets the
  // destructor raise the soft one again without special rights.
  explicit FileSizeLimit(rlim_t bytes) {
    (void)::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default this signal ends the process when a write passes the limit. Ignoring it makes the
    // write fail with EFBIG instead.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    (void)::setrlimit(RLIMIT_FSIZE, &saved_);
    (void)std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

// Every file of the data directory.
std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST_F(ObpsdbTest, AFirstWriteThatFindsNoRoomMakesNoFile) {
  const Obpsdb db = Database();
  Bytes16 id{};
  {
    // A hundred bytes cannot hold even one record, which takes more than 2000 characters in the
    // file, so the first write is sure to fail. The block ends the limit before the checks and the
    // retry below.
    const FileSizeLimit full(100);
    EXPECT_EQ(db.GetMachineId(id.data()), static_cast<std::uint32_t>(EFBIG));
    EXPECT_EQ(db.AddClient("alice", Pattern(1).data(), Pattern(2).data()), static_cast<std::uint32_t>(EFBIG));
  }
  EXPECT_FALSE(fs::exists(FilePath()));
  EXPECT_FALSE(fs::exists(db.BackupPath()));
  ASSERT_EQ(db.GetMachineId(id.data()), 0u);
}

TEST_F(ObpsdbDamageTest, AWriteThatFindsNoRoomChangesNothing) {
  const Obpsdb db = Database();
  struct Case {
    const char* what;
    std::function<std::uint32_t()> write;
  };
  const Case cases[] = {
      {"add", [&] { return db.AddClient("dave", Pattern(1).data(), Pattern(2).data()); }},
      {"remove", [&] { return db.RemoveClient("bob"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // A removal needs room too, since the remaining entries are written out as a new file before
      // the old one is replaced.
      const FileSizeLimit full(100);
      EXPECT_EQ(c.write(), static_cast<std::uint32_t>(EFBIG));
    }
    EXPECT_EQ(ReadFile(), good_);
    ExpectEveryClient(db);
    EXPECT_EQ(FilesIn(db.DataDirectory()),
              (std::vector<std::string>{"ObpsdbServer.dat", "ObpsdbServer.dat.bak"}));
  }
}

TEST_F(ObpsdbDamageTest, AChangeWhoseCopyCannotFollowIsUndoneOrStandsWhole) {
  // Each case refuses some of the replacements that go through the replaceFile hook and states
  // whether the new client should remain afterwards. In either outcome the database must pass its
  // checks.
  struct Case {
    const char* what;
    // Refuses the replacement of `path` by content, or not (then 0).
    std::function<int(const Obpsdb&, const std::string& path, std::string_view content)> refuse;
    bool stands;  // the new client is registered, and the call says so
  };
  const Case cases[] = {
      // The new file fits, its copy does not: the previous file goes back.
      {"copy refused",
       [this](const Obpsdb& db, const std::string& path, std::string_view content) {
         return path == db.BackupPath() && content != good_ ? ENOSPC : 0;
       },
       false},
      // No room for the previous file either: the copy beside it (the same
      // bytes) takes the name.
      {"copy and put-back refused",
       [](const Obpsdb&, const std::string&, std::string_view) { return ENOSPC; }, false},
      // Nothing to put back (the copy gone meanwhile): the new file stands,
      // and the call answers success rather than refuse a client it stored.
      {"nothing to put back",
       [](const Obpsdb& db, const std::string&, std::string_view) {
         fs::remove(db.BackupPath());
         return ENOSPC;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have left a new client in both files or removed the copy, so both are
    // put back to the saved state directly, without the hook.
    std::ofstream(FilePath(), std::ios::trunc | std::ios::binary) << good_;
    ASSERT_EQ(ReplaceFileAtomically(Database().BackupPath(), good_, 0600), 0);
    ObpsdbOptions options;
    options.identityRoot = root_.folder() + "/identity";
    options.lockWaitMs = 30;
    options.readDataPath = [](std::string*) { return false; };
    // The hook is part of the options and so exists before the database that its refusals ask for
    // paths. The pointer is filled in right after construction, and nothing may call the hook
    // before then.
    const Obpsdb* self = nullptr;
    // A refusal is returned as an error number, as a failed replacement would be, and 0 lets the
    // real replacement go ahead. The last case refuses every call and still finds dave stored, so
    // the new file itself does not arrive through this hook.
    options.replaceFile = [&](const std::string& path, std::string_view content, mode_t mode) {
      const int refused = c.refuse(*self, path, content);
      return refused != 0 ? refused : ReplaceFileAtomically(path, content, mode);
    };
    const Obpsdb db(options);
    self = &db;
    const std::uint32_t code = db.AddClient("dave", Pattern(1).data(), Pattern(2).data());
    std::vector<std::string> names;
    // Looks through a fresh database without the hook, so the answer comes from what is really in
    // the file and not from anything the changed object kept.
    ASSERT_EQ(Database().ListClients(&names), 0u);
    std::string report;
    EXPECT_EQ(Database().Check(&report), 0u) << report;
    if (c.stands) {
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(names.back(), "dave");
      std::ifstream in(db.BackupPath());
      std::stringstream copy;
      copy << in.rdbuf();
      EXPECT_EQ(copy.str(), ReadFile());
    } else {
      // The caller gets the error that stopped the copy, even though the undoing that followed
      // succeeded.
      EXPECT_EQ(code, static_cast<std::uint32_t>(ENOSPC));
      EXPECT_EQ(ReadFile(), good_);
      ExpectEveryClient(Database());
    }
    EXPECT_EQ(FilesIn(db.DataDirectory()),
              (std::vector<std::string>{"ObpsdbServer.dat", "ObpsdbServer.dat.bak"}));
  }
  // Once there is room, the next change and its copy go through.
  ASSERT_EQ(Database().AddClient("erin", Pattern(3).data(), Pattern(4).data()), 0u);
  std::ifstream in(Database().BackupPath());
  std::stringstream copy;
  copy << in.rdbuf();
  EXPECT_EQ(copy.str(), ReadFile());
}

TEST_F(ObpsdbTest, RemovingTheLastSectionLeavesADatabaseThatPassesItsChecks) {
  const Obpsdb db = Database();
  WriteClient("solo", Pattern(1), Pattern(2));  // written by another program: no gateway section
  // A file cut to zero bytes counts as damaged, so removing the last section must leave something
  // that the checks can tell apart from that.
  ASSERT_EQ(db.RemoveClient("solo"), 0u);
  std::string report;
  EXPECT_EQ(db.Check(&report), 0u) << report;
  // Starts with an entry in it to show that the listing replaces the caller's vector instead of
  // adding to it.
  std::vector<std::string> names{"x"};
  ASSERT_EQ(db.ListClients(&names), 0u);
  EXPECT_TRUE(names.empty());
}

TEST_F(ObpsdbTest, DataDirectoryFromDataPathValue) {
  const std::string fallback = Obpsdb::DefaultDataDirectory();
  struct Case {
    bool present;
    std::string value;
    std::string directory;
  };
  // One slash, 197 letters and another slash make 199 characters, the longest value accepted here.
  // One more letter makes it fall back to the default directory.
  const std::string long199 = "/" + std::string(197, 'd') + "/";
  // An absolute path is used and gets a closing slash if it lacks one, while an empty or relative
  // value falls back to the default. The last row supplies a usable path but reports it as absent,
  // so the reader's result decides and not the string.
  const std::vector<Case> cases = {
      {true, "/srv/platform/", "/srv/platform/"},
      {true, "/srv/platform", "/srv/platform/"},
      {true, long199, long199},
      {true, long199 + "e", fallback},  // 200 characters: no room for the terminator
      {true, "", fallback},
      {true, "relative/", fallback},
      {false, "/srv/platform/", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ObpsdbOptions options;
    options.readDataPath = [&c](std::string* value) {
      *value = c.value;
      return c.present;
    };
    const Obpsdb db(options);
    EXPECT_EQ(db.DataDirectory(), c.directory);
    EXPECT_EQ(db.FilePath(), c.directory + "ObpsdbServer.dat");
  }

  // By default the value comes from the registry.
  EXPECT_EQ(Obpsdb().DataDirectory(), fallback);
  // These databases are built without options, so they look the value up for themselves. Each
  // check builds a new one to pick up the value just stored.
  RegistryKey key;
  ASSERT_TRUE(key.Create("SOFTWARE\\Taskel Corporation\\Orbella Media Platform\\2.0\\System"));
  ASSERT_TRUE(key.SetText("$DATAPATH", "/srv/from-registry/"));
  EXPECT_EQ(Obpsdb().DataDirectory(), "/srv/from-registry/");
  ASSERT_TRUE(key.SetText("$DATAPATH", (long199 + "e").c_str()));
  EXPECT_EQ(Obpsdb().DataDirectory(), fallback);
  // A number under the same name is not a path, so it counts as no value at all.
  ASSERT_TRUE(key.SetNumber("$DATAPATH", 7));
  EXPECT_EQ(Obpsdb().DataDirectory(), fallback);

  // The machine-ID write creates the default folder even when "$DATAPATH"
  // names another one.
  fs::create_directories(root_.folder() + "/platform");
  // Filled in by hand because Database() installs a reader that always reports no data path.
  ObpsdbOptions options;
  options.identityRoot = root_.folder() + "/identity";
  options.readDataPath = [this](std::string* value) {
    *value = root_.folder() + "/platform/";
    return true;
  };
  Bytes16 id{};
  ASSERT_EQ(Obpsdb(options).GetMachineId(id.data()), 0u);
  EXPECT_TRUE(fs::exists(root_.folder() + "/platform/ObpsdbServer.dat"));
  EXPECT_TRUE(fs::is_directory(fallback));
}

}  // namespace
}  // namespace obgw
