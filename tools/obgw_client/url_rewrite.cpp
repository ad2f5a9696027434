#include "tools/obgw_client/url_rewrite.h"

#include <cstddef>

#include "common/text.h"

namespace obgw::client {
namespace {

constexpr char kScheme[] = "http://";
constexpr std::size_t kSchemeLength = sizeof kScheme - 1;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// A letter of this kind before "http://" makes it the tail of another scheme ("xhttp://").
bool IsSchemeChar(char c) { return IsAlnum(c) || c == '+' || c == '-' || c == '.'; }
// Names and IPv4 addresses; '%' and '@' are not here, so that encoded names and user-info stay untouched.
bool IsHostChar(char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// Inside brackets: IPv6 addresses, a zone ("%25eth0").
bool IsBracketChar(char c) { return IsHostChar(c) || c == ':' || c == '%'; }
// What may follow an authority we rewrite: the URL's next part, or a character no URL holds, which is where
// the URL ends in markup, in escaped markup ("&lt;") and in header values.
bool EndsAuthority(char c) {
  switch (c) {
    case '/':
    case '?':
    case '#':
    case '<':
    case '>':
    case '"':
    case '\'':
    case '&':
    case ' ':
    case '\r':
    case '\n':
    case '\t':
    case ')':
      return true;
    default:
      return false;
  }
}

// The authority at text[from]: its end and its port (80 when it names none). False when it is none we would
// rewrite.
bool ReadAuthority(const std::string& text, std::size_t from, std::size_t& end, int& port) {
  const std::size_t size = text.size();
  std::size_t i = from;
  if (i < size && text[i] == '[') {
    bool colon = false;
    for (++i; i < size && IsBracketChar(text[i]); ++i) {
      colon = colon || text[i] == ':';
    }
    if (!colon || i >= size || text[i] != ']') {
      return false;
    }
    ++i;
  } else {
    while (i < size && IsHostChar(text[i])) {
      ++i;
    }
    if (i == from) {
      return false;
    }
  }
  port = 80;
  if (i < size && text[i] == ':') {
    const std::size_t digits = ++i;
    long value = 0;
    for (; i < size && IsDigit(text[i]); ++i) {
      // Held just past the largest port, so that a long run of digits cannot overflow.
      value = value > 65535 ? value : value * 10 + (text[i] - '0');
    }
    if (value > 65535) {
      return false;
    }
    // "host:" is the default port (RFC 3986, 3.2.3).
    if (i > digits) {
      port = static_cast<int>(value);
    }
  }
  if (i < size && !EndsAuthority(text[i])) {
    return false;
  }
  end = i;
  return true;
}

}  // namespace

std::string RewriteUrls(const std::string& text, const PortMap& ports) {
  if (ports.empty()) {
    return text;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i + kSchemeLength <= text.size()) {
    if ((text[i] != 'h' && text[i] != 'H') || !equalsIgnoringCase(text.data() + i, kScheme, kSchemeLength) ||
        (i > 0 && IsSchemeChar(text[i - 1]))) {
      ++i;
      continue;
    }
    const std::size_t authority = i + kSchemeLength;
    std::size_t end = 0;
    int port = 0;
    if (ReadAuthority(text, authority, end, port)) {
      const auto found = ports.find(port);
      if (found != ports.end()) {
        out.append(text, copied, authority - copied);
        out += found->second;
        copied = end;
        i = end;
        continue;
      }
    }
    // No other "http://" can begin inside this one.
    i = authority;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

bool IsRewritableType(const std::string& contentType) {
  std::size_t begin = contentType.find_first_not_of(" \t");
  if (begin == std::string::npos) {
    return false;
  }
  std::size_t end = contentType.find(';', begin);
  if (end == std::string::npos) {
    end = contentType.size();
  }
  while (end > begin && (contentType[end - 1] == ' ' || contentType[end - 1] == '\t')) {
    --end;
  }
  std::string type = contentType.substr(begin, end - begin);
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (type == "text/xml" || type == "application/xml" || type == "text/html") {
    return true;
  }
  // */*+xml: application/xhtml+xml, application/soap+xml, image/svg+xml and the like.
  const std::size_t slash = type.find('/');
  constexpr char kXmlSuffix[] = "+xml";
  constexpr std::size_t kSuffixLength = sizeof kXmlSuffix - 1;
  return slash != std::string::npos && slash > 0 && type.find('/', slash + 1) == std::string::npos &&
         type.size() > slash + 1 + kSuffixLength &&
         type.compare(type.size() - kSuffixLength, kSuffixLength, kXmlSuffix) == 0;
}

}  // namespace obgw::client
