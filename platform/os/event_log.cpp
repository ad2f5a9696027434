#include "platform/os/event_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/json_value.h"
#include "common/status_board.h"
#include "platform/os/system_root.h"

namespace obgw {

namespace {

std::atomic<bool> echoEvents{false};

const char kJournalSocket[] = "/run/systemd/journal/socket";

std::atomic<std::uint64_t> eventFileMaxBytes{kDefaultEventFileMaxBytes};
std::atomic<std::uint32_t> eventFilesKept{kDefaultEventFilesKept};
constexpr std::uint32_t kMaxRolledFiles = 1000;

// One write(2), for the console: lines of concurrent reporters stay whole.
bool WriteInOneCall(int fd, const std::string& data) {
  for (;;) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) {
      continue;  // nothing was written; the retry is still a single write
    }
    return written == static_cast<ssize_t>(data.size());
  }
}

// Event files stay open between lines: opening, looking at and closing the
// file for every line cost two system calls more than a look at its path,
// on every warning and access line. The look at the path tells whether the
// file open is still the one it names (another writer may have rolled it
// over, or someone removed it).
class HeldEventFiles {
 public:
  struct File {
    File(int descriptor, const struct stat& info) : fd(descriptor), device(info.st_dev), inode(info.st_ino) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { (void)::close(fd); }
    const int fd;
    const dev_t device;
    const ino_t inode;
    // Threads of this process share the open file, and so its flock: they
    // take turns by this lock first.
    std::mutex turn;
    // Where the last line this process wrote ended (-1: unknown); a file
    // that still ends there ends in a whole line, and its last byte need
    // not be read.
    off_t end = -1;
  };

  // The open file that path names now, with what the path's look found in
  // info; opened (and made) when none is held. Null when it cannot be opened.
  std::shared_ptr<File> Open(const std::string& path, struct stat& info) {
    if (::stat(path.c_str(), &info) == 0) {
      const std::lock_guard<std::mutex> guard(lock_);
      const auto found = files_.find(path);
      if (found != files_.end() && found->second->device == info.st_dev &&
          found->second->inode == info.st_ino) {
        return found->second;
      }
    }
    // The log may hold client addresses: readable by owner and group only.
    // Read as well as written: the last byte tells a torn line.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
      const int error = errno;
      Drop(path);
      errno = error;
      return nullptr;
    }
    if (::fstat(fd, &info) != 0) {
      const int error = errno;
      (void)::close(fd);
      errno = error;
      return nullptr;
    }
    auto file = std::make_shared<File>(fd, info);
    const std::lock_guard<std::mutex> guard(lock_);
    // A process writes to a few sources; many paths come only from tests
    // and tools that move their system root, and are not kept.
    if (files_.size() >= kMostHeld && files_.find(path) == files_.end()) {
      files_.clear();
    }
    files_[path] = file;
    return file;
  }

  void Drop(const std::string& path) {
    const std::lock_guard<std::mutex> guard(lock_);
    files_.erase(path);
  }

 private:
  static constexpr std::size_t kMostHeld = 16;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<File>> files_;
};

HeldEventFiles& TheHeldEventFiles() {
  static HeldEventFiles* const files = new HeldEventFiles;  // used by threads until the very end
  return *files;
}

// Holds the exclusive flock of an event file: every writer takes it for a
// line, so no other writer's line starts while one is cut back or rolled.
// Whoever may read the file can take it too, and hold it for ever: the wait
// is bounded, and the line then goes without it (see AppendWhole).
class FileTurn {
 public:
  static constexpr int kWaitMs = 200;
  explicit FileTurn(int fd) : fd_(fd) {
    for (int waited = 0;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        locked_ = true;
        return;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EWOULDBLOCK || waited >= kWaitMs) {
        return;
      }
      ::usleep(1000);
      ++waited;
    }
  }
  FileTurn(const FileTurn&) = delete;
  FileTurn& operator=(const FileTurn&) = delete;
  ~FileTurn() {
    if (locked_) {
      (void)::flock(fd_, LOCK_UN);
    }
  }
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

