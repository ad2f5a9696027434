/*
 * Checks a registry stored as .reg text, one hive file per root key, together with the parser,
 * import and export that share this syntax. Most tests write through a hive object and then look
 * at the result twice: through queries and in the text of the file itself. Calls answer with a
 * RegStatus and leave the reason in an error string, which for syntax errors begins with the
 * source name and line. Bad input text is kInvalid, while a bad hive file on disk is kCorrupt and
 * must stay as it is.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/registry_hive.h"
#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

// Copies by the view's length, so NUL bytes inside the text survive. A plain literal converts only
// up to its first NUL, which is why callers with NULs pass an explicit length.
std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

RegistryValue Value(std::string name, std::uint32_t type, std::vector<std::uint8_t> data) {
  return RegistryValue{std::move(name), type, std::move(data)};
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class HiveTest : public ::testing::Test {
 protected:
  // Must stay declared before dir_: members are initialised in declaration order, and dir_ is
  // built from root_.path().
  testsupport::TempSystemRoot root_{"hive"};
  // Where the system root keeps the hives.
  const std::string dir_ = root_.path() + "/registry";

  // Gives a new object on each call, so a test can check that a change reached the file and not
  // just the object that made it.
  RegistryHive Hive(RegistryRoot root = RegistryRoot::HKEY_LOCAL_MACHINE) { return RegistryHive(root, dir_); }

  std::string error_;
};

TEST_F(HiveTest, EveryTypeSurvivesTheFile) {
  // The explicit lengths count the closing NUL: C:\dir "q" has 10 characters, so 11 bytes. Data
  // that does not suit its type, such as a two-byte dword or a string without a NUL, is listed
  // because it must come back byte for byte too.
  const std::vector<RegistryValue> values = {
      Value("Text", REG_SZ, Bytes(std::string_view("C:\\dir \"q\"\0", 11))),
      Value("Empty", REG_SZ, {0}),
      Value("TwoLines", REG_SZ, Bytes(std::string_view("a\nb\0", 4))),  // not one quoted line: hex(1)
      Value("NoNul", REG_SZ, Bytes("abc")),
      Value("Expand", REG_EXPAND_SZ, Bytes(std::string_view("%HOME%\\x\0", 9))),
      Value("Multi", REG_MULTI_SZ, Bytes(std::string_view("a\0bc\0\0", 6))),
      Value("Number", REG_DWORD, {0x1c, 0, 0, 0}),
      Value("Max", REG_DWORD, {0xff, 0xff, 0xff, 0xff}),
      Value("ShortDword", REG_DWORD, {1, 2}),
      Value("Blob", REG_BINARY, {0x00, 0xab, 0xff}),
      Value("NoBytes", REG_BINARY, {}),
      Value("Quad", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}),
      Value("Nothing", REG_NONE, {}),
      Value("", REG_SZ, Bytes(std::string_view("default\0", 8))),
  };
  RegistryHive hive = Hive();
  for (const RegistryValue& value : values) {
    ASSERT_EQ(hive.SetValue("Software\\Gw", value, true, error_), RegStatus::kOk) << error_;
  }
  // Reads start after the last write, so a value damaged by a later write to the same key would
  // show up here.
  for (const RegistryValue& value : values) {
    RegistryValue read;
    ASSERT_EQ(hive.QueryValue("Software\\Gw", value.name, read, error_), RegStatus::kOk) << value.name;
    EXPECT_EQ(read, value) << value.name;
  }

  const std::string text = ReadFile(hive.FilePath());
  EXPECT_EQ(hive.FilePath(), dir_ + "/HKEY_LOCAL_MACHINE.reg");
  // rfind with position 0 can match only at the start, so this is a "starts with" test; the same
  // idiom checks error prefixes further down.
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0U) << text;
  // Each type has its own notation. A REG_DWORD of exactly four bytes is written as a number,
  // lowest byte first in the data: 1c 00 00 00 becomes dword:0000001c. With two bytes it falls
  // back to hex(4). The digit in hex(n) is the type number in hexadecimal, so REG_QWORD, type 11,
  // is hex(b), while REG_BINARY is plain hex. The unnamed value is written as @. The parent key
  // Software gets a section of its own although no value was set in it.
  for (const char* line :
       {"[HKEY_LOCAL_MACHINE\\Software]\n", "[HKEY_LOCAL_MACHINE\\Software\\Gw]\n",
        "\"Text\"=\"C:\\\\dir \\\"q\\\"\"\n", "\"Empty\"=\"\"\n", "\"TwoLines\"=hex(1):61,0a,62,00\n",
        "\"Expand\"=hex(2):25,48,4f,4d,45,25,5c,78,00\n", "\"Multi\"=hex(7):61,00,62,63,00,00\n",
        "\"Number\"=dword:0000001c\n", "\"ShortDword\"=hex(4):01,02\n", "\"Blob\"=hex:00,ab,ff\n",
        "\"NoBytes\"=hex:\n", "\"Quad\"=hex(b):01,02,03,04,05,06,07,08\n", "@=\"default\"\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST(RegText, ReadsHandWrittenForms) {
  // Collects forms that people and other tools write but the hive tests above do not produce: a
  // UTF-8 byte order mark, CRLF line ends, a comment, a root name in lower case, a hex list
  // continued over two lines, blanks around the equals sign, and an upper-case DWORD with fewer
  // than eight digits.
  const std::string text =
      "\xef\xbb\xbfWindows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[hkey_local_machine\\Software\\Gw]\r\n"
      "\"Long\"=hex(7):61,00,62,00,\\\r\n"
      "  63,00,00,00\r\n"
      "\"D\" = DWORD:1C\r\n"
      "\"Gone\"=-\r\n"
      "[-HKEY_CURRENT_USER\\Old]\r\n";
  std::vector<RegSection> sections;
  std::string error;
  ASSERT_TRUE(ParseRegText(text, "in.reg", sections, error)) << error;
  ASSERT_EQ(sections.size(), 2U);
  EXPECT_EQ(sections[0].root, RegistryRoot::HKEY_LOCAL_MACHINE);
  EXPECT_EQ(sections[0].subkey, "Software\\Gw");
  // The deletion line counts as an entry, so three value lines give three entries; the parser
  // records what to remove and leaves the removing to the import.
  ASSERT_EQ(sections[0].entries.size(), 3U);
  EXPECT_EQ(sections[0].entries[0].value,
            Value("Long", REG_MULTI_SZ, std::vector<std::uint8_t>{'a', 0, 'b', 0, 'c', 0, 0, 0}));
  EXPECT_EQ(sections[0].entries[1].value, Value("D", REG_DWORD, {0x1c, 0, 0, 0}));
  EXPECT_TRUE(sections[0].entries[2].remove);
  // A minus sign inside the brackets marks the whole key for removal, as opposed to a minus after
  // the equals sign, which marks one value.
  EXPECT_TRUE(sections[1].removeKey);
  EXPECT_EQ(sections[1].root, RegistryRoot::HKEY_CURRENT_USER);
}

TEST(RegText, ErrorsNameSourceAndLine) {
  const std::string header = "Windows Registry Editor Version 5.00\n\n";
  const struct {
    std::string text;
    std::string where;
  } cases[] = {
      {"", "x.reg:1:"},
      {"REGEDIT5\n", "x.reg:1:"},
      {"\xff\xfeW", "x.reg:1: UTF-16"},
      {header + "\"A\"=\"x\"\n", "x.reg:3: value line before"},
      {header + "[HKEY_NOWHERE\\A]\n", "x.reg:3: unknown root"},
      {header + "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", "x.reg:3: invalid key name"},
      {header + "[HKEY_LOCAL_MACHINE\\A\n", "x.reg:3:"},
      {header + "[HKEY_LOCAL_MACHINE\\A]\n\"A\"=\"unterminated\n", "x.reg:4: missing closing"},
      {header + "[HKEY_LOCAL_MACHINE\\A]\n\"A\"=\"a\\tb\"\n", "x.reg:4: unknown escape"},
      {header + "[HKEY_LOCAL_MACHINE\\A]\n\"A\"=dword:123456789\n", "x.reg:4: dword"},
      {header + "[HKEY_LOCAL_MACHINE\\A]\n\"A\"=dword:xyz\n", "x.reg:4: dword"},
      {header + "[HKEY_LOCAL_MACHINE\\A]\n\"A\"=hex:0g\n", "x.reg:4: bad byte"},
      {header + "[HKEY_LOCAL_MACHINE\\A]\n\"A\"=hex:123\n", "x.reg:4: bad byte"},
      {header + "[HKEY_LOCAL_MACHINE\\A]\n\"A\"=hex(7:00\n", "x.reg:4: bad type"},
      {header + "[HKEY_LOCAL_MACHINE\\A]\n\"A\"=hex:00,\\\n", "x.reg:4: hex list continues"},
      {header + "[HKEY_LOCAL_MACHINE\\A]\n\"A\"=text\n", "x.reg:4: unknown value data"},
      {header + "[HKEY_LOCAL_MACHINE\\A]\n\"A\"\"x\"\n", "x.reg:4: expected '='"},
      {header + "[HKEY_LOCAL_MACHINE\\A]\n\"A\"=\"x\" junk\n", "x.reg:4: unexpected text"},
      {header + "[-HKEY_LOCAL_MACHINE\\A]\n\"A\"=\"x\"\n", "x.reg:4: value line under a removed key"},
      {header + "junk\n", "x.reg:3:"},
  };
  for (const auto& c : cases) {
    std::vector<RegSection> sections;
    std::string error;
    EXPECT_FALSE(ParseRegText(c.text, "x.reg", sections, error)) << c.text;
    // Just the beginning is compared, so the rest of a message may be reworded without touching
    // this table.
    EXPECT_EQ(error.rfind(c.where, 0), 0U) << "text: " << c.text << "\nerror: " << error;
  }
}

TEST_F(HiveTest, NamesIgnoreCaseAndKeepTheirFirstCase) {
  RegistryHive hive = Hive();
  ASSERT_EQ(hive.SetValue("Software\\Gw", Value("MaxClient", REG_SZ, {'a', 0}), true, error_),
            RegStatus::kOk);
  // The path differs in case from the key made above, so Sub must land below the existing
  // Software\Gw instead of starting a second tree. Its value is a separate one and keeps its own
  // spelling, MAXCLIENT.
  ASSERT_EQ(hive.SetValue("SOFTWARE\\gw\\Sub", Value("MAXCLIENT", REG_SZ, {'b', 0}), true, error_),
            RegStatus::kOk);
  // With creation turned off this works only if the key is found regardless of case. The data
  // changes to "c" while the name stays MaxClient.
  ASSERT_EQ(hive.SetValue("software\\GW", Value("MAXCLIENT", REG_SZ, {'c', 0}), false, error_),
            RegStatus::kOk);

  RegistryValue read;
  ASSERT_EQ(hive.QueryValue("sOfTwArE\\gW", "maxclient", read, error_), RegStatus::kOk);
  EXPECT_EQ(read.name, "MaxClient");
  EXPECT_EQ(read.data, (std::vector<std::uint8_t>{'c', 0}));

  std::vector<std::string> subkeys;
  std::vector<RegistryValue> values;
  ASSERT_EQ(hive.ListKey("SOFTWARE\\GW", subkeys, values, error_), RegStatus::kOk);
  // Subkeys are listed by their last component, not by full path.
  EXPECT_EQ(subkeys, std::vector<std::string>{"Sub"});
  ASSERT_EQ(values.size(), 1U);

  std::string text;
  ASSERT_EQ(hive.Export("software\\gw", text, error_), RegStatus::kOk);
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\Gw]\n\"MaxClient\"=\"c\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\Gw\\Sub]\n\"MAXCLIENT\"=\"b\"\n"), std::string::npos);
  // Exporting a key starts at that key; its parents are left out, though importing the text
  // creates them again.
  EXPECT_EQ(text.find("[HKEY_LOCAL_MACHINE\\Software]"), std::string::npos);
}

TEST_F(HiveTest, MissingKeysAndValues) {
  RegistryHive hive = Hive();
  RegistryValue read;
  EXPECT_EQ(hive.KeyExists("", error_), RegStatus::kOk);  // the root is always there
  EXPECT_EQ(hive.KeyExists("Software", error_), RegStatus::kNotFound);
  EXPECT_EQ(hive.QueryValue("Software", "X", read, error_), RegStatus::kNotFound);
  // Writing never creates the key unless asked to.
  EXPECT_EQ(hive.SetValue("Software", Value("X", REG_SZ, {0}), false, error_), RegStatus::kNotFound);
  EXPECT_NE(error_.find("key not found: HKEY_LOCAL_MACHINE\\Software"), std::string::npos) << error_;
  ASSERT_EQ(hive.CreateKey("Software", error_), RegStatus::kOk);
  // The key now exists, so the same status has a different cause than before: the value is
  // missing, not the key.
  EXPECT_EQ(hive.QueryValue("Software", "X", read, error_), RegStatus::kNotFound);
  EXPECT_EQ(hive.DeleteValue("Software", "X", error_), RegStatus::kNotFound);
  // The empty path means the root itself, which exists without being created and cannot be
  // deleted.
  EXPECT_EQ(hive.DeleteKey("", error_), RegStatus::kInvalid);
  // An empty component between two backslashes is refused before creation is considered, so asking
  // for the key to be created does not help.
  EXPECT_EQ(hive.SetValue("A\\\\B", Value("X", REG_SZ, {0}), true, error_), RegStatus::kInvalid);
  EXPECT_EQ(hive.SetValue("A", Value("bad\nname", REG_SZ, {0}), true, error_), RegStatus::kInvalid);
  EXPECT_EQ(hive.CreateKey(std::string(256, 'k'), error_), RegStatus::kInvalid);
}

TEST_F(HiveTest, DeleteKeyTakesItsSubkeysAndOnlyThem) {
  RegistryHive hive = Hive();
  ASSERT_EQ(hive.SetValue("A\\B\\C", Value("X", REG_SZ, {0}), true, error_), RegStatus::kOk);
  // Bee begins with the same letter as B. A delete that compared bare text prefixes would take
  // A\Bee along with A\B, so the match has to end at a backslash or at the end of the path.
  ASSERT_EQ(hive.SetValue("A\\Bee", Value("Y", REG_SZ, {0}), true, error_), RegStatus::kOk);
  ASSERT_EQ(hive.SetValue("A", Value("Z", REG_SZ, {0}), true, error_), RegStatus::kOk);
  ASSERT_EQ(hive.DeleteKey("a\\b", error_), RegStatus::kOk);
  EXPECT_EQ(hive.KeyExists("A\\B\\C", error_), RegStatus::kNotFound);
  EXPECT_EQ(hive.KeyExists("A\\B", error_), RegStatus::kNotFound);
  EXPECT_EQ(hive.KeyExists("A\\Bee", error_), RegStatus::kOk);
  EXPECT_EQ(hive.DeleteValue("a", "z", error_), RegStatus::kOk);
  RegistryValue read;
  EXPECT_EQ(hive.QueryValue("A", "Z", read, error_), RegStatus::kNotFound);
  // Deleting a key that is already gone is reported, not passed over as success.
  EXPECT_EQ(hive.DeleteKey("A\\B", error_), RegStatus::kNotFound);
}

TEST_F(HiveTest, UnparsableHiveIsNamedAndNeverOverwritten) {
  std::filesystem::create_directories(dir_);
  const std::string path = dir_ + "/HKEY_LOCAL_MACHINE.reg";
  const std::string broken =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software]\n\"A\"=dword:zz\n";
  WriteFile(path, broken);
  RegistryHive hive = Hive();
  RegistryValue read;
  EXPECT_EQ(hive.QueryValue("Software", "A", read, error_), RegStatus::kCorrupt);
  EXPECT_NE(error_.find(path + ":4:"), std::string::npos) << error_;
  // Without this, text left over from the query could satisfy the check on the write's own
  // message.
  error_.clear();
  // A write has to load the existing hive first. If a hive that fails to parse were treated as
  // empty, saving the new value would wipe out everything the file still holds.
  EXPECT_EQ(hive.SetValue("Software", Value("B", REG_SZ, {0}), true, error_), RegStatus::kCorrupt);
  EXPECT_NE(error_.find(path + ":4:"), std::string::npos) << error_;
  EXPECT_EQ(
      ImportRegText("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\X]\n", "in", error_, dir_),
      RegStatus::kCorrupt);
  EXPECT_EQ(ReadFile(path), broken);

  // A hive must hold only its own root's keys.
  WriteFile(path, "Windows Registry Editor Version 5.00\n\n[HKEY_USERS\\S]\n");
  EXPECT_EQ(hive.KeyExists("S", error_), RegStatus::kCorrupt);
  EXPECT_NE(error_.find(path + ":3:"), std::string::npos) << error_;
}

TEST_F(HiveTest, SeesFilesChangedBehindItsBack) {
  RegistryHive hive = Hive();
  ASSERT_EQ(hive.SetValue("K", Value("A", REG_SZ, {'1', 0}), true, error_), RegStatus::kOk);
  RegistryValue read;
  // Makes the object load the file once, so anything it keeps from that read is out of date after
  // the rewrite below.
  ASSERT_EQ(hive.QueryValue("K", "A", read, error_), RegStatus::kOk);
  // Same length as before: only the file's identity tells the change apart.
  WriteFile(hive.FilePath(),
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\n\"A\"=\"2\"\n");
  ASSERT_EQ(hive.QueryValue("K", "A", read, error_), RegStatus::kOk);
  EXPECT_EQ(read.data, (std::vector<std::uint8_t>{'2', 0}));
}

TEST_F(HiveTest, ImportAppliesEveryRootAndExportReadsBack) {
  const std::string text =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Gw]\n\"Port\"=dword:00000050\n\"Old\"=\"x\"\n\n"
      "[HKEY_CURRENT_USER\\Software\\Gw\\Sub]\n@=\"d\"\n";
  // One text holds sections for two roots, so a single import has to update two hive files.
  ASSERT_EQ(ImportRegText(text, "a.reg", error_, dir_), RegStatus::kOk) << error_;
  const std::string second =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Gw]\n\"Old\"=-\n\n"
      "[-HKEY_CURRENT_USER\\Software\\Gw\\Sub]\n";
  ASSERT_EQ(ImportRegText(second, "b.reg", error_, dir_), RegStatus::kOk) << error_;
  // The value line has no key above it. The fault lies in the text handed in, so the status is
  // kInvalid and the position refers to c.reg, not to a hive file.
  EXPECT_EQ(ImportRegText("Windows Registry Editor Version 5.00\n\"A\"=\"x\"\n", "c.reg", error_, dir_),
            RegStatus::kInvalid);
  EXPECT_NE(error_.find("c.reg:2:"), std::string::npos) << error_;

  std::string exported;
  ASSERT_EQ(Hive().Export("software\\gw", exported, error_), RegStatus::kOk);
  // Comparing the whole text also proves that "Old" is gone. The port is 0x50, which is 80, padded
  // to eight digits.
  EXPECT_EQ(exported,
            "Windows Registry Editor Version "
            "5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Gw]\n\"Port\"=dword:00000050\n");
  // This key was never named in a section of its own; it came into being as the parent of Sub and
  // must outlive the removal of Sub.
  EXPECT_EQ(Hive(RegistryRoot::HKEY_CURRENT_USER).KeyExists("Software\\Gw", error_), RegStatus::kOk);
  EXPECT_EQ(Hive(RegistryRoot::HKEY_CURRENT_USER).KeyExists("Software\\Gw\\Sub", error_),
            RegStatus::kNotFound);

  // An export imports back to the same tree.
  std::string whole;
  ASSERT_EQ(Hive().Export("", whole, error_), RegStatus::kOk);
  // Software is the one top-level key in this hive, so deleting it leaves nothing that could make
  // the import below look complete by accident.
  ASSERT_EQ(Hive().DeleteKey("Software", error_), RegStatus::kOk);
  ASSERT_EQ(ImportRegText(whole, "whole.reg", error_, dir_), RegStatus::kOk);
  std::string again;
  ASSERT_EQ(Hive().Export("", again, error_), RegStatus::kOk);
  EXPECT_EQ(again, whole);
}

TEST_F(HiveTest, HiveFileIsPrivate) {
  RegistryHive hive = Hive();
  ASSERT_EQ(hive.CreateKey("K", error_), RegStatus::kOk);
  // perms::all covers just the read, write and execute bits, so the comparison is exact for owner,
  // group and others: 0600 for the file and 0700 for its folder.
  EXPECT_EQ(std::filesystem::status(hive.FilePath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(dir_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// Threads of one process each hold their own lock descriptor, so they exclude each other like processes.
TEST_F(HiveTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 25;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Each thread builds its own hive object and its own error string; sharing the fixture's
    // error_ would be a data race.
    threads.emplace_back([this, t] {
      RegistryHive hive(RegistryRoot::HKEY_LOCAL_MACHINE, dir_);
      std::string error;
      for (int i = 0; i < kWrites; ++i) {
        const std::string name = "T" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(
            hive.SetValue("K", Value(name, REG_DWORD, {static_cast<std::uint8_t>(i), 0, 0, 0}), true, error),
            RegStatus::kOk)
            << error;
        // Reading back at once checks that a writer sees its own value while the other threads
        // keep changing the same file.
        RegistryValue read;
        EXPECT_EQ(hive.QueryValue("K", name, read, error), RegStatus::kOk) << error;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::vector<std::string> subkeys;
  std::vector<RegistryValue> values;
  ASSERT_EQ(Hive().ListKey("K", subkeys, values, error_), RegStatus::kOk);
  // All 4 * 25 = 100 names differ and go to one key. If two writers loaded the same state and each
  // saved its own version, one value would be lost and the count would drop below 100.
  EXPECT_EQ(values.size(), static_cast<std::size_t>(kThreads * kWrites));
}

TEST(RegistryNames, RootsAndPaths) {
  RegistryRoot root{};
  std::string subkey;
  // Short root names are understood as well, in either case.
  ASSERT_TRUE(SplitKeyPath("hkcu\\Software\\Gw", root, subkey));
  EXPECT_EQ(root, RegistryRoot::HKEY_CURRENT_USER);
  EXPECT_EQ(subkey, "Software\\Gw");
  ASSERT_TRUE(SplitKeyPath("HKEY_USERS", root, subkey));
  EXPECT_EQ(root, RegistryRoot::HKEY_USERS);
  EXPECT_EQ(subkey, "");
  EXPECT_FALSE(SplitKeyPath("Software\\Gw", root, subkey));
  // A root name has to end at a backslash or at the end of the text; merely beginning with a known
  // root is not enough.
  EXPECT_FALSE(SplitKeyPath("HKEY_LOCAL_MACHINEX\\A", root, subkey));
  // Empty is valid because it stands for the root. A leading or trailing backslash is not, since
  // it would leave an empty component.
  EXPECT_TRUE(IsValidKeyPath(""));
  EXPECT_TRUE(IsValidKeyPath("Vendor\\Media Platform\\2.0"));
  EXPECT_FALSE(IsValidKeyPath("A\\"));
  EXPECT_FALSE(IsValidKeyPath("\\A"));
  EXPECT_FALSE(IsValidKeyPath("A\tB"));
}

}  // namespace
}  // namespace obgw
