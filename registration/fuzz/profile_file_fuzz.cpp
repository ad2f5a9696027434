// libFuzzer driver for the profile file as the registration database's
// checks read it (another program of the platform writes it too), and for
// struct values: whatever decodes encodes back to the same digits. Run
// through scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "registration/profile_file.h"

namespace {

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  obgw::ProfileContents contents;
  obgw::ParseProfileText(text, &contents);
  if (contents.size != size) {
    std::abort();
  }
  std::size_t lastLine = 0;
  for (const auto& section : contents.sections) {
    if (section.line <= lastLine) {
      std::abort();  // sections come in file order
    }
    lastLine = section.line;
    for (const auto& key : section.keys) {
      // Values of any even length: the struct form of (length - 2) / 2 bytes.
      if (key.value.size() < 2 || key.value.size() % 2 != 0) {
        continue;
      }
      std::vector<std::uint8_t> bytes((key.value.size() - 2) / 2);
      if (obgw::DecodeProfileStruct(key.value, bytes.data(), bytes.size()) &&
          obgw::EncodeProfileStruct(bytes.data(), bytes.size()) != Upper(key.value)) {
        std::abort();
      }
    }
  }
  return 0;
}
