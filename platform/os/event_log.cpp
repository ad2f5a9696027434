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
// rolls: the others find that path is no longer their file.
void RollOver(int fd, const std::string& path, const struct stat& opened) {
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

bool WriteAll(int fd, const std::string& data) {
  for (;;) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) {
      continue;  // nothing was written; the retry is still a single write
    }
    return written == static_cast<ssize_t>(data.size());
  }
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
  WriteAll(STDERR_FILENO, line);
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
    const std::string directory = EventLogDirectory();
    if (directory.empty() || !AppendEventJson(directory, event)) {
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
  for (int attempt = 0;; ++attempt) {
    // The log may hold client addresses: readable by owner and group only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
      return false;
    }
    struct stat info {};
    if (attempt == 0 && maxBytes > 0 && ::fstat(fd, &info) == 0 && info.st_size > 0 &&
        static_cast<std::uint64_t>(info.st_size) + line.size() > maxBytes) {
      RollOver(fd, path, info);
      ::close(fd);
      continue;  // into the new file
    }
    const bool written = WriteAll(fd, line);
    return ::close(fd) == 0 && written;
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

// A strict reader for the small JSON subset the event files use; any other
// value is parsed only to be skipped.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}

  bool AtEnd() {
    SkipSpace();
    return pos_ == text_.size();
  }

  bool Consume(char c) {
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool Peek(char c) {
    SkipSpace();
    return pos_ < text_.size() && text_[pos_] == c;
  }

  bool String(std::string& out) {
    out.clear();
    if (!Consume('"')) {
      return false;
    }
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') {
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) {
        return false;
      }
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t code = 0;
          if (!Hex4(code)) {
            return false;
          }
          if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
              pos_ += 2;
              if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                return false;
              }
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            } else {
              code = 0xFFFD;
            }
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            code = 0xFFFD;
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool Unsigned(std::uint64_t& out, std::uint64_t limit) {
    SkipSpace();
    const std::size_t start = pos_;
    out = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      out = out * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
      if (out > limit) {
        return false;
      }
      ++pos_;
    }
    return pos_ > start;
  }

  bool StringArray(std::vector<std::string>& out) {
    out.clear();
    if (!Consume('[')) {
      return false;
    }
    if (Consume(']')) {
      return true;
    }
    do {
      std::string item;
      if (!String(item)) {
        return false;
      }
      out.push_back(std::move(item));
    } while (Consume(','));
    return Consume(']');
  }

  bool SkipValue(int depth = 0) {
    if (depth > 32) {
      return false;
    }
    SkipSpace();
    if (pos_ >= text_.size()) {
      return false;
    }
    std::string ignored;
    switch (text_[pos_]) {
      case '"':
        return String(ignored);
      case '[':
        ++pos_;
        if (Consume(']')) {
          return true;
        }
        do {
          if (!SkipValue(depth + 1)) {
            return false;
          }
        } while (Consume(','));
        return Consume(']');
      case '{':
        ++pos_;
        if (Consume('}')) {
          return true;
        }
        do {
          if (!String(ignored) || !Consume(':') || !SkipValue(depth + 1)) {
            return false;
          }
        } while (Consume(','));
        return Consume('}');
      default: {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && std::strchr("+-.0123456789eEtruefalsn", text_[pos_]) != nullptr) {
          ++pos_;
        }
        return pos_ > start;
      }
    }
  }

 private:
  void SkipSpace() {
    while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_]) != nullptr) {
      ++pos_;
    }
  }

  bool Hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) {
        return false;
      }
      const char c = text_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  static void AppendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  const std::string& text_;
  std::size_t pos_ = 0;
};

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
  JsonReader reader(line);
  if (!reader.Consume('{')) {
    return false;
  }
  bool haveTime = false;
  bool haveId = false;
  if (!reader.Peek('}')) {
    do {
      std::string key;
      if (!reader.String(key) || !reader.Consume(':')) {
        return false;
      }
      std::uint64_t number = 0;
      bool ok = true;
      if (key == "time") {
        ok = haveTime = reader.String(event.time);
      } else if (key == "source") {
        ok = reader.String(event.source);
      } else if (key == "type") {
        std::string type;
        ok = reader.String(type);
        event.type = EventTypeFromName(type);
      } else if (key == "category") {
        ok = reader.Unsigned(number, 0xFFFF);
        event.category = static_cast<std::uint16_t>(number);
      } else if (key == "id") {
        ok = haveId = reader.Unsigned(number, 0xFFFFFFFF);
        event.id = static_cast<std::uint32_t>(number);
      } else if (key == "strings") {
        ok = reader.StringArray(event.strings);
      } else if (key == "message") {
        ok = reader.String(event.message);
      } else {
        ok = reader.SkipValue();
      }
      if (!ok) {
        return false;
      }
    } while (reader.Consume(','));
  }
  return reader.Consume('}') && reader.AtEnd() && haveTime && haveId;
}

}  // namespace obgw
