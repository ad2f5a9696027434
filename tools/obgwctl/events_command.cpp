// obgwctl events: shows the events that the gateway wrote to
// $OBGW_SYSROOT/eventlog/<source>.jsonl, re-rendered from the message table
// in the chosen language; "write" adds one event through the same sinks the
// gateway uses (to check where events end up).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "events/event_reporter.h"
#include "events/message_table.h"
#include "platform/os/event_log.h"
#include "platform/os/system_root.h"
#include "tools/obgwctl/commands.h"

namespace obgw::ctl {

namespace {

namespace fs = std::filesystem;

// ShowEvents multiplies this by 1000 for usleep: 500 ms is 500000 microseconds. Keep it below
// 1000, because POSIX lets usleep refuse a million microseconds or more.
constexpr unsigned kFollowPollMilliseconds = 500;

// Messages to the user; nothing useful can be done when the terminal is gone.
void Complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The format attribute on the declaration has the compiler check the arguments against the format.
// Callers end the format with their own newline.
void Complain(const char* format, ...) {
  va_list args;
  va_start(args, format);
  static_cast<void>(std::fputs("obgwctl events: ", stderr));
  static_cast<void>(std::vfprintf(stderr, format, args));
  va_end(args);
}

void PrintEventsUsage(FILE* out) {
  static_cast<void>(std::fprintf(
      out,
      "Usage: obgwctl events [--source S] [--since WHEN] [--lang en|ja] [--follow]\n"
      "       obgwctl events write --source S --id N [--type error|warning|information]\n"
      "                            [--category N] [STRING...]\n"
      "\n"
      "Shows the event log kept in $OBGW_SYSROOT/eventlog/<source>.jsonl (and the files it rolled\n"
      "over to, <source>.jsonl.1, .2, ...; logins and failed logins also from eventlog/audit/, each\n"
      "shown once), one line per event in\n"
      "time order: time, source, type, category, id and message. Messages are rendered from the\n"
      "message table in the locale's language (Japanese when LC_ALL, LC_MESSAGES or LANG starts\n"
      "with \"ja\") unless --lang says otherwise.\n"
      "\n"
      "  --source S    only the events of source S (default: every source)\n"
      "  --since WHEN  only the events from WHEN on: a time back from now (90s, 30m, 1h, 2d) or a\n"
      "                UTC time (2026-12-16, 2026-12-16T07:00, 2026-12-16T07:00:00Z)\n"
      "  --lang L      en or ja\n"
      "  --follow      keep printing events as they are written, until interrupted\n"
      "\n"
      "'write' reports one event with the given insertion strings to the journal (when it runs)\n"
      "and to the source's file, as the gateway does.\n"));
}

// Control characters would break the one-line-per-event layout and could
// steer the terminal; they come from outside input (request lines).
std::string Printable(const std::string& text) {
  // Going through unsigned char matters where char is signed: a UTF-8 byte such as 0xE3 would
  // otherwise be negative, count as below 0x20 and index kHex out of range. Bytes from 0x80 up
  // pass unchanged, so Japanese text stays readable. An escape byte 0x1B comes out as the four
  // characters \x1b.
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// The message is rendered afresh from the id and the insertion strings, so an event can be shown
// in another language than the one it was stored in. A category without a name is shown as its
// number, and 0 as "None". The closing newline is added after Printable, which would otherwise
// escape it.
std::string EventLine(const EventRecord& event, MessageLanguage language) {
  std::string category;
  if (const char* name = CategoryName(event.category, language)) {
    category = name;
  } else if (event.category == 0) {
    category = language == MessageLanguage::Japanese ? "なし" : "None";
  } else {
    category = std::to_string(event.category);
  }
  // Unknown ids keep the text their writer stored.
  const std::string message = MessageText(event.id, language) != nullptr
                                  ? RenderMessage(event.id, language, event.strings)
                                  : event.message;
  return Printable(event.time) + " " + Printable(event.source) + " " + EventTypeName(event.type) + " " +
         category + " " + std::to_string(event.id) + " " + Printable(message) + "\n";
}

// How far each event file has been read (up to its last whole line), by
// inode: a file keeps its inode when it rolls over to a numbered name.
using Tails = std::map<ino_t, std::uintmax_t>;

// Reads the whole lines added to path since it was last read, and the lines
// themselves (to tell the audit folder's copies). False, with errno set,
// when the file cannot be read.
bool ReadNewEvents(const fs::path& path, Tails& tails, std::vector<EventRecord>& events,
                   std::vector<std::string>* lines = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return false;
  }
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  std::uintmax_t& offset = tails[info.st_ino];
  if (size < offset) {
    offset = 0;  // the file was truncated, or a new one has the inode: start again
  }
  std::string data(static_cast<std::size_t>(size - offset), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  const std::size_t lastNewline = data.rfind('\n');
  if (lastNewline == std::string::npos) {
    return true;  // nothing whole yet
  }
  std::size_t start = 0;
  while (start <= lastNewline) {
    const std::size_t end = data.find('\n', start);
    const std::string line = data.substr(start, end - start);
    EventRecord event;
    if (ParseEventJson(line, event)) {
      events.push_back(std::move(event));
      if (lines != nullptr) {
        lines->push_back(line);
      }
    } else if (!line.empty()) {
      Complain("skipping a malformed line in %s\n", path.c_str());
    }
    start = end + 1;
  }
  offset += lastNewline + 1;
  return true;
}

// The files to read: the one source's, or every .jsonl file of the folder,
// each after the files it rolled over to (<source>.jsonl.N, oldest first).
// The audit folder is not one of them (a folder is no file).
std::vector<fs::path> EventFiles(const fs::path& directory, const std::string& source) {
  std::vector<fs::path> current;
  if (!source.empty()) {
    // The path is not checked for existence here; a missing file shows up as ENOENT in
    // ReadNewEvents.
    current.push_back(directory / (source + ".jsonl"));
  } else {
    // With the error code a missing or unreadable folder ends the loop and leaves the list empty
    // instead of throwing.
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
      // The extension of "gw.jsonl.1" is ".1", so rolled files do not match here; they are added
      // below, next to the file they came from.
      if (it->path().extension() == ".jsonl" && it->is_regular_file(error)) {
        current.push_back(it->path());
      }
    }
    std::sort(current.begin(), current.end());
  }
  std::vector<fs::path> files;
  for (const fs::path& file : current) {
    const std::vector<std::string> rolled = RolledEventFiles(file.string());
    // Inserted in reverse to put the oldest file first. Events are thus collected in the order
    // they were written, which the stable sort in PrintSorted keeps for equal times.
    files.insert(files.end(), rolled.rbegin(), rolled.rend());
    files.push_back(file);
  }
  return files;
}

// The audit trail is stored twice, in the source's files and in the audit
// folder's, the same line in both: an event is shown from the copy that is
// read first, and from the audit folder only when its line is not (or no
// longer) in the source's files. Lines are paired whole, so two events
// alike to the millisecond are both shown.
class AuditCopies {
 public:
  // Of the events just read from the source's files, keeps those whose
  // copy was shown already; the lines are theirs.
  void FromSourceFiles(std::vector<EventRecord>& events, const std::vector<std::string>& lines) {
    Keep(events, lines, shownFromAudit_, shownFromSource_);
  }
  // Of the events just read from the audit folder, keeps those not shown.
  void FromAuditFiles(std::vector<EventRecord>& events, const std::vector<std::string>& lines) {
    Keep(events, lines, shownFromSource_, shownFromAudit_);
  }

