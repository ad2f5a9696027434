// The presence library as the gateway calls it. A PrlClient signs one account
// in to the presence service, and hands out the objects the gateway works
// with: the session of that account, the session's service, and the provider
// registration through which address requests arrive and answers leave.
//
// Ownership: the client owns its session, service and provider objects; the
// pointers it hands out stay valid until the client is destroyed. After the
// session ends they answer kPrlNotSignedIn until the next sign-in.
//
// Threads: every operation may be called from any thread, including from
// inside a listener callback. Listeners are called on one callback thread of
// the library, one call at a time, never on the caller's thread; a listener
// may take its time (a re-login loop may run inside onSessionEnded), the
// library keeps working meanwhile, only later callbacks wait.
//
// Listener objects belong to the caller. The library calls a listener only
// while it is registered: the session listener until the session has ended
// (onSessionEnded is its last call), the list and provider listeners until
// the session ends or removeProvider is called.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace obgw {

// Texts of the library: 8-bit, UTF-8 where it matters.
using PrlString = std::string;
using PrlVector = std::vector<PrlString>;

// Answer codes of the library. 0 is success; every other code is one of
// these, passed through by the presence client to event 105.
inline constexpr int kPrlOk = 0;
// The operation needs a signed-in session and there is none.
inline constexpr int kPrlNotSignedIn = 0x20003001;
// Sign-in took longer than the time-out, or the server did not answer.
inline constexpr int kPrlTimeout = 0x20003002;
// The server could not be reached (no address, connection refused or lost).
inline constexpr int kPrlConnectFailed = 0x20003003;
// The server refused the ID or the password.
inline constexpr int kPrlNotAuthorized = 0x20003004;
// The server's certificate did not pass the check; nothing was sent.
inline constexpr int kPrlCertificateRejected = 0x20003005;
// The server answered a request with an error.
inline constexpr int kPrlServerRefused = 0x20003006;
// An empty ID, an ID that is not account@domain, or a bad value.
inline constexpr int kPrlInvalidArgument = 0x20003007;
// The server answered something the library cannot read.
inline constexpr int kPrlBadResponse = 0x20003008;
// The stream failed during sign-in for another reason (a stream error).
inline constexpr int kPrlStreamFailed = 0x20003009;
// The library could not set itself up (no memory, no thread).
inline constexpr int kPrlInternalError = 0x2000300a;
// publish was given an entry that is not the client's own.
inline constexpr int kPrlNotOwnEntry = 0x2000300b;

// Session end reasons handed to PrlSessionListener::onSessionEnded.
// The connection broke or the server stopped answering: sign in again later.
inline constexpr int kPrlSessionEndNetworkError = 10;
// The same account and resource signed in elsewhere and took the session
// over. A re-login would take it back and the two would push each other out
// for ever, so the caller should stay signed out.
inline constexpr int kPrlSessionEndConflict = 12;
// The server ended the session for a reason other than a network fault
// (account removed, password changed, policy): no automatic re-login.
inline constexpr int kPrlSessionEndRefused = 13;
// The gateway signed out itself before standby (PrlClient::signOutForStandby).
inline constexpr int kPrlSessionEndStandby = 14;

// The entry kind of an unavailable presence: the owner went away.
inline constexpr int kPrlEntryGone = 1;
// The provider type of the gateway's address service.
inline constexpr int kPrlGatewayProvider = 3;

// One element of a presence list or a request list.
struct PrlListEntry {
  int kind = 0;          // 0 available, kPrlEntryGone unavailable
  PrlString serviceKey;  // the service the owner announced, or ""
  PrlString ownerId;     // the owner as the server names it (full ID)
};
using PrlList = std::vector<PrlListEntry>;

// An address request relayed by the service. requester and requestId identify
// it for the answer; context goes back with a data answer.
struct PrlAddressRequest {
  PrlString requester;  // the asking account's full ID, as the server stamped it
  PrlString requestId;
  PrlString serviceKey;
  PrlString payload;
  PrlString context;
};

struct PrlUtil {
  // The account part of an owner ID ("a@b/c" gives "a@b"); "" when the text
  // names no account.
  static PrlString parseParleyId(const PrlString& ownerId);
};

class PrlSessionListener {
 public:
  virtual ~PrlSessionListener() = default;
  // The session is over; reason is one of kPrlSessionEnd*, detail a code of
  // the transport (errno or 0).
  virtual void onSessionEnded(int reason, int detail) = 0;
};

class PrlListListener {
 public:
  virtual ~PrlListListener() = default;
  // Presence of accounts the service tells about, the client's own included.
  virtual void onPresenceList(const PrlList& list) = 0;
  // Accounts asking to follow the client's presence.
  virtual void onRequestList(const PrlList& list) = 0;
};

