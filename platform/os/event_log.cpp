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
#include "platform/os/system_root.h"

namespace obgw {

namespace {

std::atomic<bool> echoEvents{false};

const char kJournalSocket[] = "/run/systemd/journal/socket";

std::atomic<std::uint64_t> eventFileMaxBytes{kDefaultEventFileMaxBytes};
std::atomic<std::uint32_t> eventFilesKept{kDefaultEventFilesKept};
constexpr std::uint32_t kMaxRolledFiles = 1000;

// Rolls path over, unless another writer (thread or process) has done so
// since fd was opened. The lock on the open file makes sure one writer
// rolls: the others find that path is no longer their file. Threads of one
// process share the open file, and its lock with it: they take turns by a
// lock of their own first.
void RollOver(int fd, const std::string& path, const struct stat& opened) {
  static std::mutex* const rolling = new std::mutex;  // used by threads until the very end
  const std::lock_guard<std::mutex> turn(*rolling);
  if (::flock(fd, LOCK_EX) != 0) {
    return;
  }
  struct stat current {};
  if (::stat(path.c_str(), &current) == 0 && current.st_ino == opened.st_ino &&
      current.st_dev == opened.st_dev) {
    const std::uint32_t kept = std::min(eventFilesKept.load(std::memory_order_relaxed), kMaxRolledFiles);
    if (kept == 0) {
      (void)::unlink(path.c_str());
    } else {
      (void)::unlink(RolledEventFile(path, kept).c_str());
      for (std::uint32_t n = kept - 1; n >= 1; --n) {
        (void)::rename(RolledEventFile(path, n).c_str(), RolledEventFile(path, n + 1).c_str());
      }
      (void)::rename(path.c_str(), RolledEventFile(path, 1).c_str());
    }
  }
  (void)::flock(fd, LOCK_UN);
}

// One write(2), never continued: a line cut short must not be completed by
// a second write that another writer's line could come between.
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
    int fd;
    dev_t device;
    ino_t inode;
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
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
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
    // The folder is made only when a line cannot be written without it:
    // making sure of it for every line cost a system call per level of its
    // path, on every warning a client causes.
    bool appended = AppendEventJson(SystemPath("eventlog", false), event);
    if (!appended && errno == ENOENT) {
      const std::string directory = EventLogDirectory();
      appended = !directory.empty() && AppendEventJson(directory, event);
    }
    if (!appended) {
      stored = false;
    }
    if (EventEcho()) {
      EchoEvent(event);
    }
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
  const std::string line = FormatEventJson(event, now);
  const std::string path = directory + "/" + event.source + ".jsonl";
  const std::uint64_t maxBytes = eventFileMaxBytes.load(std::memory_order_relaxed);
  HeldEventFiles& held = TheHeldEventFiles();
  for (int attempt = 0;; ++attempt) {
    struct stat info {};
    const std::shared_ptr<HeldEventFiles::File> file = held.Open(path, info);
    if (file == nullptr) {
      return false;
    }
    if (attempt == 0 && maxBytes > 0 && info.st_size > 0 &&
        static_cast<std::uint64_t>(info.st_size) + line.size() > maxBytes) {
      RollOver(file->fd, path, info);
      held.Drop(path);
      continue;  // into the new file
    }
    return WriteInOneCall(file->fd, line);
  }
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
