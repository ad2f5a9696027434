// The folder that holds what Windows keeps machine-wide: $OBGW_SYSROOT,
// default /var/lib/obgw. Tests and the demo point it at a folder of their own.
#pragma once

#include <string>

namespace obgw {

std::string SystemRoot();
// SystemRoot() + "/" + relative; creates the folder chain (mode 0755 unless
// given) when create is true. An empty string when it cannot be created.
std::string SystemPath(const std::string& relative, bool create = false, unsigned mode = 0755);

// When the system root belongs to a service account and root has written
// under it (obgwctl run by the administrator), gives every entry that root
// owns back to the system root's owner, so that the service can read and
// rewrite it. Symbolic links are not followed and files with more than one
// link are left alone, so nothing outside the system root changes hands.
// Answers the number of entries changed, -1 when the walk failed.
int HandBackToSystemRootOwner();

}  // namespace obgw