// Rolls path over if it still names the file held (another writer may have
// done so since it was opened); the caller holds the file's turn.
void RollOver(const std::string& path, const struct stat& held) {
  struct stat current {};
  if (::stat(path.c_str(), &current) != 0 || current.st_ino != held.st_ino || current.st_dev != held.st_dev) {
    return;
  }
  const std::uint32_t kept = std::min(eventFilesKept.load(std::memory_order_relaxed), kMaxRolledFiles);
  if (kept == 0) {
    (void)::unlink(path.c_str());
    return;
  }
  (void)::unlink(RolledEventFile(path, kept).c_str());
  for (std::uint32_t n = kept - 1; n >= 1; --n) {
    (void)::rename(RolledEventFile(path, n).c_str(), RolledEventFile(path, n + 1).c_str());
  }
  (void)::rename(path.c_str(), RolledEventFile(path, 1).c_str());
}

// Whether the file of `size` bytes ends inside a line (a writer that died
// mid-line, or one that does not cut back what it could not finish).
bool EndsInsideALine(int fd, off_t size) {
  char last = '\n';
  for (;;) {
    const ssize_t n = ::pread(fd, &last, 1, size - 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return n == 1 && last != '\n';
  }
}

enum class Appended { kWritten, kFailed, kRolledOver };

// Without the file's turn (held elsewhere beyond the wait) another
// writer's line may start at any moment: the data goes in one write, and a
// write cut short is taken back only while it still ends the file.
Appended AppendWithoutTurn(HeldEventFiles::File& file, const std::string& data) {
  file.end = -1;
  for (;;) {
    const ssize_t n = ::write(file.fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n == static_cast<ssize_t>(data.size())) {
      return Appended::kWritten;
    }
    const int error = n < 0 ? errno : ENOSPC;  // a regular file's write falls short when it finds no room
    if (n > 0) {
      const off_t end = ::lseek(file.fd, 0, SEEK_CUR);
      struct stat now {};
      if (end >= n && ::fstat(file.fd, &now) == 0 && now.st_size == end) {
        (void)::ftruncate(file.fd, end - n);
      }
    }
    errno = error;
    return Appended::kFailed;
  }
}

// Appends data (whole lines) to the file held, all of it or nothing: a
// write cut short (the disk full) is cut back to where it began, so no
// later line is ever appended to a torn one. Under the file's turn no other
// writer's line can come between, so a short write may be continued.
Appended AppendWhole(HeldEventFiles::File& file, const std::string& path, const std::string& data,
                     bool mayRoll) {
  const std::lock_guard<std::mutex> turn(file.turn);
  const FileTurn locked(file.fd);
  if (!locked.locked()) {
    return AppendWithoutTurn(file, data);
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) {
    return Appended::kFailed;
  }
  const std::uint64_t maxBytes = eventFileMaxBytes.load(std::memory_order_relaxed);
  if (mayRoll && maxBytes > 0 && info.st_size > 0 &&
      static_cast<std::uint64_t>(info.st_size) + data.size() > maxBytes) {
    RollOver(path, info);
    return Appended::kRolledOver;
  }
  const off_t start = info.st_size;
  // A torn line left by someone else stays a (malformed) line of its own.
  const bool torn = start > 0 && start != file.end && EndsInsideALine(file.fd, start);
  const std::string separated = torn ? "\n" + data : std::string();
  const std::string& bytes = torn ? separated : data;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      if (done > 0) {
        // Freeing blocks needs no room; should it fail all the same, the
        // next line looks at the last byte.
        file.end = ::ftruncate(file.fd, start) == 0 ? start : -1;
      }
      errno = error;
      return Appended::kFailed;
    }
    done += static_cast<std::size_t>(n);
  }
  file.end = start + static_cast<off_t>(bytes.size());
  return Appended::kWritten;
}

