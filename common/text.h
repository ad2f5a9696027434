// Helpers on plain NUL-terminated texts.
#pragma once

#include "common/shared_string.h"

namespace obgw {

// An absent text starts with nothing but an absent prefix.
bool startsWith(const char* text, const char* prefix, bool caseSensitive);
// False when the text is shorter than the suffix.
bool endsWith(const char* text, const char* suffix, bool caseSensitive);
// Appends "\" unless the string already ends with "\", "/" or ":", then name.
void appendPathComponent(SharedString& string, const char* name);
// Splits at the last ":", "/" or "\"; the separator belongs to neither part.
// Without a separator the whole path is the name.
void splitPath(const char* path, SharedString& directory, SharedString& name);

}  // namespace obgw
