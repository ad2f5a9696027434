/*
 * Scans an HTTP head once, line by line, and settles how its body is framed. ForEachLine cuts the
 * head at CR LF and hands views into the caller's buffer to a lambda, which takes fields apart
 * with SplitField and gathers lengths in LengthFields. A fault in the form of a line ends the scan
 * at once, while faults that depend on several fields, or on a length value, wait until the lines
 * have been seen. The request check demands a well-formed field on each line after the first; the
 * response check is strict only about control characters, folds and the two framing fields.
 */
#include "http/message_framing.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "common/text.h"

namespace obgw {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 9110 section 5.6.2.
bool IsTokenChar(char c) {
  // strchr also finds the terminating NUL of its string, so without the test for '\0' a NUL would
  // pass as a token character.
  return IsAlpha(c) || IsDigit(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Lines are split at CR LF only: a CR or LF left inside one is a line end to
// a reader that takes a lone LF (or CR) for one.
bool HasControl(std::string_view line) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it and be empty.
  return line.find_first_of(std::string_view("\0\r\n", 3)) != line.npos;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool NameIs(std::string_view name, const char* wanted) {
  const std::size_t length = std::strlen(wanted);
  // The sizes are compared first because name is a view into the head without a terminator: the
  // comparison then stays inside it, and a mere prefix such as "Content" does not match.
  return name.size() == length && equalsIgnoringCase(name.data(), wanted, length);
}

// One field line: its name, and its value after the colon (untrimmed).
struct FieldLine {
  std::string_view name;
  std::string_view value;
  // The name is a token and the colon follows it at once.
  bool wellFormed = false;
  // A token, blanks, then the colon.
  bool blankBeforeColon = false;
};

// Three outcomes: "Host:x" is well formed; "Host : x" stops the name at 4, finds the colon at 5
// and sets blankBeforeColon; anything else leaves both flags false. The name is filled in even
// then, so callers must test the flags before they trust the value.
FieldLine SplitField(std::string_view line) {
  FieldLine field;
  std::size_t end = 0;
  while (end < line.size() && IsTokenChar(line[end])) {
    ++end;
  }
  field.name = line.substr(0, end);
  if (end == 0) {
    return field;
  }
  if (end < line.size() && line[end] == ':') {
    field.wellFormed = true;
    field.value = line.substr(end + 1);
    return field;
  }
  std::size_t colon = end;
  while (colon < line.size() && IsBlank(line[colon])) {
    ++colon;
  }
  field.blankBeforeColon = colon > end && colon < line.size() && line[colon] == ':';
  if (field.blankBeforeColon) {
    field.value = line.substr(colon + 1);
  }
  return field;
}

enum class Number { Valid, NotDigits, TooLarge };

// Only Valid makes value usable: after TooLarge it holds a partial number. Signs, inner blanks and
// commas are not digits, so a list such as "12, 12" is refused even though its members agree.
Number ReadLength(std::string_view text, std::uint64_t& value) {
  text = Trimmed(text);
  if (text.empty()) {
    return Number::NotDigits;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  value = 0;
  bool tooLarge = false;
  for (const char c : text) {
    if (!IsDigit(c)) {
      return Number::NotDigits;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value cannot overflow. With value at 922337203685477580, a
    // digit 7 still fits and gives 2^63 - 1, while a digit 8 lowers the quotient to
    // 922337203685477579 and is too large. The loop goes on after that, so that a later non-digit
    // still makes the answer NotDigits.
    if (value > (kMax - digit) / 10) {
      tooLarge = true;
    } else {
      value = value * 10 + digit;
    }
  }
  return tooLarge ? Number::TooLarge : Number::Valid;
}

// The Content-Length fields seen so far: the first fault among them wins.
class LengthFields {
 public:
  void add(std::string_view value) {
    // Counted before any judgement, so count() includes faulty fields and those after a fault; the
    // callers rely on it to know that a Content-Length was present at all.
    ++count_;
    std::uint64_t length = 0;
    const Number number = ReadLength(value, length);
    if (fault_ != FramingFault::None) {
      return;
    }
    if (number == Number::NotDigits) {
      fault_ = FramingFault::LengthNotDigits;
    } else if (number == Number::TooLarge) {
      fault_ = FramingFault::LengthTooLarge;
    } else if (count_ > 1 && length != length_) {
      // Numbers are compared, not text: "5" and "05" agree. The first field has nothing to be
      // compared with, hence the test of count_.
      fault_ = FramingFault::LengthsDiffer;
    } else {
      length_ = length;
    }
  }
  std::uint32_t count() const { return count_; }
  FramingFault fault() const { return fault_; }
  std::uint64_t length() const { return length_; }

 private:
  std::uint32_t count_ = 0;
  FramingFault fault_ = FramingFault::None;
  std::uint64_t length_ = 0;
};

// Calls visit(line) for the start line, then for each field line; stops at
// the first fault visit answers.
template <typename Visit>
FramingFault ForEachLine(const char* data, std::uint32_t headEnd, Visit visit) {
  // A complete head has at least the four bytes of CR LF CR LF; the test also keeps headEnd - 2
  // from wrapping below zero.
  if (data == nullptr || headEnd < 4) {
    return FramingFault::None;
  }
  // The blank line that ends the head is not visited.
  const std::uint32_t end = headEnd - 2;
  // For "GET / HTTP/1.1", "Host: a" and the blank line, headEnd is 27 and end is 25: the lines are
  // 0 to 14 and 16 to 23, then start becomes 25 and the loop stops.
  for (std::uint32_t start = 0; start < end;) {
    const std::uint32_t lineEnd = findLineEnd(data, start, end);
    const FramingFault fault = visit(std::string_view(data + start, lineEnd - start), start == 0);
    if (fault != FramingFault::None) {
      return fault;
    }
    start = lineEnd + 2;
  }
  return FramingFault::None;
}

// The request line's target when it is in absolute form ("http://a:1/p"):
// true, with the authority between "//" and the path (empty when there is
// none).
bool AbsoluteFormAuthority(std::string_view requestLine, std::string_view& authority) {
  const std::size_t space = requestLine.find(' ');
  if (space == requestLine.npos) {
    return false;
  }
  std::string_view target = requestLine.substr(space + 1);
  target = target.substr(0, target.find(' '));
  // A scheme begins with a letter, so origin-form "/p" and "*" leave here.
  if (target.empty() || !IsAlpha(target.front())) {
    return false;
  }
  std::size_t at = 1;
  while (at < target.size() && (IsAlpha(target[at]) || IsDigit(target[at]) || target[at] == '+' ||
                                target[at] == '-' || target[at] == '.')) {
    ++at;
  }
  if (at == target.size() || target[at] != ':') {
    return false;
  }
  authority = std::string_view();
  if (target.compare(at + 1, 2, "//") == 0) {
    authority = target.substr(at + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
  }
  return true;
}

}  // namespace

const char* framingFaultText(FramingFault fault) {
  switch (fault) {
    case FramingFault::None:
      return "no fault";
    case FramingFault::LengthAndTransferEncoding:
      return "Content-Length together with Transfer-Encoding";
    case FramingFault::LengthsDiffer:
      return "Content-Length values that differ";
    case FramingFault::LengthNotDigits:
      return "a Content-Length that is not plain digits";
    case FramingFault::LengthTooLarge:
      return "a Content-Length beyond 2^63 - 1";
    case FramingFault::LineFold:
      return "an obsolete line fold";
    case FramingFault::BlankBeforeColon:
      return "a blank before a field's colon";
    case FramingFault::MalformedFieldLine:
      return "a field line without a name and a colon";
    case FramingFault::ControlInLine:
      return "a NUL, CR or LF inside a line";
    case FramingFault::SeveralHosts:
      return "more than one Host";
    case FramingFault::AuthorityNotHost:
      return "an absolute-form target whose authority is not Host";
  }
  return "unknown fault";
}

// LengthAndTransferEncoding is left out, since it is about the presence of a second field and not
// the length's value.
bool isLengthFault(FramingFault fault) {
  return fault == FramingFault::LengthsDiffer || fault == FramingFault::LengthNotDigits ||
         fault == FramingFault::LengthTooLarge;
}

FramingFault checkRequestHead(const char* data, std::uint32_t headEnd, BodyFraming& framing) {
  framing = BodyFraming();
  LengthFields lengths;
  // This view and host point into data and are read after the scan, which is sound because data
  // outlives the call.
  std::string_view requestLine;
  std::string_view host;
  std::uint32_t hosts = 0;
  const FramingFault lineFault =
      ForEachLine(data, headEnd, [&](std::string_view line, bool first) -> FramingFault {
        // Tested before the first-line branch so that the request line is covered too.
        if (HasControl(line)) {
          return FramingFault::ControlInLine;
        }
        if (first) {
          requestLine = line;
          return FramingFault::None;
        }
        // Must come before SplitField, which finds no name in such a line and would have it
        // reported as malformed instead.
        if (!line.empty() && IsBlank(line.front())) {
          return FramingFault::LineFold;
        }
        const FieldLine field = SplitField(line);
        if (field.blankBeforeColon) {
          return FramingFault::BlankBeforeColon;
        }
        if (!field.wellFormed) {
          return FramingFault::MalformedFieldLine;
        }
        if (NameIs(field.name, "Content-Length")) {
          // A bad value does not stop the scan; lengths holds its fault, so a Transfer-Encoding
          // further down can still turn the result into LengthAndTransferEncoding.
          lengths.add(field.value);
        } else if (NameIs(field.name, "Transfer-Encoding")) {
          framing.transferEncoding = true;
        } else if (NameIs(field.name, "Host")) {
          ++hosts;
          host = Trimmed(field.value);
        }
        return FramingFault::None;
      });
  framing.lengthFields = lengths.count();
  if (lineFault != FramingFault::None) {
    return lineFault;
  }
  // Uses the count and not a valid length, so even an unreadable Content-Length beside
  // Transfer-Encoding is this fault.
  if (framing.transferEncoding && lengths.count() > 0) {
    return FramingFault::LengthAndTransferEncoding;
  }
  if (lengths.fault() != FramingFault::None) {
    return lengths.fault();
  }
  framing.hasLength = lengths.count() > 0;
  framing.length = lengths.length();
  if (hosts > 1) {
    return FramingFault::SeveralHosts;
  }
  std::string_view authority;
  if (AbsoluteFormAuthority(requestLine, authority) &&
      (hosts == 0 || authority.empty() || authority.size() != host.size() ||
       !equalsIgnoringCase(authority.data(), host.data(), host.size()))) {
    return FramingFault::AuthorityNotHost;
  }
  return FramingFault::None;
}

FramingFault checkResponseHead(const char* data, std::uint32_t headEnd, BodyFraming& framing) {
  framing = BodyFraming();
  LengthFields lengths;
  const FramingFault lineFault =
      ForEachLine(data, headEnd, [&](std::string_view line, bool first) -> FramingFault {
        if (HasControl(line)) {
          return FramingFault::ControlInLine;
        }
        if (first) {
          return FramingFault::None;
        }
        // Lines without a name and colon are passed over below, so without this test a folded "
        // Content-Length: 5" would go unnoticed.
        if (!line.empty() && IsBlank(line.front())) {
          return FramingFault::LineFold;
        }
        const FieldLine field = SplitField(line);
        const bool length = NameIs(field.name, "Content-Length");
        const bool coding = NameIs(field.name, "Transfer-Encoding");
        // Other fields with a blank before the colon pass; only these two decide where the body
        // ends.
        if (field.blankBeforeColon && (length || coding)) {
          return FramingFault::BlankBeforeColon;
        }
        if (field.wellFormed && length) {
          lengths.add(field.value);
        } else if (field.wellFormed && coding) {
          framing.transferEncoding = true;
        }
        return FramingFault::None;
      });
  framing.lengthFields = lengths.count();
  if (lineFault != FramingFault::None) {
    return lineFault;
  }
  // The coding decides the body's end, whatever the lengths say.
  if (framing.transferEncoding) {
    // Returning before the length faults are read lets a malformed or differing Content-Length
    // pass here; hasLength stays false, while lengthFields still tells the caller how many there
    // were.
    return FramingFault::None;
  }
  if (lengths.fault() != FramingFault::None) {
    return lengths.fault();
  }
  framing.hasLength = lengths.count() > 0;
  framing.length = lengths.length();
  return FramingFault::None;
}

}  // namespace obgw
