// The status document of the running gateway, as `obgwctl status` shows it.
// Made from copies taken under each owner's lock or from atomics, so asking
// never waits for a power event or a connection; no secret and no session ID
// goes into it.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "common/status_board.h"
#include "gateway/relay_ports.h"
#include "gateway/session_table.h"
#include "net/listener.h"
#include "net/port_mapping_watch.h"
#include "platform/portctrl/port_ctrl.h"
#include "platform/portctrl/system_port_ctrls.h"
#include "service/gateway_run.h"
#include "tls/server_credentials.h"

namespace obgw {

namespace {

// Takes a std::string, so C strings may be passed too, but they must not be null. Having one plain
// signature also lets the function be handed to Array as its formatter.
std::string Quoted(const std::string& text) { return JsonQuote(text); }

// "2026-12-16T17:26:04Z", or null for 0 (never).
std::string Time(std::time_t when) {
  // Zero is the starting value of startedAt_, so a time that was never set shows as null instead
  // of as 1970.
  if (when == 0) {
    return "null";
  }
  // gmtime_r fills this local struct, so calls on several threads share no buffer. The text for a
  // four-digit year takes 20 characters and a terminator, which fits in 32. If strftime returns 0
  // the buffer's content is unspecified and must not be quoted, hence the null.
  std::tm parts{};
  char text[32];
  if (::gmtime_r(&when, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return "null";
  }
  return Quoted(text);
}

// Gives the JSON words; std::to_string on a bool would write 1 or 0.
std::string Bool(bool value) { return value ? "true" : "false"; }

// Joins the results of each into a JSON array. The function each must return finished JSON, since
// nothing is quoted or escaped here.
template <typename Items, typename Each>
std::string Array(const Items& items, Each each) {
  std::string out = "[";
  for (const auto& item : items) {
    // With only "[" in the text the size is 1, so the first item gets no comma. The ports 80 and
    // 443 give "[80,443]", and an empty list gives "[]".
    out += (out.size() > 1 ? "," : "") + each(item);
  }
  return out + "]";
}

// The gateway's certificate: subject and end of validity, or null.
std::string CertificateObject() {
  ServerCredentials credentials;
  const std::optional<StoredCertificate> found = credentials.FindCertificate(CertificateName().c_str());
  if (!found || found->certificate == nullptr) {
    return "null";
  }
  X509* certificate = found->certificate.get();
  std::string subject;
  if (BIO* memory = BIO_new(BIO_s_mem()); memory != nullptr) {
    // In the order written, as the gateway writes its subject ("CN=...,OU=...").
    if (X509_NAME_print_ex(memory, X509_get_subject_name(certificate), 0,
                           XN_FLAG_RFC2253 & ~XN_FLAG_DN_REV) >= 0) {
      char* data = nullptr;
      const long length = BIO_get_mem_data(memory, &data);
      subject.assign(data, static_cast<std::size_t>(length));
    }
    BIO_free(memory);
  }
  std::tm end{};
  std::time_t expires = 0;
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &end) == 1) {
    expires = ::timegm(&end);
  }
  return "{\"subject\":" + Quoted(subject) + ",\"expires\":" + Time(expires) + "}";
}

}  // namespace