class PrlProviderListener {
 public:
  virtual ~PrlProviderListener() = default;
  virtual void onAddressRequest(const PrlAddressRequest& request) = 0;
};

class PrlRegistration {
 public:
  virtual ~PrlRegistration() = default;
};

class PrlProvider {
 public:
  virtual ~PrlProvider() = default;
  // Answers a request with data (the sealed address record as hex text).
  virtual void replyWithData(const PrlString& requester, const PrlString& requestId, const PrlString& data,
                             const PrlString& context) = 0;
  // Answers a request with a status text ("Error_CannotOpenPort", ...).
  virtual void replyWithStatus(const PrlString& requester, const PrlString& requestId,
                               const PrlString& status) = 0;
  // The key that list entries of this service carry.
  virtual PrlString serviceKey() const = 0;
  // 0 when a record may be published for this entry (the client's own), with
  // the name of the place it goes to in where; else an answer code.
  virtual int checkPublishing(const PrlListEntry& entry, int flags, PrlString& where) = 0;
  // Publishes the record, bytes unchanged, in the own entry of ownId.
  virtual int publish(const PrlString& ownId, const PrlListEntry& entry, const PrlString& record) = 0;
};

class PrlService {
 public:
  virtual ~PrlService() = default;
  // Registers the provider of a type and its listener; null on failure.
  virtual PrlProvider* registerProvider(int type, PrlProviderListener* listener) = 0;
  // Announces the provider to the service: 0 announced now, 1 already
  // announced, else an answer code. The values are the provider's options.
  virtual int setupProvider(int type, const PrlVector& values) = 0;
  // The address the service sees the client coming from.
  virtual int getExternalAddress(PrlString& address, int& detail) = 0;
  // Withdraws the provider; its listener is not called again.
  virtual void removeProvider(int type) = 0;
};

class PrlSession {
 public:
  virtual ~PrlSession() = default;
  // Registers the list listener; null on failure.
  virtual PrlRegistration* registerListListener(PrlListListener* listener, int flags) = 0;
  virtual PrlService* getService() = 0;
  // True when password is the one the session signed in with; error is set
  // (non-zero) when the session cannot be asked.
  virtual bool authenticate(const PrlString& password, int& error) = 0;
};

// What a client needs to find and trust its server. Empty texts and zeros
// mean the defaults noted.
struct PrlClientOptions {
  // The server's host and port; "" looks up the DNS SRV record of the ID's
  // domain (and falls back to the domain itself, port 5222).
  PrlString serverHost;
  uint16_t serverPort = 0;
  // The server certificate is checked against the system's CAs, or against
  // this CA file (PEM) instead ...
  PrlString caFile;
  // ... or pinned: the SHA-256 fingerprint of the server certificate in hex
  // (colons and case ignored). A certificate that passes none of the checks
  // ends the sign-in with kPrlCertificateRejected.
  PrlString certFingerprint;
  // Keep-alive: a ping every pingIntervalMs; no answer within pingTimeoutMs
  // ends the session with kPrlSessionEndNetworkError.
  int pingIntervalMs = 0;  // 0: 3000
  int pingTimeoutMs = 0;   // 0: 3000
};

// Reads the server setting: "host", "host:port" or "[IPv6]:port" into
// serverHost and serverPort (5222 when no port is given); "" selects the DNS
// SRV look-up. False, options unchanged, for anything else (no host, a port
// outside 1..65535, text after the port).
bool ParsePrlServer(const PrlString& text, PrlClientOptions& options);

class PrlClient {
 public:
  static constexpr int DEFAULT_PRESENCE_PRIORITY = 0;

  // Makes a client; the application argument names this installation (its
  // resource). error is 0, or the code when the result is null.
  static std::unique_ptr<PrlClient> createPrlClient(const PrlString& application,
                                                    const PrlClientOptions& options, int& error);

  // Destruction signs out without calling any listener.
  virtual ~PrlClient() = default;

  // Bounds sign-in and every request to the server (milliseconds, > 0).
  virtual int setTimeout(int milliseconds) = 0;
  // Signs the account in: 0, or kPrlNotAuthorized, kPrlTimeout,
  // kPrlConnectFailed, kPrlCertificateRejected, ... Signing in while signed in
  // as the same ID answers 0 at once.
  virtual int signIn(const PrlString& id, const PrlString& password, int priority) = 0;
  // The session of a signed-in ID, now listened to by listener; null when
  // that ID is not signed in.
  virtual PrlSession* openSession(const PrlString& id, PrlSessionListener* listener) = 0;
  // The client's own ID as the server bound it (account@domain/resource).
  virtual int getOwnId(PrlString& id) = 0;
  // Accepts one element of a request list.
  virtual void acceptRequest(const PrlListEntry& entry) = 0;
  // Signs out before standby; the session listener hears kPrlSessionEndStandby.
  virtual int signOutForStandby() = 0;
};

}  // namespace obgw
