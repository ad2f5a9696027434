/*
 * Checks the profile-file functions against real files in a scratch folder, and the struct
 * encoding also on its own. The file tests write exact bytes, call the function, and compare its
 * result, the output buffer or the bytes then on disk, so line endings and line order count as
 * much as values. A struct is stored as hex digits followed by a one-byte checksum. Struct reads
 * and writes answer 0 or an errno value.
 */
#include "registration/profile_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace obgw {
namespace {

namespace fs = std::filesystem;

class ProfileFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/obgw-profile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/db.dat";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary, so it is flushed and closed at the end of the statement, before a
  // test opens the file again.
  void Write(const std::string& content) const { std::ofstream(path_, std::ios::binary) << content; }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Gives names of one fixed width, which makes list offsets computable: 57 becomes 0x1039, padded
  // with zeros to 16 digits, and with its NUL fills the 17-byte array.
  static std::string Name(int i) {
    char name[17];
    (void)std::snprintf(name, sizeof(name), "%016X", 0x1000 + i);
    return name;
  }
  void WriteSections(int count) const {
    std::string content;
    for (int i = 0; i < count; ++i) {
      content += "[" + Name(i) + "]\nk=v\n";
    }
    Write(content);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ProfileFileTest, SectionNameListIsDoubleNulTerminatedInFileOrder) {
  Write("; comment\nstray=1\n[Second]\na=1\n  [ First ]  \r\nb=2\n[second]\n");
  char buffer[64];
  std::memset(buffer, 'x', sizeof(buffer));
  // The length is given because the text holds NULs: 7 + 6 + 7 bytes for the three names and one
  // closing NUL make 21, of which the returned count leaves out the last.
  const std::string expected("Second\0First\0second\0\0", 21);
  EXPECT_EQ(GetProfileSectionNames(buffer, sizeof(buffer), path_), 20u);
  EXPECT_EQ(std::string(buffer, 21), expected);
  // Exactly fitting is not a cut.
  EXPECT_EQ(GetProfileSectionNames(buffer, 21, path_), 20u);
  EXPECT_EQ(std::string(buffer, 21), expected);

  fs::remove(path_);
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(GetProfileSectionNames(buffer, sizeof(buffer), path_), 0u);
  EXPECT_EQ(std::string(buffer, 2), std::string(2, '\0'));
}

TEST_F(ProfileFileTest, LongSectionNameListIsCutWithTwoNuls) {
  // 16-character names take 17 bytes each: 58 fit whole into 998 bytes, the
  // 59th keeps only its first 12 characters.
  WriteSections(60);
  std::vector<char> small(1000, 'x');
  ASSERT_EQ(GetProfileSectionNames(small.data(), 1000, path_), 998u);
  EXPECT_EQ(std::string(small.data() + std::size_t{57} * 17, 17), Name(57) + std::string(1, '\0'));
  // Entry 58 begins at 58 * 17 = 986; 12 characters and two NULs end exactly at byte 1000.
  EXPECT_EQ(std::string(small.data() + std::size_t{58} * 17, 14),
            Name(58).substr(0, 12) + std::string(2, '\0'));

  std::vector<char> large(10000, 'x');
  EXPECT_EQ(GetProfileSectionNames(large.data(), 10000, path_), 60u * 17);
  WriteSections(600);
  // 600 names need 10200 bytes, so the count is again the buffer size less the two NULs; the 60
  // names above fitted uncut with 1020.
  EXPECT_EQ(GetProfileSectionNames(large.data(), 10000, path_), 9998u);
  EXPECT_EQ(large[9998], '\0');
  EXPECT_EQ(large[9999], '\0');
}

TEST_F(ProfileFileTest, StructValueIsUpperCaseHexWithChecksum) {
  const std::uint8_t bytes[] = {0x00, 0xAB, 0xFF, 0x10};
  // 0xAB + 0xFF + 0x10 = 0x1BA: checksum BA.
  EXPECT_EQ(EncodeProfileStruct(bytes, sizeof(bytes)), "00ABFF10BA");

  struct Case {
    const char* text;
    bool ok;
  };
  // Lower case digits are accepted; a wrong sum, an odd digit count, a byte too many, a non-hex
  // digit and empty text are refused.
  const Case cases[] = {
      {"00ABFF10BA", true},    {"00abff10ba", true},  {"00ABFF10BB", false}, {"00ABFF1BA", false},
      {"00ABFF10BA00", false}, {"00ABFG10BA", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The first byte starts as 1 while the decoded one is 0, so a write before the checksum is
    // verified would show.
    std::uint8_t out[4] = {1, 2, 3, 4};
    EXPECT_EQ(DecodeProfileStruct(c.text, out, sizeof(out)), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::memcmp(out, bytes, 4), 0);
    } else {
      EXPECT_EQ(out[0], 1);  // untouched
    }
  }
}

TEST_F(ProfileFileTest, StructReadAndWriteThroughTheFile) {
  std::vector<std::uint8_t> record(1024);
  for (std::size_t i = 0; i < record.size(); ++i) {
    record[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  ASSERT_EQ(WriteProfileStruct(path_, "Client", "Secret", record.data(), 1024), 0u);
  std::vector<std::uint8_t> back(1024);
  ASSERT_EQ(GetProfileStruct(path_, "CLIENT", "secret", back.data(), 1024), 0u);
  EXPECT_EQ(back, record);
  const std::string text = Read();
  EXPECT_EQ(text, "[Client]\nSecret=" + EncodeProfileStruct(record.data(), 1024) + "\n");

  // A wrong checksum, or a size that does not match, cannot be read.
  std::string bad = text;
  // The last character is the newline, so this alters the final checksum digit, to another valid
  // hex digit, and leaves the data intact.
  bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';
  Write(bad);
  EXPECT_EQ(GetProfileStruct(path_, "Client", "Secret", back.data(), 1024),
            static_cast<std::uint32_t>(EBADMSG));
  Write(text);
  EXPECT_EQ(GetProfileStruct(path_, "Client", "Secret", back.data(), 1023),
            static_cast<std::uint32_t>(EBADMSG));
  EXPECT_EQ(GetProfileStruct(path_, "Client", "Other", back.data(), 1024),
            static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(GetProfileStruct(path_, "Nobody", "Secret", back.data(), 1024),
            static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(GetProfileStruct(dir_ + "/missing.dat", "Client", "Secret", back.data(), 1024),
            static_cast<std::uint32_t>(ENOENT));
}

TEST_F(ProfileFileTest, WritesKeepEverythingElse) {
  Write("; kept\r\n[A]\r\nx = 1\r\n\r\n[B]\ny=2\n");
  ASSERT_EQ(WriteProfileString(path_, "a", "X", "9"), 0u);  // replaces, any case
  ASSERT_EQ(WriteProfileString(path_, "A", "z", "3"), 0u);  // after the last line of [A]
  ASSERT_EQ(WriteProfileString(path_, "C", "w", "4"), 0u);  // new section at the end
  // The replaced line takes the new spelling and a plain LF, z lands before the blank line that
  // ends [A], and untouched lines keep their CR.
  EXPECT_EQ(Read(), "; kept\r\n[A]\r\nX=9\nz=3\n\r\n[B]\ny=2\n[C]\nw=4\n");

  ASSERT_EQ(DeleteProfileSection(path_, "a"), 0u);
  EXPECT_EQ(Read(), "; kept\r\n[B]\ny=2\n[C]\nw=4\n");
  EXPECT_EQ(DeleteProfileSection(path_, "A"), static_cast<std::uint32_t>(ENOENT));

  for (const char* name : {"", " lead", "trail ", "a]b", "a[b", "a=b", "new\nline"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsValidProfileSectionName(name));
    EXPECT_EQ(WriteProfileString(path_, name, "k", "v"), static_cast<std::uint32_t>(EINVAL));
  }
  EXPECT_EQ(WriteProfileString(path_, "B", "k", "two\nlines"), static_cast<std::uint32_t>(EINVAL));
  EXPECT_EQ(Read(), "; kept\r\n[B]\ny=2\n[C]\nw=4\n");
}

TEST_F(ProfileFileTest, NewFileIsPrivateAndExistingModeIsKept) {
  // With the umask cleared, the mode seen below is the one the writer asked for; the umask belongs
  // to the whole process, hence the restore.
  const mode_t old = ::umask(0);
  ASSERT_EQ(WriteProfileString(path_, "S", "k", "v"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_EQ(WriteProfileString(path_, "S", "k", "w"), 0u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ::umask(old);
  // No temporary file is left behind, and a missing folder is an error.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_EQ(WriteProfileString(dir_ + "/no/db.dat", "S", "k", "v"), static_cast<std::uint32_t>(ENOENT));
}

}  // namespace
}  // namespace obgw
