#include "platform/os/event_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

namespace fs = std::filesystem;

// Only text closed by a newline counts as a line, so an unfinished tail is left out and size() is
// the number of complete records. A file that can't be opened gives an empty result, not an error.
// Pass raw to see the bytes before splitting.
std::vector<std::string> ReadLines(const fs::path& path, std::string* raw = nullptr) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string all = buffer.str();
  if (raw != nullptr) {
    *raw = all;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  // With "a\nb\nc" the first pass stores "a" and moves start to 2, the second stores "b" and moves
  // it to 4. The search then finds no newline, and "c" is dropped.
  for (std::size_t end = all.find('\n'); end != std::string::npos; end = all.find('\n', start)) {
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A temporary system root for the test, journal kept out.
class TempRoot {
 public:
  TempRoot() { ::setenv("OBGW_JOURNAL", "0", 1); }
  ~TempRoot() {
    ::unsetenv("OBGW_JOURNAL");
    SetEventEcho(false);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  fs::path path() const { return root_.path(); }

 private:
  testsupport::TempSystemRoot root_{"eventlog"};
};

// The English and the local texts differ on purpose: the JSON line takes message, the echo takes
// localMessage and localCategory, so a mix-up between them shows.
EventRecord SampleEvent(const std::string& source) {
  EventRecord event;
  event.source = source;
  event.type = 1;
  event.category = 5;
  event.id = 9002;
  event.strings = {"1073741829"};
  event.message = "Failed to bind and open port with router (error status:1073741829)";
  event.localMessage = "UPnP対応ルータのポートのオープンに失敗しました(エラー番号:1073741829)";
  event.localCategory = "ランタイム";
  return event;
}

TEST(EventLogJson, FormatsOneLineWithAllKeys) {
  EventRecord event = SampleEvent("obgw");
  event.strings = {"a\"b", "c\nd"};
  event.message = "x \"y\"";
  // A fixed time makes the whole line predictable; 7,000,000 nanoseconds are 7 ms, hence the .007.
  const std::timespec when{1797404462, 7'000'000};  // 2026-12-16T07:01:02.007Z
  // Comparing the entire text pins the key order, the escapes and the closing newline, and shows
  // that the local texts stay out of the file.
  EXPECT_EQ(FormatEventJson(event, when),
            "{\"time\":\"2026-12-16T07:01:02.007Z\",\"source\":\"obgw\",\"type\":\"error\",\"category\":5,"
            "\"id\":9002,\"strings\":[\"a\\\"b\",\"c\\nd\"],\"message\":\"x \\\"y\\\"\"}\n");

  // An empty list is still written, as [], rather than leaving the key out.
  event.strings.clear();
  event.type = 2;
  EXPECT_NE(
      FormatEventJson(event, when).find("\"type\":\"warning\",\"category\":5,\"id\":9002,\"strings\":[],"),
      std::string::npos);
  event.type = 4;
  EXPECT_NE(FormatEventJson(event, when).find("\"type\":\"information\""), std::string::npos);
}

TEST(EventLogJson, ReadsBackWhatItWrites) {
  EventRecord written = SampleEvent("obgw-access");
  written.type = 2;
  // Covers a quote, a backslash, a control character, multi-byte text, an empty string and a byte
  // that is never valid UTF-8.
  written.strings = {"q\"uote\\ \x01 状態", "", "bad \xff byte"};
  written.message = "multi\nline";
  EventRecord read;
  // The formatted text still has its newline here, so the parser has to accept one after the
  // object.
  ASSERT_TRUE(ParseEventJson(FormatEventJson(written, {1797404462, 0}), read));
  EXPECT_EQ(read.time, "2026-12-16T07:01:02.000Z");
  EXPECT_EQ(read.source, "obgw-access");
  EXPECT_EQ(read.type, 2);
  EXPECT_EQ(read.category, 5);
  EXPECT_EQ(read.id, 9002u);
  // Valid text returns byte for byte, but \xff can't be kept in UTF-8 and comes back as U+FFFD,
  // the bytes ef bf bd.
  EXPECT_EQ(read.strings, (std::vector<std::string>{"q\"uote\\ \x01 状態", "", "bad \xef\xbf\xbd byte"}));
  EXPECT_EQ(read.message, "multi\nline");

  // Other writers' escapes and extra keys.
  ASSERT_TRUE(ParseEventJson(
      R"( { "extra": {"a": [1, 2.5e3, true, null]}, "id": 7, "time": "t", "strings": ["\u00e9\ud83d\ude00\/"] } )",
      read));
  EXPECT_EQ(read.id, 7u);
  EXPECT_EQ(read.strings, (std::vector<std::string>{"é😀/"}));

  // A lone surrogate has no UTF-8 form; a key given twice counts as its last value.
  ASSERT_TRUE(ParseEventJson(R"({"time":"t","id":7,"message":"a\udc00b\ud800","id":8})", read));
  // Each lone half becomes its own U+FFFD. The literal is split before "b" because b is a hex
  // digit and would otherwise be read as part of \xbd.
  EXPECT_EQ(read.message,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
  EXPECT_EQ(read.id, 8u);
}

TEST(EventLogJson, RefusesMalformedLines) {
  // Keys other than time and id may be absent, as the accepted lines in the previous test show, so
  // a missing source or type is not what makes these fail.
  const char* cases[] = {
      "",
      "{}",                                                  // no time or id
      R"({"time":"t"})",                                     // no id
      R"({"time":"t","id":1)",                               // cut short
      R"({"time":"t","id":1} trailing)",                     // junk after the object
      R"({"time":"t","id":-1})",                             // not an unsigned number
      R"({"time":"t","id":4294967296})",                     // beyond 32 bits
      R"({"time":"t","id":1.0})",                            // not a whole number as written
      R"({"time":"t","id":1e3})",                            // nor this
      R"({"time":"t","id":"1"})",                            // a string, not a number
      R"({"time":5,"id":1})",                                // a known key of another type
      R"({"time":"t","id":1,"source":null})",                // nor this
      R"({"time":"t","id":1,"category":65536})",             // beyond 16 bits
      R"({"time":"t","id":1,"strings":["a",]})",             // dangling comma
      R"({"time":"t","id":1,"strings":[1]})",                // not a string
      R"({"time":"t","id":1,"message":"\q"})",               // unknown escape
      R"({"time":"t","id":1,"message":"\ud800\u0041"})",     // broken surrogate pair
      "{\"time\":\"t\",\"id\":1,\"message\":\"raw\ttab\"}",  // raw control character
      "[1,2]",
  };
  for (const char* line : cases) {
    EventRecord event;
    EXPECT_FALSE(ParseEventJson(line, event)) << line;
  }
}

// The source name becomes a file name, so separators, control characters and ".." anywhere in it
// are refused, while single dots, spaces and dashes pass.
TEST(EventLogSourceName, RefusesNamesThatLeaveTheFolder) {
  const struct {
    const char* name;
    bool valid;
  } cases[] = {
      {"obgw", true},  {"obgw-access", true},  {"Obgw Access.1", true}, {"", false},
      {"a/b", false},  {"/etc/passwd", false}, {"..", false},           {"a..b", false},
      {"x\ny", false}, {"tab\t", false},       {"del\x7f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidEventSourceName(c.name), c.valid) << c.name;
  }
  TempRoot root;
  EXPECT_FALSE(AppendEventJson(root.path().string(), SampleEvent("../escaped")));
  EXPECT_FALSE(SystemEventSink().Write(SampleEvent("../escaped")));
  // Seen from the eventlog folder, "../escaped" would be this path. The next check rules out that
  // the name was trimmed and written inside the folder instead.
  EXPECT_FALSE(fs::exists(root.path() / "escaped.jsonl"));
  EXPECT_FALSE(fs::exists(root.path() / "eventlog" / "escaped.jsonl"));
}

TEST(EventLogFile, AppendsOneLinePerEventUnderTheSystemRoot) {
  TempRoot root;
  // One sink reference is used throughout, so the removal and the rename below happen to a sink
  // that has already written.
  EventSink& sink = SystemEventSink();
  ASSERT_TRUE(sink.Write(SampleEvent("obgw")));
  EventRecord second = SampleEvent("obgw");
  second.message = "line one\nline two";
  ASSERT_TRUE(sink.Write(second));
  ASSERT_TRUE(sink.Write(SampleEvent("obgw-access")));

  const fs::path file = root.path() / "eventlog" / "obgw.jsonl";
  std::string raw;
  const auto lines = ReadLines(file, &raw);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(raw.back(), '\n');
  // The sink stamps the current time, so only the start of the year is fixed. rfind with position
  // 0 is a "starts with" test.
  EXPECT_EQ(lines[0].rfind("{\"time\":\"20", 0), 0u);
  EXPECT_NE(
      lines[0].find("\"message\":\"Failed to bind and open port with router (error status:1073741829)\"}"),
      std::string::npos);
  EXPECT_NE(lines[1].find("\"message\":\"line one\\nline two\"}"), std::string::npos);
  EXPECT_EQ(ReadLines(root.path() / "eventlog" / "obgw-access.jsonl").size(), 1u);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_all, fs::perms::none);

  // A folder removed while the program runs is made again for the next line.
  fs::remove_all(root.path() / "eventlog");
  ASSERT_TRUE(sink.Write(SampleEvent("obgw")));
  EXPECT_EQ(ReadLines(file).size(), 1u);

  // A file moved away (another writer's roll-over, an administrator) gets no
  // more lines: the next one goes to the file the path names now.
  const fs::path moved = root.path() / "eventlog" / "moved.jsonl.old";
  fs::rename(file, moved);
  ASSERT_TRUE(sink.Write(SampleEvent("obgw")));
  // Still one line: a sink that kept writing through a descriptor opened before the rename would
  // have made it two.
  EXPECT_EQ(ReadLines(moved).size(), 1u);
  EXPECT_EQ(ReadLines(file).size(), 1u);
}

TEST(EventLogFile, RollsOverAtTheSizeKeepingAFewNumberedFiles) {
  TempRoot root;
  // The time has a fixed width, so a zero time gives the real length. The events below are 7 bytes
  // shorter ("100" for "1073741829"), which still leaves room for three lines but not four.
  const std::size_t lineSize = FormatEventJson(SampleEvent("obgw"), {}).size();
  // Three lines a file; two rolled files kept.
  SetEventFileLimits(3 * lineSize + lineSize / 2, 2);
  for (int i = 0; i < 20; ++i) {
    EventRecord event = SampleEvent("obgw");
    event.strings = {std::to_string(100 + i)};
    ASSERT_TRUE(SystemEventSink().Write(event));
  }
  SetEventFileLimits(kDefaultEventFileMaxBytes, kDefaultEventFilesKept);

  const std::string file = (root.path() / "eventlog" / "obgw.jsonl").string();
  const std::vector<std::string> rolled = RolledEventFiles(file);
  // The list runs from newest to oldest: .1 is the file rolled over last.
  ASSERT_EQ(rolled, (std::vector<std::string>{file + ".1", file + ".2"}));
  // Oldest first: .2, .1, then the file; the oldest lines are gone.
  std::vector<std::string> strings;
  for (const std::string& name : {rolled[1], rolled[0], file}) {
    const auto lines = ReadLines(name);
    EXPECT_LE(lines.size(), 3u) << name;
    for (const std::string& line : lines) {
      EventRecord event;
      ASSERT_TRUE(ParseEventJson(line, event));
      strings.push_back(event.strings.at(0));
    }
  }
  // Twenty events at three a file leave 118 and 119 in the current file, 115 to 117 in .1 and 112
  // to 114 in .2: eight lines, starting at 112.
  ASSERT_EQ(strings.size(), 8u);
  for (std::size_t i = 0; i < strings.size(); ++i) {
    EXPECT_EQ(strings[i], std::to_string(112 + i));
  }
}

TEST(EventLogFile, FailingStorageMakesTheWriteFalse) {
  TempRoot root;
  // The system root is a plain file: the event folder cannot be made.
  const fs::path blocked = root.path() / "not-a-folder";
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // sink runs. A folder can't be made below a plain file even by root, whom permission bits would
  // not stop.
  std::ofstream(blocked) << "x";
  ::setenv("OBGW_SYSROOT", blocked.c_str(), 1);
  EXPECT_FALSE(SystemEventSink().Write(SampleEvent("obgw")));
  EXPECT_FALSE(AppendEventJson((blocked / "eventlog").string(), SampleEvent("obgw")));
}

// Lines of one file, each parsed; a line that is no event fails the test.
std::vector<EventRecord> ReadEvents(const fs::path& path) {
  std::vector<EventRecord> events;
  for (const std::string& line : ReadLines(path)) {
    EventRecord event;
    EXPECT_TRUE(ParseEventJson(line, event)) << path << ": " << line;
    events.push_back(event);
  }
  return events;
}

EventRecord AuditEvent(const std::string& session) {
  EventRecord event = SampleEvent("obgw");
  event.type = 4;
  event.category = 3;
  event.id = 7101;
  event.strings = {"alice", "192.0.2.7", session};
  event.message = "Client \"alice\" logged in from host: 192.0.2.7 (new session " + session + ")";
  event.audit = true;
  return event;
}

TEST(EventLogFile, AuditEventsAlsoGoToFilesOfTheirOwnThatNoiseDoesNotRoll) {
  TempRoot root;
  const fs::path file = root.path() / "eventlog" / "obgw.jsonl";
  const fs::path audit = root.path() / "eventlog" / kAuditEventFolder / "obgw.jsonl";
  ASSERT_TRUE(SystemEventSink().Write(AuditEvent("s1")));
  // The same line in both: a reader pairs the copy with its original.
  ASSERT_EQ(ReadLines(file), ReadLines(audit));
  ASSERT_EQ(ReadLines(audit).size(), 1u);

  // Noise fills the source's files many times over; the audit file has
  // only the audit events, and a roll-over of its own.
  const std::size_t lineSize = FormatEventJson(SampleEvent("obgw"), {}).size();
  SetEventFileLimits(4 * lineSize, 2);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(SystemEventSink().Write(SampleEvent("obgw")));
  }
  ASSERT_TRUE(SystemEventSink().Write(AuditEvent("s2")));
  SetEventFileLimits(kDefaultEventFileMaxBytes, kDefaultEventFilesKept);
  for (const std::string& name : RolledEventFiles(file.string())) {
    for (const EventRecord& event : ReadEvents(name)) {
      EXPECT_NE(event.strings.back(), "s1") << "an early login is still among the noise";
    }
  }
  std::vector<std::string> sessions;
  for (const EventRecord& event : ReadEvents(audit)) {
    sessions.push_back(event.strings.at(2));
  }
  EXPECT_EQ(sessions, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_TRUE(RolledEventFiles(audit.string()).empty());
}

// Files written from here on may grow to `bytes` only (RLIMIT_FSIZE): a
// write beyond is cut short, and the next fails, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    (void)::getrlimit(RLIMIT_FSIZE, &saved_);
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

TEST(EventLogFile, ALineIsStoredWholeOrNotAtAllAndTheLostOnesAreCounted) {
  TempRoot root;
  const fs::path file = root.path() / "eventlog" / "obgw.jsonl";
  ASSERT_TRUE(SystemEventSink().Write(AuditEvent("before")));
  const auto size = static_cast<rlim_t>(fs::file_size(file));
  {
    // Room for half a line: the first write is cut short, the next refused.
    const FileSizeLimit full(size + FormatEventJson(SampleEvent("obgw"), {}).size() / 2);
    EXPECT_FALSE(SystemEventSink().Write(SampleEvent("obgw")));
    EXPECT_EQ(fs::file_size(file), size) << "the cut line was not taken back";
    EXPECT_FALSE(SystemEventSink().Write(AuditEvent("lost")));
    EXPECT_EQ(fs::file_size(file), size);
  }
  ASSERT_TRUE(SystemEventSink().Write(AuditEvent("after")));

  std::string raw;
  ReadLines(file, &raw);
  EXPECT_EQ(raw.back(), '\n');
  const std::vector<EventRecord> events = ReadEvents(file);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].strings.at(2), "before");
  // The two lost lines are told before the next line, in the same file.
  EXPECT_EQ(events[1].id, 1001u);
  EXPECT_EQ(events[1].type, 2);
  EXPECT_EQ(events[1].message, "2 events could not be written to " + file.string() + " (File too large)");
  EXPECT_EQ(events[1].strings, std::vector<std::string>{events[1].message});
  EXPECT_EQ(events[2].strings.at(2), "after");
  // The audit file lost one, and says so; the note goes once.
  const std::vector<EventRecord> audit =
      ReadEvents(root.path() / "eventlog" / kAuditEventFolder / "obgw.jsonl");
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_NE(audit[1].message.find("1 event could not be written to "), std::string::npos) << audit[1].message;
  ASSERT_TRUE(SystemEventSink().Write(SampleEvent("obgw")));
  EXPECT_EQ(ReadEvents(file).size(), 4u);
}

TEST(EventLogFile, ALineTornBySomeoneElseStaysALineOfItsOwn) {
  TempRoot root;
  const fs::path file = root.path() / "eventlog" / "obgw.jsonl";
  ASSERT_TRUE(SystemEventSink().Write(SampleEvent("obgw")));
  const std::string torn = FormatEventJson(SampleEvent("obgw"), {}).substr(0, 40);
  std::ofstream(file, std::ios::app | std::ios::binary) << torn;
  ASSERT_TRUE(SystemEventSink().Write(AuditEvent("next")));
  const std::vector<std::string> lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], torn);
  EventRecord event;
  ASSERT_TRUE(ParseEventJson(lines[2], event)) << lines[2];
  EXPECT_EQ(event.strings.at(2), "next");
}

