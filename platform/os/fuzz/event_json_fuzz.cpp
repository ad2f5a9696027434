// libFuzzer driver for the event file format: event texts carry outside input
// (request lines), and obgwctl reads the files back. Build with clang (the
// event_json_fuzz target) and run: event_json_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/os/event_log.h"

namespace {

// True when text is well-formed UTF-8 (what the writer promises to emit):
// decoded independently of the writer, by code point value.
bool WellFormed(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    std::uint32_t code = 0;
    if (b0 < 0x80) {
      n = 1;
      code = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      n = 2;
      code = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      n = 3;
      code = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      n = 4;
      code = b0 & 0x07;
    } else {
      return false;
    }
    if (i + n > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (b & 0x3F);
    }
    static const std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Whatever the texts, the line is one line and reads back.
  obgw::EventRecord written;
  written.source = "obgw";
  written.id = 1001;
  written.strings = {text, text.substr(0, size / 2)};
  written.message = text;
  const std::string line = obgw::FormatEventJson(written, {0, 0});
  if (line.find('\n') != line.size() - 1) {
    std::abort();
  }
  obgw::EventRecord read;
  if (!obgw::ParseEventJson(line.substr(0, line.size() - 1), read) || read.strings.size() != 2) {
    std::abort();
  }
  // Well-formed texts come back unchanged; others come back well-formed.
  if (WellFormed(text) ? read.message != text : !WellFormed(read.message)) {
    std::abort();
  }

  // Any line at all, as a damaged file would hold: no crash, no overread.
  obgw::EventRecord any;
  static_cast<void>(obgw::ParseEventJson(text, any));
  return 0;
}
