// The folder that holds what Windows keeps machine-wide: $OBGW_SYSROOT,
// default /var/lib/obgw. Tests and the demo point it at a folder of their own.
#pragma once

#include <string>

namespace obgw {

std::string SystemRoot();
// SystemRoot() + "/" + relative; creates the folder chain (mode 0755 unless
// given) when create is true. An empty string when it cannot be created.
std::string SystemPath(const std::string& relative, bool create = false, unsigned mode = 0755);

}  // namespace obgw
