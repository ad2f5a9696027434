// Finding the gateway through the presence service: the settings file of
// `obgw-client --presence FILE`, the address request with the client's own
// account, the sealed record opened with the shared record key, and the
// gateway address it names.
#pragma once

#include <string>

#include "platform/presence/presence_library.h"
#include "presence/address_record.h"

namespace obgw::client {

// The presence settings of a remote client. The file holds two secrets (the
// account's password and the record key), so they never travel on the
// command line.
struct PresenceSettings {
  std::string account;   // the client's own ID, account@domain (or a full ID)
  std::string password;  // its password
  std::string gateway;   // the gateway's bare ID ("ParleyID"), or a full ID
  // The server, certificate checks and keep-alive, as the gateway maps its own
  // settings ("server" empty: the DNS SRV record of the account's domain).
  PrlClientOptions options;
  AddressRecordKey recordKey{};
  int timeoutSeconds = 30;  // the whole sign-in, search and request
};

// Parses "name=value" lines: account, password, gateway, record-key
// (required), server, ca-file, fingerprint, timeout (optional). Blank lines
// and lines starting with '#' are skipped; names and values are trimmed.
// False with a reason in error that names the line ("line 3: unknown name
// 'acount'") for an unknown or repeated name, a line without '=', a missing
// name, or a value that does not parse. error never holds a secret.
bool ParsePresenceSettings(const std::string& text, PresenceSettings& out, std::string& error);

// Reads and parses the file. warning is set (and the result unaffected) when
// the file is readable by its group or by others.
bool LoadPresenceSettings(const std::string& path, PresenceSettings& out, std::string& error,
                          std::string& warning);

// What a locate came to.
enum class LocateOutcome {
  kLocated,  // address holds the opened "https://..." text
  kStatus,   // the gateway answered a status text instead (message holds it)
  kFailed,   // message says why
};

// Asks the gateway for its address with the client's account and opens the
// sealed answer with the record key.
LocateOutcome LocateGateway(const PresenceSettings& settings, std::string& address, std::string& message);

// The reason for an AskGatewayAddress code, for messages.
std::string DescribeLocateFailure(int code, const PresenceSettings& settings);

// Splits "https://A.B.C.D:PORT" (dotted IPv4, each part 0..255 without
// leading zeros) or "https://[IPv6]:PORT" (an IPv6 address in brackets; the
// host comes without them) into host and port (1..65535 without leading
// zeros; nothing after it). False for anything else.
bool ParseGatewayUrl(const std::string& url, std::string& host, std::string& port);

// True for an "https://" text of printable ASCII characters only: what may be
// printed to a terminal as an address.
bool IsPrintableGatewayUrl(const std::string& url);

}  // namespace obgw::client
