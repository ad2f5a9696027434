/*
 * Keeps one malloc'd, NUL-terminated buffer per string, with a null pointer as the empty state.
 * New text is copied into a fresh buffer before the old one is freed, and the formatting calls
 * build their output on the stack before handing it to assign or append. Lengths are not stored
 * but measured with strlen, so text counts only up to its first NUL. The path helpers at the end
 * are built on these calls.
 */
#include "common/shared_string.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

namespace obgw {

namespace {

char* copyText(const char* text, std::size_t n) {
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy == nullptr) {
    std::abort();  // out of memory: nothing sensible is left to do
  }
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

}  // namespace

SharedString& SharedString::operator=(const SharedString& other) {
  if (this != &other) {
    assign(other.text_);
  }
  return *this;
}

SharedString& SharedString::operator=(SharedString&& other) noexcept {
  if (this != &other) {
    std::free(text_);
    text_ = other.text_;
    other.text_ = nullptr;
  }
  return *this;
}

SharedString::~SharedString() { std::free(text_); }

void SharedString::assign(const char* text) {
  if (text == nullptr) {
    clear();
    return;
  }
  assign(text, std::strlen(text));
}

// n bytes are copied unseen, so text needs at least n readable bytes. With n of 0 the result is a
// buffer holding "", not the null state.
void SharedString::assign(const char* text, std::size_t n) {
  if (text == nullptr) {
    clear();
    return;
  }
  // Copying before the free lets text point into this string's own buffer.
  char* copy = copyText(text, n);
  std::free(text_);
  text_ = copy;
}

void SharedString::append(const char* text) {
  if (text == nullptr) {
    return;
  }
  append(text, std::strlen(text));
}

void SharedString::append(const char* text, std::size_t n) {
  if (text == nullptr) {
    return;
  }
  if (text_ == nullptr) {
    assign(text, n);
    return;
  }
  const std::size_t old = std::strlen(text_);
  char* grown = static_cast<char*>(std::malloc(old + n + 1));
  if (grown == nullptr) {
    std::abort();
  }
  std::memcpy(grown, text_, old);
  std::memcpy(grown + old, text, n);
  grown[old + n] = '\0';
  // Freed only after both copies, so a string can be appended to itself.
  std::free(text_);
  text_ = grown;
}

void SharedString::format(const char* fmt, ...) {
  char buffer[FormatLimit];
  va_list args;
  va_start(args, fmt);
  (void)std::vsnprintf(buffer, sizeof buffer, fmt, args);  // longer output is cut (FormatLimit)
  va_end(args);
  // Arguments may point into this string: buffer is complete before the old text is freed.
  assign(buffer);
}

void SharedString::appendFormat(const char* fmt, ...) {
  char buffer[FormatLimit];
  va_list args;
  va_start(args, fmt);
  (void)std::vsnprintf(buffer, sizeof buffer, fmt, args);  // longer output is cut (FormatLimit)
  va_end(args);
  append(buffer);
}

std::size_t SharedString::length() const { return text_ == nullptr ? 0 : std::strlen(text_); }

bool SharedString::equals(const char* text) const {
  // Also the case where both are null, which strcmp could not take.
  if (text == text_) {
    return true;
  }
  if (text == nullptr || text_ == nullptr) {
    return false;
  }
  return std::strcmp(text_, text) == 0;
}

bool SharedString::startsWith(const char* prefix, bool caseSensitive) const {
  return obgw::startsWith(text_, prefix, caseSensitive);
}

bool SharedString::endsWith(const char* suffix, bool caseSensitive) const {
  return obgw::endsWith(text_, suffix, caseSensitive);
}

void SharedString::clear() {
  std::free(text_);
  text_ = nullptr;
}

void appendPathComponent(SharedString& string, const char* name) {
  // An empty or null string matches no suffix, so it gets a separator too: "" and "x" give "\x".
  if (!string.endsWith("\\", true) && !string.endsWith("/", true) && !string.endsWith(":", true)) {
    string.append("\\");
  }
  string.append(name);
}

// path must not point into directory or name, because both are freed before it is read.
void splitPath(const char* path, SharedString& directory, SharedString& name) {
  directory.clear();
  name.clear();
  if (path == nullptr) {
    return;
  }
  const char* last = nullptr;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == ':' || *p == '/' || *p == '\\') {
      last = p;
    }
  }
  if (last == nullptr) {
    name.assign(path);
    return;
  }
  // For "/x" the length is 0, so directory holds "" here, while a path without a separator leaves
  // it null.
  directory.assign(path, static_cast<std::size_t>(last - path));
  name.assign(last + 1);
}

}  // namespace obgw