 private:
  using Lines = std::map<std::string, std::size_t>;
  // An audit event whose line is in `other` was shown from there: it goes,
  // and that line is paired off. Any other is kept, noted in `own`.
  static void Keep(std::vector<EventRecord>& events, const std::vector<std::string>& lines, Lines& other,
                   Lines& own) {
    std::vector<EventRecord> kept;
    kept.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (!IsAuditEvent(events[i])) {
        kept.push_back(std::move(events[i]));
        continue;
      }
      const auto found = other.find(lines[i]);
      if (found != other.end()) {
        if (--found->second == 0) {
          other.erase(found);
        }
        continue;
      }
      ++own[lines[i]];
      kept.push_back(std::move(events[i]));
    }
    events = std::move(kept);
  }

  Lines shownFromSource_;
  Lines shownFromAudit_;
};

// Reads what was added to the files of source (every source when empty) and
// to their audit files since the last call. A file that cannot be read is
// passed over when `passOver` says so for its errno; else the answer is
// false, with errno and `failed` set.
bool ReadAllNew(const fs::path& directory, const std::string& source, Tails& tails, AuditCopies& copies,
                std::vector<EventRecord>& events, const std::function<bool(int)>& passOver,
                fs::path& failed) {
  for (const bool audit : {false, true}) {
    const std::vector<fs::path> files = EventFiles(audit ? directory / kAuditEventFolder : directory, source);
    std::vector<EventRecord> read;
    std::vector<std::string> lines;
    for (const auto& file : files) {
      // A source need not have audit events at all.
      if (!ReadNewEvents(file, tails, read, &lines) && !(audit && errno == ENOENT) && !passOver(errno)) {
        failed = file;
        return false;
      }
    }
    if (audit) {
      copies.FromAuditFiles(read, lines);
    } else {
      copies.FromSourceFiles(read, lines);
    }
    events.insert(events.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
  }
  return true;
}

// Sorts only the batch it is given. While following, an event that turns up late is printed after
// the earlier batches, even if its time is older.
void PrintSorted(std::vector<EventRecord>& events, MessageLanguage language, const std::string& since) {
  std::stable_sort(events.begin(), events.end(),
                   [](const EventRecord& a, const EventRecord& b) { return a.time < b.time; });
  for (const auto& event : events) {
    // Times are UTC in one fixed ISO 8601 form, so text order is time order.
    if (!since.empty() && event.time < since) {
      continue;
    }
    static_cast<void>(std::fputs(EventLine(event, language).c_str(), stdout));
  }
  // Output to a pipe or file is buffered, so without the flush a reader of --follow would see
  // events late.
  static_cast<void>(std::fflush(stdout));
}

int ShowEvents(const std::string& source, MessageLanguage language, bool follow, const std::string& since) {
  const fs::path directory = SystemPath("eventlog");
  Tails tails;
  AuditCopies copies;
  std::vector<EventRecord> events;
  if (EventFiles(directory, source).empty() && EventFiles(directory / kAuditEventFolder, source).empty() &&
      !follow) {
    Complain("no event files in %s\n", directory.c_str());
  }
  fs::path failed;
  // Followed, a file may go between the listing and the read (rolled over):
  // it is read under its new name.
  const auto goneWhenFollowed = [follow](int error) { return follow && error == ENOENT; };
  if (!ReadAllNew(directory, source, tails, copies, events, goneWhenFollowed, failed)) {
    const int error = errno;
    Complain("cannot read %s: %s\n", failed.c_str(),
             error == EINVAL ? "not a regular file" : std::strerror(error));
    return 1;
  }
  PrintSorted(events, language, since);
  if (!follow) {
    return 0;
  }
  for (;;) {
    ::usleep(kFollowPollMilliseconds * 1000);
    events.clear();
    (void)ReadAllNew(
        directory, source, tails, copies, events, [](int) { return true; }, failed);
    PrintSorted(events, language, since);
  }
}

}  // namespace

// An empty answer is the only sign of bad input, so callers must test for it before using the
// result as a limit: PrintSorted takes an empty limit as no limit.
std::string SinceTime(const std::string& text, std::time_t now) {
  // A span back from now: digits and one unit.
  if (text.size() >= 2 && text.find_first_not_of("0123456789") == text.size() - 1) {
    // Reached only when the first non-digit is the last character. "90s" qualifies, while
    // "2026-12-16" has its first non-digit at index 4 and goes on to the date form.
    const char unit = text.back();
    const long long count = std::atoll(text.substr(0, text.size() - 1).c_str());
    long long scale = 0;
    switch (unit) {
      case 's':
        scale = 1;
        break;
      case 'm':
        scale = 60;
        break;
      case 'h':
        scale = 3600;
        break;
      case 'd':
        scale = 86400;
        break;
      default:
        return "";
    }
    // At most nine digits and a unit are accepted. Even 999999999d is about 8.64e13 seconds, well
    // within a long long.
    if (text.size() > 10) {
      return "";
    }
    // "2d" goes back 2 * 86400 = 172800 seconds from now.
    const std::time_t start = now - static_cast<std::time_t>(count * scale);
    std::tm parts{};
    if (::gmtime_r(&start, &parts) == nullptr) {
      return "";
    }
    char out[32];
    (void)std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
    return out;
  }
  // A UTC time, as much of "YYYY-MM-DDTHH:MM:SS" as given ('T' or a blank),
  // an optional "Z".
  std::string time = text;
  if (!time.empty() && (time.back() == 'Z' || time.back() == 'z')) {
    time.pop_back();
  }
  if (time.size() > 10 && time[10] == ' ') {
    time[10] = 'T';
  }
  static const char kPattern[] = "dddd-dd-ddTdd:dd:dd";
  // The three lengths stand for a date, a date with hours and minutes, and one with seconds as
  // well. They also keep the index into kPattern within its 19 characters.
  if (time.size() != 10 && time.size() != 16 && time.size() != 19) {
    return "";
  }
  for (std::size_t i = 0; i < time.size(); ++i) {
    const bool digit = time[i] >= '0' && time[i] <= '9';
    if (kPattern[i] == 'd' ? !digit : time[i] != kPattern[i]) {
      return "";
    }
  }
  // The missing tail is copied from the same position of this template. "2026-12-16T07:00" has 16
  // characters, so ":00" is added, then ".000Z"; a bare date gets "T00:00:00". The result must
  // have exactly the form of the stored times, since they are compared as text.
  static const char kRest[] = "0000-00-00T00:00:00";
  return time + std::string(kRest + time.size()) + ".000Z";
}

namespace {

// The codes are 1, 2 and 4, with no 3. The 0 returned for an unknown name means nothing unless ok
// is checked.
std::uint16_t TypeFromName(const std::string& name, bool& ok) {
  ok = true;
  if (name == "error") {
    return 1;
  }
  if (name == "warning") {
    return 2;
  }
  if (name == "information") {
    return 4;
  }
  ok = false;
  return 0;
}

bool ParseNumber(const char* text, unsigned long limit, unsigned long& out) {
  // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge value, so the
  // first character must be a digit.
  if (text == nullptr || *text < '0' || *text > '9') {
    return false;
  }
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success. Note that out may have been
  // changed even when the answer is false.
  errno = 0;
  out = std::strtoul(text, &end, 10);
  return errno == 0 && *end == '\0' && out <= limit;
}

// Options and insertion strings may be mixed; the strings keep their order. Bad usage answers 2
// and a failed store 1. An argument beginning with "--" is never taken as a string, but one with a
// single dash can be, except "-h".
int WriteEvent(int argc, char** argv) {
  std::string source;
  std::string typeName = "information";
  unsigned long category = 0;
  unsigned long id = 0;
  bool haveId = false;
  std::vector<std::string> strings;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--help" || arg == "-h") {
      PrintEventsUsage(stdout);
      return 0;
    }
    if (arg == "--source" || arg == "--type" || arg == "--category" || arg == "--id") {
      if (value == nullptr) {
        Complain("%s needs a value\n", arg.c_str());
        return 2;
      }
      ++i;
      // For --category the condition itself does the storing: ParseNumber fills category, and the
      // branch is entered only when the value is bad.
      if (arg == "--source") {
        source = value;
      } else if (arg == "--type") {
        typeName = value;
      } else if (arg == "--category" && !ParseNumber(value, 0xFFFF, category)) {
        Complain("bad category '%s'\n", value);
        return 2;
      } else if (arg == "--id") {
        if (!ParseNumber(value, 0xFFFFFFFF, id)) {
          Complain("bad id '%s'\n", value);
          return 2;
        }
        haveId = true;
      }
    } else if (arg.rfind("--", 0) == 0) {
      Complain("unknown option '%s'\n", arg.c_str());
      return 2;
    } else {
      strings.push_back(arg);
    }
  }
  bool typeOk = false;
  const std::uint16_t type = TypeFromName(typeName, typeOk);
  if (!typeOk) {
    Complain("bad type '%s' (error, warning or information)\n", typeName.c_str());
    return 2;
  }
  if (source.empty() || !haveId) {
    Complain("--source and --id are required\n");
    return 2;
  }
  // Checked before the event is built, because the source names the file that the event is kept
  // in.
  if (!IsValidEventSourceName(source)) {
    Complain("bad source name '%s'\n", Printable(source).c_str());
    return 2;
  }
  EventRecord event;
  event.source = source;
  event.type = type;
  event.category = static_cast<std::uint16_t>(category);
  event.id = static_cast<std::uint32_t>(id);
  event.strings = std::move(strings);
  // Comes after the fields are filled in and before the write, so that the sinks get a record with
  // its texts.
  RenderEventTexts(event);
  if (!SystemEventSink().Write(event)) {
    Complain("the event could not be stored under %s\n", EventLogDirectory().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int RunEventsCommand(int argc, char** argv) {
  // "write" is recognised only as the first argument; anywhere else it is an unknown argument.
  if (argc > 0 && std::strcmp(argv[0], "write") == 0) {
    return WriteEvent(argc - 1, argv + 1);
  }
  std::string source;
  std::string since;
  MessageLanguage language = LocaleLanguage();
  bool follow = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintEventsUsage(stdout);
      return 0;
    }
    if (arg == "--follow" || arg == "-f") {
      follow = true;
    } else if (arg == "--since") {
      if (i + 1 >= argc) {
        Complain("%s needs a value\n", arg.c_str());
        return 2;
      }
      // The span is turned into a fixed time once, here, so with --follow the limit does not move
      // along with the clock.
      since = SinceTime(argv[++i], std::time(nullptr));
      if (since.empty()) {
        Complain("bad time '%s' (90s, 30m, 1h, 2d, or a UTC time such as 2026-12-16T07:00)\n",
                 Printable(argv[i]).c_str());
        return 2;
      }
    } else if (arg == "--source" || arg == "--lang") {
      if (i + 1 >= argc) {
        Complain("%s needs a value\n", arg.c_str());
        return 2;
      }
      const std::string value = argv[++i];
      if (arg == "--source") {
        // The name becomes part of a path in EventFiles, so it is checked before it is kept.
        if (!IsValidEventSourceName(value)) {
          Complain("bad source name '%s'\n", Printable(value).c_str());
          return 2;
        }
        source = value;
      } else if (value == "en") {
        language = MessageLanguage::English;
      } else if (value == "ja") {
        language = MessageLanguage::Japanese;
      } else {
        Complain("unknown language '%s' (en or ja)\n", Printable(value).c_str());
        return 2;
      }
    } else {
      Complain("unknown argument '%s'\n", Printable(arg).c_str());
      PrintEventsUsage(stderr);
      return 2;
    }
  }
  return ShowEvents(source, language, follow, since);
}

}  // namespace obgw::ctl