// Appends data to path, rolling the file over first when the data would
// take it beyond the size limit. False, with errno set, when not written.
bool AppendToEventFile(const std::string& path, const std::string& data) {
  HeldEventFiles& held = TheHeldEventFiles();
  for (int attempt = 0;; ++attempt) {
    struct stat info {};
    const std::shared_ptr<HeldEventFiles::File> file = held.Open(path, info);
    if (file == nullptr) {
      return false;
    }
    switch (AppendWhole(*file, path, data, attempt == 0)) {
      case Appended::kWritten:
        return true;
      case Appended::kFailed:
        return false;
      case Appended::kRolledOver:
        held.Drop(path);
        break;  // into the new file
    }
  }
}

// The lines this process could not write to an event file, by path, until
// a line is written there again: that line is preceded by a note of them.
class LostEventLines {
 public:
  struct Lost {
    std::uint64_t count = 0;
    int error = 0;
  };
  void Add(const std::string& path, int error) {
    const std::lock_guard<std::mutex> guard(lock_);
    Lost& lost = lost_[path];
    ++lost.count;
    lost.error = error;
  }
  Lost Of(const std::string& path) {
    const std::lock_guard<std::mutex> guard(lock_);
    const auto found = lost_.find(path);
    return found != lost_.end() ? found->second : Lost{};
  }
  // `count` of them were reported; others may have been lost meanwhile.
  void Reported(const std::string& path, std::uint64_t count) {
    const std::lock_guard<std::mutex> guard(lock_);
    const auto found = lost_.find(path);
    if (found == lost_.end()) {
      return;
    }
    found->second.count -= std::min(count, found->second.count);
    if (found->second.count == 0) {
      lost_.erase(found);
    }
  }

 private:
  std::mutex lock_;
  std::map<std::string, Lost> lost_;
};

LostEventLines& TheLostEventLines() {
  static LostEventLines* const lost = new LostEventLines;  // used by threads until the very end
  return *lost;
}

// A warning (message 1001) of `source`: the lines that did not reach path.
std::string LostLinesNote(const std::string& source, const std::string& path,
                          const LostEventLines::Lost& lost, const std::timespec& when) {
  EventRecord note;
  note.source = source;
  note.type = 2;
  note.category = 6;
  note.id = 1001;
  note.message = std::to_string(lost.count) + (lost.count == 1 ? " event" : " events") +
                 " could not be written to " + path + " (" + std::strerror(lost.error) + ")";
  note.strings = {note.message};
  return FormatEventJson(note, when);
}

// Appends line to the source's file in directory, after the note of the
// lines lost there before; false, with errno set, when not written.
bool AppendEventLine(const std::string& directory, const std::string& source, const std::string& line,
                     const std::timespec& when) {
  const std::string path = directory + "/" + source + ".jsonl";
  LostEventLines& lost = TheLostEventLines();
  const LostEventLines::Lost before = lost.Of(path);
  if (before.count == 0) {
    return AppendToEventFile(path, line);
  }
  // One append: the note and the line are stored together or not at all.
  if (!AppendToEventFile(path, LostLinesNote(source, path, before, when) + line)) {
    return false;
  }
  lost.Reported(path, before.count);
  return true;
}

// Stores line in the folder below the system root (made when a line finds
// it missing: making sure of it for every line cost a system call per level
// of its path, on every warning a client causes); a line that cannot be
// stored is counted for the note.
bool StoreEventLine(const std::string& folder, const std::string& source, const std::string& line,
                    const std::timespec& when) {
  const std::string directory = SystemPath(folder, false);
  bool stored = AppendEventLine(directory, source, line, when);
  if (!stored && errno == ENOENT) {
    stored = !SystemPath(folder, true).empty() && AppendEventLine(directory, source, line, when);
  }
  if (!stored) {
    TheLostEventLines().Add(directory + "/" + source + ".jsonl", errno != 0 ? errno : EIO);
  }
  return stored;
}

