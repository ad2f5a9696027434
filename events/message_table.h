// The gateway's message table: event categories and messages in English and
// Japanese, with the same numbers. Texts are UTF-8 and carry no trailing line
// break; "%1".."%99" name insertion strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace obgw {

enum class MessageLanguage { English, Japanese };

// The category's name, or null when the table has no such category.
const char* CategoryName(std::uint16_t category, MessageLanguage language);
// The message's text with its insertion marks, or null when unknown.
const char* MessageText(std::uint32_t id, MessageLanguage language);

// Replaces "%N" (N from 1 to 99) with the N-th string and "%%" with "%" in one
// pass, so inserted text is never expanded again. A mark without a string
// stays as it is.
std::string InsertStrings(const char* text, const std::vector<std::string>& strings);

// The message with its strings inserted. An id the table does not know gives
// "Event <id>" followed by the strings, so nothing reported is lost.
std::string RenderMessage(std::uint32_t id, MessageLanguage language,
                          const std::vector<std::string>& strings);

// Japanese when the first non-empty of LC_ALL, LC_MESSAGES, LANG starts with
// "ja"; English otherwise.
MessageLanguage LanguageFromLocale(const char* lcAll, const char* lcMessages, const char* lang);
MessageLanguage LocaleLanguage();

}  // namespace obgw
