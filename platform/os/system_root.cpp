#include "platform/os/system_root.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace obgw {

std::string SystemRoot() {
  const char* root = std::getenv("OBGW_SYSROOT");
  if (root == nullptr || *root == '\0') {
    return "/var/lib/obgw";
  }
  std::string text(root);
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

std::string SystemPath(const std::string& relative, bool create, unsigned mode) {
  std::string path = SystemRoot() + "/" + relative;
  if (!create) {
    return path;
  }
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return {};
      }
    }
  }
  return path;
}

}  // namespace obgw