void EchoEvent(const EventRecord& event) {
  std::string line = event.source;
  line += ' ';
  line += EventTypeName(event.type);
  line += ' ';
  if (!event.localCategory.empty()) {
    line += event.localCategory;
  } else {
    line += std::to_string(event.category);
  }
  line += ' ';
  line += std::to_string(event.id);
  line += ": ";
  line += event.localMessage.empty() ? event.message : event.localMessage;
  line += '\n';
  // One write, so lines of concurrent reporters stay whole on the console.
  WriteInOneCall(STDERR_FILENO, line);
}

class SystemSink : public EventSink {
 public:
  bool Write(const EventRecord& event) override {
    if (!IsValidEventSourceName(event.source)) {
      return false;
    }
    bool stored = true;
    if (JournalPresent()) {
      stored = SendEventToJournal(event);
    }
    std::timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::string line = FormatEventJson(event, now);
    if (!StoreEventLine("eventlog", event.source, line, now)) {
      stored = false;
    }
    // The same line, so that a reader can tell the copy from the original.
    if (event.audit &&
        !StoreEventLine(std::string("eventlog/") + kAuditEventFolder, event.source, line, now)) {
      stored = false;
    }
    if (EventEcho()) {
      EchoEvent(event);
    }
    (stored ? TheStatusBoard().eventsWritten : TheStatusBoard().eventsDropped)
        .fetch_add(1, std::memory_order_relaxed);
    return stored;
  }
};

}  // namespace

EventSink& SystemEventSink() {
  static SystemSink sink;
  return sink;
}

void SetEventEcho(bool on) { echoEvents.store(on, std::memory_order_relaxed); }

bool EventEcho() { return echoEvents.load(std::memory_order_relaxed); }

const char* EventTypeName(std::uint16_t type) {
  switch (type) {
    case 1:
      return "error";
    case 2:
      return "warning";
    default:
      return "information";
  }
}

int EventTypePriority(std::uint16_t type) {
  switch (type) {
    case 1:
      return 3;  // LOG_ERR
    case 2:
      return 4;  // LOG_WARNING
    default:
      return 6;  // LOG_INFO
  }
}

