// Where events go on Linux: the systemd journal when it runs, one JSON line
// per event in $OBGW_SYSROOT/eventlog/<source>.jsonl, and, when switched on,
// standard error. The texts are rendered by the caller, so this layer knows
// nothing of the message table.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace obgw {

struct EventRecord {
  std::string source;
  std::uint16_t type = 4;  // 1 error, 2 warning, anything else information
  std::uint16_t category = 0;
  std::uint32_t id = 0;
  std::vector<std::string> strings;  // insertion strings, in order
  std::string message;               // English, strings inserted, no line break
  std::string localMessage;          // the locale's language (journal, echo)
  std::string localCategory;         // category name in the locale's language; may be empty
  std::string time;                  // only when read back from a file; writers stamp their own
  // Part of the audit trail (logins, logouts, lapses, failed logins): the
  // system sink also keeps it in the audit folder, where lines that anyone
  // can cause without logging in cannot push it out of the kept files.
  bool audit = false;
};

// Receives every reported event. The reporter writes to the process's sinks
// unless it is handed one of its own (tests).
class EventSink {
 public:
  virtual ~EventSink() = default;
  // False when the event could not be stored; never throws.
  virtual bool Write(const EventRecord& event) = 0;
};

// The folder, inside the event log's, of the audit trail's own files.
inline constexpr char kAuditEventFolder[] = "audit";

// The process's sinks: journal (when present), JSON file (and, for an audit
// event, the same line in <eventlog>/audit/<source>.jsonl), echo (when on).
// True only when every sink that applies took the event. The lines a file
// could not take (the disk full) are counted, and the next line that
// reaches it is preceded by a warning that says how many went missing.
EventSink& SystemEventSink();

// The console run shows every event on standard error as well.
void SetEventEcho(bool on);
bool EventEcho();

// "error", "warning" or "information".
const char* EventTypeName(std::uint16_t type);
// The journal/syslog priority of an event type.
int EventTypePriority(std::uint16_t type);

// A source name becomes part of a file name: it must be non-empty and hold no
// '/', no "..", and no control characters.
bool IsValidEventSourceName(const std::string& source);

// $OBGW_SYSROOT/eventlog
std::string EventLogDirectory();

// "2026-12-16T07:01:02.123Z"
std::string FormatEventTime(const std::timespec& when);

// One JSON object, followed by '\n'.
std::string FormatEventJson(const EventRecord& event, const std::timespec& when);

// Reads one line written by FormatEventJson back (time, source, type,
// category, id, strings, message; other keys are skipped). False when the
// line is not such an object.
bool ParseEventJson(const std::string& line, EventRecord& event);

// Appends one JSON line to <directory>/<source>.jsonl, under an exclusive
// flock of the file that every writer (thread or process) takes for its
// line, so lines never interleave. The line is stored whole or not at all: a
// write cut short is cut back to the line's start, and a line left torn by
// someone else is ended before the next one. A file that would grow beyond
// the size limit first rolls over: <source>.jsonl.1 becomes .2 and so on,
// the oldest beyond the files kept goes, and the file itself becomes .1.
bool AppendEventJson(const std::string& directory, const EventRecord& event);

// The size at which an event file rolls over (0: never) and how many rolled
// files are kept, for this process's writers.
inline constexpr std::uint64_t kDefaultEventFileMaxBytes = std::uint64_t{10} * 1024 * 1024;
inline constexpr std::uint32_t kDefaultEventFilesKept = 5;
void SetEventFileLimits(std::uint64_t maxBytes, std::uint32_t filesKept);

// The name of rolled file n of path ("<path>.<n>"), and the rolled files of
// path that exist, newest first (.1, .2, ...).
std::string RolledEventFile(const std::string& path, std::uint32_t n);
std::vector<std::string> RolledEventFiles(const std::string& path);

// True when the journal's socket exists and OBGW_JOURNAL is not "0"; false on
// machines without systemd.
bool JournalPresent();
// Sends the event to the journal; false when it is refused.
bool SendEventToJournal(const EventRecord& event);

}  // namespace obgw
