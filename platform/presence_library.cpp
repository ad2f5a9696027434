/*
 * Cuts an ID at its first slash and answers account@domain, or "" when either part is missing.
 */
#include "platform/presence_library.h"

namespace obgw {

PrlString PrlUtil::parseParleyId(const PrlString& ownerId) {
  PrlString account = ownerId.substr(0, ownerId.find('/'));
  const size_t at = account.find('@');
  if (at == PrlString::npos || at == 0 || at + 1 == account.size()) {
    return "";
  }
  return account;
}

}  // namespace obgw