bool IsValidEventSourceName(const std::string& source) {
  if (source.empty() || source.find('/') != std::string::npos || source.find("..") != std::string::npos) {
    return false;
  }
  for (const char c : source) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

std::string EventLogDirectory() { return SystemPath("eventlog", true); }

std::string FormatEventTime(const std::timespec& when) {
  std::tm utc{};
  const std::time_t seconds = when.tv_sec;
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  static_cast<void>(
      std::snprintf(text + n, sizeof text - n, ".%03ldZ", static_cast<long>(when.tv_nsec / 1000000)));
  return text;
}

std::string FormatEventJson(const EventRecord& event, const std::timespec& when) {
  std::string line = "{\"time\":\"";
  line += FormatEventTime(when);
  line += "\",\"source\":";
  AppendJsonQuoted(line, event.source);
  line += ",\"type\":\"";
  line += EventTypeName(event.type);
  line += "\",\"category\":";
  line += std::to_string(event.category);
  line += ",\"id\":";
  line += std::to_string(event.id);
  line += ",\"strings\":[";
  for (std::size_t i = 0; i < event.strings.size(); ++i) {
    if (i != 0) {
      line += ',';
    }
    AppendJsonQuoted(line, event.strings[i]);
  }
  line += "],\"message\":";
  AppendJsonQuoted(line, event.message);
  line += "}\n";
  return line;
}

void SetEventFileLimits(std::uint64_t maxBytes, std::uint32_t filesKept) {
  eventFileMaxBytes.store(maxBytes, std::memory_order_relaxed);
  eventFilesKept.store(filesKept, std::memory_order_relaxed);
}

std::string RolledEventFile(const std::string& path, std::uint32_t n) {
  return path + "." + std::to_string(n);
}

std::vector<std::string> RolledEventFiles(const std::string& path) {
  std::vector<std::string> files;
  struct stat info {};
  // Numbered without gaps by the roll-over; a few more than kept are looked
  // for, left by a writer with a larger setting.
  for (std::uint32_t n = 1; n <= kMaxRolledFiles; ++n) {
    const std::string name = RolledEventFile(path, n);
    if (::stat(name.c_str(), &info) != 0) {
      break;
    }
    files.push_back(name);
  }
  return files;
}

bool AppendEventJson(const std::string& directory, const EventRecord& event) {
  if (!IsValidEventSourceName(event.source)) {
    return false;
  }
  std::timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return AppendEventLine(directory, event.source, FormatEventJson(event, now), now);
}

bool JournalPresent() {
  // OBGW_JOURNAL=0 keeps events out of the journal (tests, container runs).
  const char* wanted = std::getenv("OBGW_JOURNAL");
  if (wanted != nullptr && std::strcmp(wanted, "0") == 0) {
    return false;
  }
  struct stat info {};
  return ::stat(kJournalSocket, &info) == 0 && S_ISSOCK(info.st_mode);
}

bool SendEventToJournal(const EventRecord& event) {
  std::vector<std::string> fields;
  fields.reserve(6 + event.strings.size());
  fields.push_back("MESSAGE=" + (event.localMessage.empty() ? event.message : event.localMessage));
  fields.push_back("PRIORITY=" + std::to_string(EventTypePriority(event.type)));
  fields.push_back("SYSLOG_IDENTIFIER=" + event.source);
  fields.push_back(std::string("EVENT_TYPE=") + EventTypeName(event.type));
  fields.push_back("EVENT_CATEGORY=" + std::to_string(event.category));
  fields.push_back("EVENT_ID=" + std::to_string(event.id));
  for (std::size_t i = 0; i < event.strings.size(); ++i) {
    fields.push_back("EVENT_STRING_" + std::to_string(i + 1) + "=" + event.strings[i]);
  }
  std::vector<iovec> parts;
  parts.reserve(fields.size());
  for (auto& field : fields) {
    parts.push_back(iovec{field.data(), field.size()});
  }
  // sendv, not send: texts go out as they are, never as format strings.
  return sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
}

namespace {

std::uint16_t EventTypeFromName(const std::string& name) {
  if (name == "error") {
    return 1;
  }
  if (name == "warning") {
    return 2;
  }
  return 4;
}

}  // namespace

bool ParseEventJson(const std::string& line, EventRecord& event) {
  event = EventRecord{};
  JsonValue document;
  if (!JsonValue::Parse(line, document) || !document.isObject()) {
    return false;
  }
  bool haveTime = false;
  bool haveId = false;
  // In order, so that a key given twice counts as its last value; keys of
  // other writers are passed over.
  for (const auto& [key, value] : document.members()) {
    std::uint64_t number = 0;
    bool ok = true;
    if (key == "time") {
      ok = haveTime = value.isString();
      event.time = value.text();
    } else if (key == "source") {
      ok = value.isString();
      event.source = value.text();
    } else if (key == "type") {
      ok = value.isString();
      event.type = EventTypeFromName(value.text());
    } else if (key == "category") {
      ok = value.wholeNumber(0xFFFF, number);
      event.category = static_cast<std::uint16_t>(number);
    } else if (key == "id") {
      ok = haveId = value.wholeNumber(0xFFFFFFFF, number);
      event.id = static_cast<std::uint32_t>(number);
    } else if (key == "strings") {
      ok = value.isArray();
      event.strings.clear();
      for (const JsonValue& item : value.items()) {
        ok = ok && item.isString();
        event.strings.push_back(item.text());
      }
    } else if (key == "message") {
      ok = value.isString();
      event.message = value.text();
    }
    if (!ok) {
      return false;
    }
  }
  return haveTime && haveId;
}

}  // namespace obgw
