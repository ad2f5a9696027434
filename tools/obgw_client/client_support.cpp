/*
 * Keeps a run's session ID on disk, writes the output file and formats the progress text. The
 * session ID goes both ways through one file: save replaces it whole and load checks what it reads
 * before handing it on. An output file runs through open, writes to stream() and then commit;
 * without a commit it ends in abandon, which the destructor also calls. direct_, chosen in open,
 * decides whether commit renames a temporary file or just closes the target. The formatting
 * functions build text and leave printing to the caller.
 */
#include "tools/obgw_client/client_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/atomic_file.h"

namespace obgw::client {

namespace {

bool IsSessionIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Returns the first line if it has 1 to 128 accepted characters. A missing file and a rejected ID
// look alike to the caller: both give an empty string.
std::string SessionFile::load() const {
  std::ifstream in(path_);
  std::string id;
  if (!in || !std::getline(in, id)) {
    return "";
  }
  // Only an ID goes into a control request: no line breaks, no escapes.
  if (id.empty() || id.size() > 128) {
    return "";
  }
  for (const char c : id) {
    if (!IsSessionIdCharacter(c)) {
      return "";
    }
  }
  return id;
}

bool SessionFile::save(const std::string& sessionId) const {
  const int error = ReplaceFileAtomically(path_, sessionId + "\n", 0600);
  // The helper reports its error as a return value; copying it to errno lets callers use
  // strerror(errno). After a success errno is 0.
  errno = error;
  return error == 0;
}

void SessionFile::remove() const { (void)::unlink(path_.c_str()); }

bool OutputFile::open(const std::string& path, std::string& error) {
  // A second open first drops the stream or temporary file of an earlier one that was not
  // committed.
  abandon();
  path_ = path;
  direct_ = false;
  // A device, a pipe or a terminal (/dev/null, /dev/stdout) is written as
  // it is: a file renamed over it would replace it.
  struct stat existing {};
  // stat follows symbolic links, so a link to a device counts as the device. A path that does not
  // exist yet fails here and goes on to the temporary file.
  if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    if (S_ISDIR(existing.st_mode)) {
      error = "cannot write " + path + ": it is a folder";
      return false;
    }
    stream_ = std::fopen(path.c_str(), "wb");
    if (stream_ == nullptr) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    direct_ = true;
    return true;
  }
  // mkostemp replaces the six X in place, so it needs a writable, NUL-terminated buffer. The name
  // begins with the whole path: the file lies in the target's folder, and the later rename stays
  // within one file system.
  std::vector<char> name(path.begin(), path.end());
  const std::string suffix = ".partXXXXXX";
  name.insert(name.end(), suffix.begin(), suffix.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  temporary_ = name.data();
  stream_ = ::fdopen(fd, "wb");
  if (stream_ == nullptr) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::close(fd);
    // stream_ is null here, so this just unlinks the temporary file.
    abandon();
    return false;
  }
  return true;
}

bool OutputFile::commit(std::string& error) {
  if (stream_ == nullptr) {
    error = "no output file is open";
    return false;
  }
  if (direct_) {
    const bool flushed = std::fflush(stream_) == 0;
    // fclose may change errno, so the flush's error is kept for the message.
    const int failure = errno;
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!flushed || !closed) {
      error = "cannot write " + path_ + ": " + std::strerror(flushed ? errno : failure);
      return false;
    }
    return true;
  }
  // mkostemp makes the file 0600; a finished file gets the usual mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The data is flushed and synced before the rename, so the final name does not come to point at
  // unwritten data. With a umask of 022 the mode is 0666 & ~022 = 0644.
  bool ok = std::fflush(stream_) == 0 && ::fchmod(::fileno(stream_), 0666 & ~mask) == 0 &&
            ::fsync(::fileno(stream_)) == 0;
  int failure = errno;
  if (std::fclose(stream_) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  stream_ = nullptr;
  if (ok) {
    failure = RenameIntoPlace(temporary_, path_);
    ok = failure == 0;
  }
  if (!ok) {
    error = "cannot write " + path_ + ": " + std::strerror(failure);
    abandon();
    return false;
  }
  // The name was renamed away; clearing it keeps abandon from unlinking it later.
  temporary_.clear();
  return true;
}

void OutputFile::abandon() {
  if (stream_ != nullptr) {
    (void)std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!temporary_.empty()) {
    (void)::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

std::string FormatBytes(double bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  char text[32];
  if (bytes < 1024) {
    (void)std::snprintf(text, sizeof text, "%.0f B", bytes);
    return text;
  }
  int unit = -1;
  // kUnits has four entries, so unit stops at 3 and larger values stay in TiB. 1536 is divided
  // once and prints as 1.5 KiB.
  while (bytes >= 1024 && unit < 3) {
    bytes /= 1024;
    ++unit;
  }
  (void)std::snprintf(text, sizeof text, "%.1f %s", bytes, kUnits[unit]);
  return text;
}

std::string FormatProgress(std::uint64_t done, std::uint64_t total, double seconds, int width) {
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::string line = "  " + FormatBytes(static_cast<double>(done));
  if (total > 0) {
    // Capped at 1, or done above total would make width - filled negative and the string length
    // huge. 64 of 256 bytes give 0.25: 25% and 6 of 24 cells.
    const double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    char percent[16];
    (void)std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
    const int filled = static_cast<int>(fraction * width);
    line += " of " + FormatBytes(static_cast<double>(total)) + "  " + percent + "  [" +
            std::string(static_cast<std::size_t>(filled), '#') +
            std::string(static_cast<std::size_t>(width - filled), '-') + "]";
  }
  if (rate > 0) {
    line += "  " + FormatBytes(rate) + "/s";
    if (total > done) {
      // Rounded up, so an unfinished transfer shows at least 1 s. 3725 s prints as 1:02:05, 125 s
      // as 2:05.
      const auto left = static_cast<long long>(std::ceil(static_cast<double>(total - done) / rate));
      char eta[32];
      if (left >= 3600) {
        (void)std::snprintf(eta, sizeof eta, "%lld:%02lld:%02lld left", left / 3600, left / 60 % 60,
                            left % 60);
      } else {
        (void)std::snprintf(eta, sizeof eta, "%lld:%02lld left", left / 60, left % 60);
      }
      line += "  ";
      line += eta;
    }
  }
  return line;
}

}  // namespace obgw::client