TEST(EventLogFile, AFileLockedByAnotherGetsItsLinesAllTheSame) {
  TempRoot root;
  const fs::path file = root.path() / "eventlog" / "obgw.jsonl";
  ASSERT_TRUE(SystemEventSink().Write(SampleEvent("obgw")));
  // Anyone who may read the file can hold its lock; the writers wait a
  // little, then go on without it (and do not roll the file over).
  const int holder = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  SetEventFileLimits(1, 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(SystemEventSink().Write(AuditEvent("locked " + std::to_string(i))));
  }
  SetEventFileLimits(kDefaultEventFileMaxBytes, kDefaultEventFilesKept);
  ::close(holder);
  EXPECT_EQ(ReadEvents(file).size(), 4u);
  EXPECT_TRUE(RolledEventFiles(file.string()).empty());
  ASSERT_TRUE(SystemEventSink().Write(SampleEvent("obgw")));
  EXPECT_EQ(ReadEvents(file).size(), 5u);
}

TEST(EventLogEcho, PrintsTheLocalTextToStandardErrorWhenOn) {
  TempRoot root;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(SystemEventSink().Write(SampleEvent("obgw")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  SetEventEcho(true);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(SystemEventSink().Write(SampleEvent("obgw")));
  // Order on the terminal: source, type, local category, id, then the local message.
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "obgw error ランタイム 9002: UPnP対応ルータのポートのオープンに失敗しました(エラー番号:1073741829)\n");
}

TEST(EventLogJournal, PriorityFollowsTheEventType) {
  // These are the syslog levels: 3 error, 4 warning, 6 informational.
  EXPECT_EQ(EventTypePriority(1), 3);
  EXPECT_EQ(EventTypePriority(2), 4);
  EXPECT_EQ(EventTypePriority(4), 6);
  ::setenv("OBGW_JOURNAL", "0", 1);
  EXPECT_FALSE(JournalPresent());
  ::unsetenv("OBGW_JOURNAL");
}

}  // namespace
}  // namespace obgw