std::string GatewayRun::StatusDocument() {
  const std::time_t now = std::time(nullptr);
  StatusBoard& board = context_.board();
  const StatusBoard::Facts facts = board.facts();
  SessionTable& sessions = context_.sessions();

  const char* state = "running";
  if (stopEvent_.IsSet()) {
    state = "stopping";
  } else if (sessions.isSuspended()) {
    state = "suspended";
  } else if (!listeningStarted_.load()) {
    state = "starting";
  }

  std::string out = "{";
  out += "\"service\":" + Quoted(host_.ServiceName());
  out += ",\"pid\":" + std::to_string(::getpid());
  out += ",\"state\":" + Quoted(state);
  out += ",\"startedAt\":" + Time(startedAt_.load());
  out += ",\"now\":" + Time(now);
  // Changed in the key since the start and not applied by a reload (obgwctl check names them).
  out += ",\"awaitingRestart\":[";
  bool firstName = true;
  for (const std::string& name : SettingsAwaitingRestart()) {
    out += (firstName ? "" : ",") + Quoted(name);
    firstName = false;
  }
  out += "]";

  std::vector<std::string> addresses;
  if (facts.listening && (facts.boundAddress == "0.0.0.0" || facts.boundAddress == "::")) {
    (void)LocalIPv4Addresses(addresses);
  } else if (facts.listening) {
    addresses.push_back(facts.boundAddress);
  }
  out += ",\"listening\":";
  out += facts.listening
             ? "{\"port\":" + std::to_string(facts.port) + ",\"boundAddress\":" + Quoted(facts.boundAddress) +
                   ",\"addresses\":" + Array(addresses, Quoted) + "}"
             : std::string("null");

  // The IPv6 pinhole that goes with the mapping, as the port control holds it.
  PinholeLease pinhole;
  const std::string pinholeObject = facts.routerMapped && FindPinhole(facts.port, true, pinhole)
                                        ? "{\"address\":" + Quoted(pinhole.address) +
                                              ",\"port\":" + std::to_string(facts.port) +
                                              ",\"leaseSeconds\":" + std::to_string(pinhole.seconds) + "}"
                                        : std::string("null");
  out += ",\"router\":{\"found\":" + Bool(board.routerFound.load()) + ",\"protocol\":" +
         (facts.routerProtocol.empty() ? std::string("null") : Quoted(facts.routerProtocol)) +
         ",\"mapping\":";
  out += facts.routerMapped
             ? "{\"externalAddress\":" + Quoted(CurrentExternalAddress()) +
                   ",\"externalPort\":" + std::to_string(facts.port) +
                   ",\"mappedAt\":" + Time(facts.mappedAt) + ",\"lastRefresh\":" + Time(facts.refreshedAt) +
                   ",\"pinhole\":" + pinholeObject + "}"
             : std::string("null");
  // How the mapping was kept, and whether the internet can reach it at all.
  const MappingHealth health = CurrentMappingHealth();
  const RouterPath path = CurrentRouterPath();
  out += ",\"path\":" +
         (path.protocol.empty()
              ? std::string("null")
              : "{\"lanAddress\":" + Quoted(path.lanAddress) +
                    ",\"routerAddress\":" + Quoted(path.routerAddress) +
                    ",\"externalAddress\":" + Quoted(path.externalAddress) + ",\"externalReach\":" +
                    Quoted(AddressReachText(ClassifyExternalAddress(path.externalAddress))) + "}");
  out += ",\"reachability\":" +
         (health.reachability.empty() ? std::string("null") : Quoted(health.reachability));
  out += ",\"kept\":{\"lostRemade\":" + std::to_string(health.lostRemade) +
         ",\"takenBack\":" + std::to_string(health.takenBack) +
         ",\"lastRemadeAt\":" + Time(health.lastRemadeAt) +
         ",\"restartsNoticed\":" + std::to_string(health.restartsNoticed) +
         ",\"lastRestartAt\":" + Time(health.lastRestartAt) + ",\"lastRestartSign\":" +
         (health.lastRestartSign.empty() ? std::string("null") : Quoted(health.lastRestartSign)) + "}";
  out += "}";

  out += ",\"firewall\":{\"openings\":" +
         Array(facts.firewallAddresses,
               [&facts](const std::string& address) {
                 return "{\"address\":" + Quoted(address) +
                        ",\"port\":" + std::to_string(facts.firewallPort) + "}";
               }) +
         "}";

  char error[16];
  (void)std::snprintf(error, sizeof error, "0x%llx",
                      static_cast<unsigned long long>(facts.presenceLastError));
  const bool presence = board.presenceEnabled.load();
  out += ",\"presence\":{\"enabled\":" + Bool(presence) +
         ",\"onDemand\":" + Bool(presence && board.routerFound.load()) +
         ",\"signedIn\":" + Bool(presence && facts.presenceSignedIn) +
         ",\"lastError\":" + (facts.presenceLastError != 0 ? Quoted(error) : std::string("null")) +
         ",\"lastErrorAt\":" + Time(facts.presenceErrorAt) + ",\"lastAddressRequest\":" +
         (facts.addressRequestAt != 0 ? "{\"at\":" + Time(facts.addressRequestAt) +
                                            ",\"answer\":" + Quoted(facts.addressRequestAnswer) + "}"
                                      : std::string("null")) +
         "}";

  const std::uint32_t tableNow = sessions.now();
  out += ",\"maxClients\":" + std::to_string(sessions.maxClients());
  out += ",\"sessions\":" + Array(sessions.liveSessions(), [tableNow](const SessionView& session) {
           return "{\"client\":" + Quoted(session.clientName) + ",\"address\":" + Quoted(session.address) +
                  ",\"loggedInSince\":" + Time(static_cast<std::time_t>(session.loggedInAt)) +
                  ",\"lapsesInSeconds\":" +
                  std::to_string(session.expiresAt > tableNow ? session.expiresAt - tableNow : 0) +
                  ",\"lastActivity\":" + Time(static_cast<std::time_t>(session.lastActivityAt)) +
                  ",\"requests\":" + std::to_string(session.requests) +
                  ",\"bytes\":" + std::to_string(session.bytes) + "}";
         });

  std::vector<StatusBoard::AddressCount> endedByAddress;
  const std::uint64_t ended = board.endedToMakeRoom(endedByAddress);
  out += ",\"connections\":{\"inUse\":" + std::to_string(board.openConnections.load()) +
         ",\"limit\":" + std::to_string(Settings().maxConnections) +
         ",\"endedToMakeRoom\":{\"total\":" + std::to_string(ended) + ",\"byAddress\":" +
         Array(endedByAddress,
               [](const StatusBoard::AddressCount& entry) {
                 return "{\"address\":" + Quoted(entry.address) +
                        ",\"count\":" + std::to_string(entry.count) + "}";
               }) +
         "}}";
  out += ",\"counters\":{\"loginsSucceeded\":" + std::to_string(board.loginsSucceeded.load()) +
         ",\"loginsFailed\":" + std::to_string(board.loginsFailed.load()) +
         ",\"relayedRequests\":" + std::to_string(board.relayedRequests.load()) +
         ",\"relayedBytes\":" + std::to_string(board.relayedBytes.load()) +
         ",\"relaysInProgress\":" + std::to_string(board.relaysInProgress.load()) +
         ",\"connectionsAccepted\":" + std::to_string(board.connectionsAccepted.load()) +
         ",\"connectionsRefused\":{\"noRoom\":" + std::to_string(board.refusedNoRoom.load()) +
         ",\"policy\":" + std::to_string(board.refusedByPolicy.load()) +
         ",\"clearText\":" + std::to_string(board.refusedClearText.load()) + "}" +
         ",\"tlsHandshakes\":" + std::to_string(board.tlsHandshakes.load()) +
         ",\"tlsHandshakeFailures\":" + std::to_string(board.tlsHandshakeFailures.load()) +
         ",\"loginResults\":{";
  bool firstCode = true;
  for (const StatusBoard::CodeCount& entry : board.loginResults()) {
    out += (firstCode ? "" : ",") + Quoted(entry.code) + ":" + std::to_string(entry.count);
    firstCode = false;
  }
  static constexpr const char* kClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
  const std::vector<std::uint64_t> byClass = board.relayedByClass();
  out += "},\"relayedByStatusClass\":{";
  for (std::size_t i = 0; i < byClass.size() && i < std::size(kClasses); ++i) {
    out += std::string(i == 0 ? "" : ",") + "\"" + kClasses[i] + "\":" + std::to_string(byClass[i]);
  }
  out += "},\"throttledAddresses\":" + std::to_string(board.throttledAddresses.load()) +
         ",\"eventsWritten\":" + std::to_string(board.eventsWritten.load()) +
         ",\"eventsDropped\":" + std::to_string(board.eventsDropped.load()) + "}";
  out += ",\"certificate\":" + CertificateObject();

  // The setting as the relay reads it; a malformed text adds no port. It is
  // parsed here rather than applied, so that the relay still reports it.
  const char* setting = config_.get("RelayAllowedPorts");
  PortList allowed;
  const bool wellFormed = setting == nullptr || allowed.parse(setting);
  out += ",\"relayPorts\":{\"setting\":" + (setting != nullptr ? Quoted(setting) : std::string("null")) +
         ",\"allowed\":" + (wellFormed ? Quoted(allowed.text()) : std::string("null")) +
         ",\"mediaServers\":" +
         Array(context_.relayPorts().mediaServerPorts(),
               [](std::uint16_t port) { return std::to_string(port); }) +
         "}";
  out += "}\n";
  return out;
}

}  // namespace obgw
