#include "common/text.h"

#include <cstring>
#include <strings.h>

namespace obgw {

bool startsWith(const char* text, const char* prefix, bool caseSensitive) {
  if (text == nullptr || prefix == nullptr) {
    return text == nullptr && prefix == nullptr;
  }
  const std::size_t n = std::strlen(prefix);
  return caseSensitive ? std::strncmp(text, prefix, n) == 0 : strncasecmp(text, prefix, n) == 0;
}

bool endsWith(const char* text, const char* suffix, bool caseSensitive) {
  if (text == nullptr || suffix == nullptr) {
    return false;
  }
  const std::size_t length = std::strlen(text);
  const std::size_t n = std::strlen(suffix);
  if (length < n) {
    return false;
  }
  const char* tail = text + (length - n);
  return caseSensitive ? std::strcmp(tail, suffix) == 0 : strcasecmp(tail, suffix) == 0;
}

void appendPathComponent(SharedString& string, const char* name) {
  if (!string.endsWith("\\", true) && !string.endsWith("/", true) && !string.endsWith(":", true)) {
    string.append("\\");
  }
  string.append(name);
}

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
  directory.assign(path, static_cast<std::size_t>(last - path));
  name.assign(last + 1);
}

}  // namespace obgw
