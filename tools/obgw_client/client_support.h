// What obgw-client keeps around a run: the session ID left for the next run,
// an output file that appears only when complete, and the progress line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace obgw::client {

// The session ID that a run left open, kept next to the credentials file
// ("<credentials>.session", mode 0600) so that the next run resumes the
// session instead of being refused while it lives.
class SessionFile {
 public:
  explicit SessionFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // The stored ID, or empty when there is none (or it is not an ID).
  std::string load() const;
  // Replaces the file whole; false with errno set on failure.
  bool save(const std::string& sessionId) const;
  void remove() const;

 private:
  std::string path_;
};

// FILE's body goes to a temporary file beside it, renamed to FILE only when
// commit() is called; otherwise the temporary file is removed, so a failed
// or interrupted fetch leaves no file, nor an old FILE changed. A FILE that
// exists and is no regular file (a device such as /dev/null, a pipe) is
// written directly.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { abandon(); }

  // False, with a message in error, when the temporary file cannot be made.
  bool open(const std::string& path, std::string& error);
  FILE* stream() const { return stream_; }
  // Flushes, syncs and renames; false, with a message, when any step fails
  // (the temporary file is then removed).
  bool commit(std::string& error);
  void abandon();

 private:
  std::string path_;
  std::string temporary_;
  FILE* stream_ = nullptr;
  bool direct_ = false;
};

// "  12.0 MiB of 256.0 MiB   4%  [##----------]  3.2 MiB/s  1:16 left"; with
// an unknown total (0), bytes and rate only. width is the bar's width.
std::string FormatProgress(std::uint64_t done, std::uint64_t total, double seconds, int width = 24);
// 1023 B, 1.0 KiB, 12.3 MiB, 1.5 GiB.
std::string FormatBytes(double bytes);

}  // namespace obgw::client
