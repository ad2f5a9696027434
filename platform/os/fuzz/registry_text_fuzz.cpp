// libFuzzer driver for the registry's .reg text: hive files and `obgwctl reg
// import` input. Whatever parses is built into a tree, written back, and must
// parse again to the same tree. Run through scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/registry_hive.h"

namespace {

// Applies the sections as an import does; false when a key path is refused.
bool Apply(const std::vector<obgw::RegSection>& sections, obgw::HiveKey& tree) {
  for (const auto& section : sections) {
    if (section.root != obgw::RegistryRoot::HKEY_LOCAL_MACHINE || section.removeKey) {
      continue;
    }
    obgw::HiveKey* key = tree.Create(section.subkey);
    if (key == nullptr) {
      return false;
    }
    for (const auto& entry : section.entries) {
      if (entry.remove) {
        key->RemoveValue(entry.value.name);
      } else {
        key->SetValue(entry.value);
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<obgw::RegSection> sections;
  std::string error;
  if (!obgw::ParseRegText(text, "fuzz", sections, error)) {
    if (error.empty()) {
      std::abort();  // a refusal always says why
    }
    return 0;
  }
  obgw::HiveKey tree;
  if (!Apply(sections, tree)) {
    return 0;
  }
  const std::string written = obgw::FormatRegText(obgw::RegistryRoot::HKEY_LOCAL_MACHINE, "", tree);
  std::vector<obgw::RegSection> again;
  if (!obgw::ParseRegText(written, "written", again, error)) {
    std::abort();  // what the writer makes, the reader takes
  }
  obgw::HiveKey reread;
  if (!Apply(again, reread) ||
      obgw::FormatRegText(obgw::RegistryRoot::HKEY_LOCAL_MACHINE, "", reread) != written) {
    std::abort();
  }
  return 0;
}
