/*
 * Plain text checks that need no session or network: one cuts an account out of a full ID, the
 * other turns the server setting into client options.
 */
#include "platform/presence/presence_library.h"

#include <string>

namespace obgw {

PrlString PrlUtil::parseParleyId(const PrlString& ownerId) {
  // Without a slash, find gives npos and substr keeps the whole text.
  PrlString account = ownerId.substr(0, ownerId.find('/'));
  const size_t at = account.find('@');
  if (at == PrlString::npos || at == 0 || at + 1 == account.size()) {
    return "";
  }
  return account;
}

bool ParsePrlServer(const PrlString& text, PrlClientOptions& options) {
  if (text.empty()) {
    options.serverHost.clear();
    options.serverPort = 0;
    return true;
  }
  PrlString host;
  PrlString port;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == PrlString::npos) {
      return false;
    }
    host = text.substr(1, close - 1);
    const PrlString rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return false;
      }
      port = rest.substr(1);
      if (port.empty()) {
        return false;
      }
    }
  } else {
    // The first colon splits, so a bare "fe80::1" leaves ":1" as port and fails the digit check
    // below; IPv6 needs brackets.
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != PrlString::npos) {
      port = text.substr(colon + 1);
      if (port.empty()) {
        return false;
      }
    }
  }
  if (host.empty() || host.find_first_of(" \t/[]") != PrlString::npos) {
    return false;
  }
  unsigned long number = 5222;
  if (!port.empty()) {
    // Five digits at most keep stoul from throwing; the digit check also stops signs and blanks,
    // which stoul would accept.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != PrlString::npos) {
      return false;
    }
    number = std::stoul(port);
    if (number == 0 || number > 65535) {
      return false;
    }
  }
  options.serverHost = host;
  options.serverPort = static_cast<uint16_t>(number);
  return true;
}

}  // namespace obgw
