// Owned, heap-allocated, NUL-terminated 8-bit text. The empty state is the
// absence of a buffer: default-constructed, assigned an absent text, or
// cleared, the string holds no buffer and length() is 0.
#pragma once

#include <cstddef>

namespace obgw {

// One formatted piece goes through a buffer of this size, so it holds at
// most FormatLimit - 1 characters; longer output is cut.
inline constexpr std::size_t FormatLimit = 2000;

class SharedString {
 public:
  SharedString() = default;
  explicit SharedString(const char* text) { assign(text); }
  SharedString(const SharedString& other) { assign(other.text_); }
  SharedString(SharedString&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
  SharedString& operator=(const SharedString& other);
  SharedString& operator=(SharedString&& other) noexcept;
  virtual ~SharedString();

  // A copy of text (or of its first n bytes) followed by a NUL; null empties.
  void assign(const char* text);
  void assign(const char* text, std::size_t n);
  void append(const char* text);
  void append(const char* text, std::size_t n);
  void format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void appendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  std::size_t length() const;
  bool isEmpty() const { return length() == 0; }
  // Exact comparison of the whole text; false when either side is absent,
  // unless both are the same pointer.
  bool equals(const char* text) const;
  bool startsWith(const char* prefix, bool caseSensitive) const;
  bool endsWith(const char* suffix, bool caseSensitive) const;
  void clear();

  // The text, or null when the string holds no buffer.
  const char* get() const { return text_; }
  // The text, or "" when the string holds no buffer.
  const char* c_str() const { return text_ != nullptr ? text_ : ""; }

 private:
  char* text_ = nullptr;
};

// Appends "\" unless the string already ends with "\", "/" or ":", then name.
void appendPathComponent(SharedString& string, const char* name);
// Splits at the last ":", "/" or "\"; the separator belongs to neither part.
// Without a separator the whole path is the name.
void splitPath(const char* path, SharedString& directory, SharedString& name);

}  // namespace obgw
