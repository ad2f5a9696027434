/*
 * Checks how a machine identity is found, written into a fixed-size buffer and cached. Most
 * end-to-end cases build a small folder tree that stands for "/", pass its path to the function
 * under test and compare the whole buffer with Expected. Smaller tests feed serials and firmware
 * texts straight to the helpers, which pins down the byte rules without files. The last test reads
 * the real machine and skips itself when no source is readable there.
 */
#include "registration/machine_identity.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace obgw {
namespace {

namespace fs = std::filesystem;
using Buffer = std::array<std::uint8_t, kMachineIdentitySize>;

// The buffer a source should leave: prepared bytes, then the identity text.
Buffer Expected(const std::string& text) {
  Buffer b{};
  // The bytes behind the text come from the same preparation the code uses, so a comparison covers
  // the whole buffer. The copy below has no bounds check: `text` must fit in the buffer.
  PrepareIdentityBuffer(b.data());
  std::copy(text.begin(), text.end(), b.begin());
  return b;
}

// A folder that stands for "/" with only the files a case needs.
class FixtureRoot {
 public:
  FixtureRoot() {
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array.
    char pattern[] = "/tmp/obgw-identity-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  // remove_all deletes symbolic links themselves and does not follow them.
  ~FixtureRoot() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

  void File(const std::string& rel, const std::string& content) const {
    // `rel` starts with "/", so it is appended as a string; joining it with the path operator
    // would drop the fixture root.
    fs::create_directories(fs::path(path_ + rel).parent_path());
    // The temporary stream closes at the end of the statement, so the content is there for the
    // next call. An existing file is truncated and rewritten in place.
    std::ofstream(path_ + rel, std::ios::binary) << content;
  }
  void Link(const std::string& rel, const std::string& target) const {
    fs::create_directories(fs::path(path_ + rel).parent_path());
    // The target is stored as given and resolved from the link's own folder: from /sys/dev/block,
    // "../../devices/virtual/block/vda" leads to /sys/devices/virtual/block/vda inside the
    // fixture.
    fs::create_directory_symlink(target, path_ + rel);
  }
  // Files (path to content) and directory links (path to target) at once.
  void Fill(const std::map<std::string, std::string>& files,
            const std::map<std::string, std::string>& links) const {
    for (const auto& [rel, content] : files) {
      File(rel, content);
    }
    for (const auto& [rel, target] : links) {
      Link(rel, target);
    }
  }

 private:
  std::string path_;
};

std::string MountinfoRootOn(const std::string& number, const std::string& source = "/dev/vda") {
  // The /proc line also has a "/", but as its root field; only the second line has it as mount
  // point. The optional "shared:1" means the source has to be located by the "-" separator and not
  // by a fixed position.
  return "22 1 0:21 / /proc rw - proc proc rw\n"
         "35 1 " +
         number + " / / rw,relatime shared:1 - ext4 " + source + " rw\n";
}

std::string VpdPage(const std::string& serial) {
  // A four-byte header with page code 0x80 and the length in its last byte, so serials must stay
  // below 256 characters. The brace list keeps the zero bytes, at which a string literal would
  // end, and needs the casts because narrowing is an error there.
  std::string page = {0x00, static_cast<char>(0x80), 0x00, static_cast<char>(serial.size())};
  return page + serial;
}

// When `found` is false, the case expects kNone and an empty identity, which means a buffer with
// its prepared bytes alone.
struct SourceCase {
  const char* name;
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> links;
  bool found;
  IdentitySource source;
  std::string identity;
};

TEST(MachineIdentityTest, SourcesInOrderFromAFixtureRoot) {
  const std::string dmi = "/sys/class/dmi/id/";
  // The first case offers every kind of source, so it shows that the disk wins over firmware and
  // machine-id. Later cases take sources away or blank them to reach the next one. In the SCSI
  // case the page holds 22 characters and the first 20 count, blanks included. In the NVMe case
  // the "device" link to ".." leads from the disk's folder up to the controller, where the serial
  // lies.
  const std::vector<SourceCase> cases = {
      {"whole disk with a kernel serial",
       {{"/proc/self/mountinfo", MountinfoRootOn("254:0")},
        {"/sys/devices/virtual/block/vda/serial", "VIRT-0042\n"},
        {"/sys/devices/virtual/block/vda/uevent", "MAJOR=254\nDEVNAME=vda\n"},
        {dmi + "product_serial", "ABCD\n"},
        {dmi + "product_uuid", "EFGHIJKL\n"},
        {"/etc/machine-id", "0123456789abcdef0123456789abcdef\n"}},
       {{"/sys/dev/block/254:0", "../../devices/virtual/block/vda"}},
       true,
       IdentitySource::kDisk,
       "VIRT-0042"},
      {"partition of a SCSI disk: 20 serial bytes, leading blanks kept",
       {{"/proc/self/mountinfo", MountinfoRootOn("8:1", "/dev/sda1")},
        {"/sys/devices/pci/host0/sda/sda1/partition", "1\n"},
        {"/sys/devices/pci/host0/sda/device/vpd_pg80", VpdPage("    WD-WCC4N1234567XYZ")}},
       {{"/sys/dev/block/8:1", "../../devices/pci/host0/sda/sda1"}},
       true,
       IdentitySource::kDisk,
       "    WD-WCC4N1234567X"},
      {"NVMe serial on the controller; the later mount of / wins",
       {{"/proc/self/mountinfo", MountinfoRootOn("8:0") + MountinfoRootOn("259:1", "/dev/nvme0n1p1")},
        {"/sys/devices/pci/nvme0/nvme0n1/nvme0n1p1/partition", "1\n"},
        {"/sys/devices/pci/nvme0/serial", "S4EWNX0R123456\n"}},
       {{"/sys/dev/block/259:1", "../../devices/pci/nvme0/nvme0n1/nvme0n1p1"},
        {"/sys/devices/pci/nvme0/nvme0n1/device", ".."}},
       true,
       IdentitySource::kDisk,
       "S4EWNX0R123456"},
      {"anonymous device number: the mount source names the disk",
       {{"/proc/self/mountinfo", MountinfoRootOn("0:31", "/dev/sdb")},
        {"/sys/devices/pci/sdb/serial", "BTRFS-DISK\n"}},
       {{"/sys/class/block/sdb", "../../devices/pci/sdb"}},
       true,
       IdentitySource::kDisk,
       "BTRFS-DISK"},
      {"mapped device: the serial of the disk below it",
       {{"/proc/self/mountinfo", MountinfoRootOn("253:0", "/dev/mapper/vg-root")},
        {"/sys/devices/virtual/block/dm-0/dm/name", "vg-root\n"},
        {"/sys/devices/pci/sda/sda2/partition", "2\n"},
        {"/sys/devices/pci/sda/serial", "UNDER-LVM\n"}},
       {{"/sys/dev/block/253:0", "../../devices/virtual/block/dm-0"},
        {"/sys/devices/virtual/block/dm-0/slaves/sda2", "../../../../pci/sda/sda2"}},
       true,
       IdentitySource::kDisk,
       "UNDER-LVM"},
      {"blank disk serial falls to the firmware: quarters reordered",
       {{"/proc/self/mountinfo", MountinfoRootOn("254:0")},
        {"/sys/devices/virtual/block/vda/serial", "    \n"},
        {dmi + "product_serial", "ABCD\n"},
        {dmi + "product_uuid", "EFGHIJKL\n"},
        {"/etc/machine-id", "0123456789abcdef0123456789abcdef\n"}},
       {{"/sys/dev/block/254:0", "../../devices/virtual/block/vda"}},
       true,
       IdentitySource::kFirmware,
       "DEFABCJKLGHI"},
      {"firmware uuid unreadable: machine-id",
       {{dmi + "product_serial", "ABCD\n"}, {"/etc/machine-id", "0123456789abcdef0123456789abcdef\n"}},
       {},
       true,
       IdentitySource::kMachineIdFile,
       "0123456789abcdef0123456789abcdef"},
      {"empty firmware values: machine-id",
       {{dmi + "product_serial", "\n"}, {dmi + "product_uuid", "\n"}, {"/etc/machine-id", "fedcba98\n"}},
       {},
       true,
       IdentitySource::kMachineIdFile,
       "fedcba98"},
      {"machine-id not yet written at first boot",
       {{"/etc/machine-id", "uninitialized\n"}},
       {},
       false,
       IdentitySource::kNone,
       ""},
      {"no source at all", {}, {}, false, IdentitySource::kNone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureRoot root;
    root.Fill(c.files, c.links);
    Buffer buffer;
    // A filler that shows any byte the call leaves unwritten, also when no source is found.
    buffer.fill(0x5A);
    // Starts as a real source, so the cases without one prove that kNone is written.
    IdentitySource source = IdentitySource::kDisk;
    EXPECT_EQ(GetMachineIdentity(buffer.data(), root.path(), &source), c.found);
    EXPECT_EQ(source, c.source);
    EXPECT_EQ(buffer, Expected(c.identity));
  }
}

TEST(MachineIdentityTest, IdentifyDataSerialIsWordsTenToNineteenByteSwapped) {
  std::array<std::uint8_t, 512> identify{};
  const std::string serial = "  S1ZNNX0K123456  ";  // 18 characters, then two zero bytes
  for (std::size_t i = 0; i < serial.size(); ++i) {
    // Each 16-bit word holds its first character in the high byte, which comes second in memory.
    // Index 0 goes to byte 21 and index 1 to byte 20; the 18 characters fill bytes 20 to 37, and
    // 38 and 39 stay zero.
    identify[20 + (i ^ 1)] = static_cast<std::uint8_t>(serial[i]);
  }
  // Bytes 18 and 40 lie just outside the range 20 to 39, so reading a word too early or too late
  // shows up.
  identify[18] = 'x';  // word 9 and word 20 are not part of it
  identify[40] = 'y';
  // All 20 bytes come back, zeros included; ending the text at the first zero is left to
  // WriteDiskSerial.
  EXPECT_EQ(SerialFromIdentifyData(identify.data()), serial + std::string(2, '\0'));

  Buffer buffer;
  PrepareIdentityBuffer(buffer.data());
  ASSERT_TRUE(WriteDiskSerial(SerialFromIdentifyData(identify.data()), buffer.data()));
  // The blanks at both ends are part of the identity.
  EXPECT_EQ(buffer, Expected(serial));
}

TEST(MachineIdentityTest, DiskSerialByteRules) {
  struct Case {
    std::string serial;
    bool written;
    std::string identity;
  };
  // A serial is cut at 20 characters and ends at its first zero byte. One that is empty, all
  // blanks or starts with a zero byte is refused, and the prepared buffer must then be unchanged.
  const std::vector<Case> cases = {
      {"   SPACES-FIRST-0001", true, "   SPACES-FIRST-0001"},
      {std::string("TWELVE-CHARS") + std::string(8, '\0'), true, "TWELVE-CHARS"},  // then 8 x 0xFF, 0
      {"TWENTY-ONE-CHARACTERS", true, "TWENTY-ONE-CHARACTER"},
      {std::string(20, ' '), false, ""},
      {std::string("\0ABC", 4), false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    Buffer buffer;
    PrepareIdentityBuffer(buffer.data());
    EXPECT_EQ(WriteDiskSerial(c.serial, buffer.data()), c.written);
    EXPECT_EQ(buffer, Expected(c.identity));
  }
  // Literal values, because Expected shares PrepareIdentityBuffer with the code and would hide a
  // change in it. The 12 characters take bytes 0 to 11, 0xFF follows up to byte 19, then 0.
  Buffer twelve = Expected("TWELVE-CHARS");
  EXPECT_EQ(twelve[11], 'S');
  EXPECT_EQ(twelve[12], 0xFF);
  EXPECT_EQ(twelve[19], 0xFF);
  EXPECT_EQ(twelve[20], 0);
}

TEST(MachineIdentityTest, FirmwareTextJoinAndLength) {
  // The joined 12 characters split into ABC, DEF, GHI and JKL; each pair of quarters then swaps
  // places.
  EXPECT_EQ(JoinFirmwareIdentity("ABCD", "EFGHIJKL"), "DEFABCJKLGHI");
  // 14 characters, q = 3: the last piece takes the remainder.
  EXPECT_EQ(JoinFirmwareIdentity("ABCDEFG", "HIJKLMN"), "DEFABCJKLMNGHI");
  // Two characters give a quarter length of 0, so the last piece is the whole text and the order
  // does not change.
  EXPECT_EQ(JoinFirmwareIdentity("AB", ""), "AB");
  EXPECT_EQ(JoinFirmwareIdentity("", ""), "");

  std::string hundred;
  for (int i = 0; i < 100; ++i) {
    hundred += static_cast<char>('A' + i % 26);
  }
  // One length that just fits and two that are cut: each must leave the same 79 characters and a
  // zero in byte 79.
  for (const std::size_t size : {79u, 80u, 100u}) {
    SCOPED_TRACE(size);
    Buffer buffer;
    PrepareIdentityBuffer(buffer.data());
    WriteTextIdentity(hundred.substr(0, size), buffer.data());
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 79), hundred.substr(0, 79));
    EXPECT_EQ(buffer[79], 0);
  }
}

// The kept identity is read again when the file it came from changes or
// goes, whichever source gave it; a file that has just changed is never
// trusted by its stamp.
TEST(MachineIdentityTest, CachedIdentityFollowsTheFileItCameFrom) {
  const std::string dmi = "/sys/class/dmi/id/";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> links;
    std::string identity;
    std::string changedFile;
    std::string changedContent;
    std::string changedIdentity;
  };
  // Each case has one source only, so losing its file cannot be covered by another. The changed
  // text also differs in length from the first.
  const std::vector<Case> cases = {
      {"disk serial in sysfs",
       {{"/proc/self/mountinfo", MountinfoRootOn("254:0")},
        {"/sys/devices/virtual/block/vda/serial", "VIRT-0042\n"},
        {"/sys/devices/virtual/block/vda/uevent", "MAJOR=254\nDEVNAME=vda\n"}},
       {{"/sys/dev/block/254:0", "../../devices/virtual/block/vda"}},
       "VIRT-0042",
       "/sys/devices/virtual/block/vda/serial",
       "VIRT-0077-B\n",
       "VIRT-0077-B"},
      {"firmware, its second file changed",
       {{dmi + "product_serial", "ABCD\n"}, {dmi + "product_uuid", "EFGHIJKL\n"}},
       {},
       JoinFirmwareIdentity("ABCD", "EFGHIJKL"),
       dmi + "product_uuid",
       "MNOPQRSTUV\n",
       JoinFirmwareIdentity("ABCD", "MNOPQRSTUV")},
      {"machine-id",
       {{"/etc/machine-id", "0123456789abcdef0123456789abcdef\n"}},
       {},
       "0123456789abcdef0123456789abcdef",
       "/etc/machine-id",
       "fedcba98\n",
       "fedcba98"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so an identity kept for the previous root must not be answered
    // here.
    FixtureRoot root;
    root.Fill(c.files, c.links);
    Buffer buffer{};
    ASSERT_TRUE(CachedMachineIdentity(buffer.data(), root.path(), 0));
    EXPECT_EQ(buffer, Expected(c.identity));
    // The same question again with nothing changed: a kept answer must equal the one just read.
    ASSERT_TRUE(CachedMachineIdentity(buffer.data(), root.path(), 0));
    EXPECT_EQ(buffer, Expected(c.identity));
    root.File(c.changedFile, c.changedContent);
    ASSERT_TRUE(CachedMachineIdentity(buffer.data(), root.path(), 0));
    EXPECT_EQ(buffer, Expected(c.changedIdentity));
    fs::remove(root.path() + c.changedFile);
    // The file is gone, so the kept identity must not be answered any more. In the firmware case
    // one of the two files is still there, which is not enough.
    EXPECT_FALSE(CachedMachineIdentity(buffer.data(), root.path(), 0));
    root.File(c.changedFile, c.changedContent);
    // The failure just before must not stick once the file is back.
    ASSERT_TRUE(CachedMachineIdentity(buffer.data(), root.path(), 0));
    EXPECT_EQ(buffer, Expected(c.changedIdentity));
  }

  // Rewritten in place to the same size at once: size, inode and the
  // coarse file times may all stay, so only the wait for a settled file
  // keeps the old text from being kept.
  FixtureRoot root;
  Buffer buffer{};
  // Every id makes a file of 9 bytes, so the size never tells them apart. The calls leave out the
  // third argument, unlike the zero passed above.
  for (const char* id : {"aaaaaaaa", "bbbbbbbb", "cccccccc"}) {
    root.File("/etc/machine-id", std::string(id) + "\n");
    ASSERT_TRUE(CachedMachineIdentity(buffer.data(), root.path()));
    EXPECT_EQ(buffer, Expected(id));
  }
}

TEST(MachineIdentityTest, ThisMachineAnswersTheSameEachTime) {
  Buffer first;
  Buffer second;
  IdentitySource source = IdentitySource::kNone;
  // Some machines, such as containers, may offer no readable source, which is no failure of the
  // code.
  if (!GetMachineIdentity(first.data(), "/", &source)) {
    GTEST_SKIP() << "no identity source readable on this machine";
  }
  // Called with the default arguments, which must give the same result as the explicit "/" above.
  ASSERT_TRUE(GetMachineIdentity(second.data()));
  EXPECT_EQ(first, second);
  EXPECT_NE(source, IdentitySource::kNone);
}

}  // namespace
}  // namespace obgw
