#include "gateway/control_commands.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/random.h"
#include "common/status_board.h"
#include "events/event_throttle.h"
#include "gateway/control_hex.h"
#include "gateway/control_message.h"
#include "gateway/gateway_context.h"
#include "gateway/login_throttle.h"
#include "gateway/relay_ports.h"
#include "gateway/session_table.h"
#include "platform/devices/device_list.h"
#include "registration/obpsdb.h"

namespace obgw {
namespace {

using Secret = SessionSecret;

// Result codes of the Result line.
constexpr char kOk[] = "200";
// The 600 codes refuse a request whose form is wrong; the 700 codes refuse a well-formed one
// because of the login state, the registration or the session table.
constexpr char kBadProtocol[] = "600";
constexpr char kBadStartLine[] = "602";
constexpr char kUnknownMethod[] = "603";
constexpr char kMissingField[] = "604";
constexpr char kTableFull[] = "700";
constexpr char kWrongState[] = "701";
constexpr char kNotRegistered[] = "702";
constexpr char kOtherSession[] = "703";
constexpr char kNoSession[] = "704";
constexpr char kBadClientAuth[] = "705";
constexpr char kAlreadyLoggedIn[] = "706";
constexpr char kSessionInvalid[] = "707";
constexpr char kNoMachineId[] = "708";

constexpr char kProtocolName[] = "RMAP";
constexpr char kAnswerVersion[] = "1.0";

// Warning events; %s is the client's address.
constexpr char kEventIllegalPost[] = "Illegal POST * attempted from host: %s";
constexpr char kEventUnregistered[] = "Login attempted from unregistered host: %s";
constexpr char kEventAlreadyLoggedIn[] = "Login attempted from already logined host: %s";
constexpr char kEventTableFull[] = "Exceeds the limits of maximum number of clients login from host: %s";
constexpr char kEventBadClientAuth[] = "Invalid client authentication attempted from host: %s";

// Secret bytes on the stack are wiped when they go.
struct WipedSecrets {
  Secret server{};
  Secret client{};
  WipedSecrets() = default;
  WipedSecrets(const WipedSecrets&) = delete;
  WipedSecrets& operator=(const WipedSecrets&) = delete;
  ~WipedSecrets() {
    // OPENSSL_cleanse instead of memset, which the compiler may drop for memory that is about to
    // go out of scope.
    OPENSSL_cleanse(server.data(), server.size());
    OPENSSL_cleanse(client.data(), client.size());
  }
};

// Borrowed bytes: the data must stay alive until Md5 returns.
struct Piece {
  const std::uint8_t* data;
  std::size_t length;
};

// Hashes the pieces in order as if they were one run of bytes, so swapping two of them changes the
// digest. On false the content of digest must not be used.
bool Md5(std::initializer_list<Piece> pieces, Secret& digest) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
    return false;
  }
  for (const Piece& piece : pieces) {
    if (piece.length != 0 && EVP_DigestUpdate(context.get(), piece.data, piece.length) != 1) {
      return false;
    }
  }
  unsigned int size = 0;
  // The length check comes after the write, so Secret must already have room for the 16 bytes of
  // an MD5 digest.
  return EVP_DigestFinal_ex(context.get(), digest.data(), &size) == 1 && size == digest.size();
}

// One control request in the making.
class ControlRequest {
 public:
  ControlRequest(ControlConnection& connection, GatewayState& state)
      : connection_(connection),
        state_(state),
        context_(state.context),
        sessions_(context_.sessions()),
        database_(context_.database()),
        throttle_(context_.throttle()) {}

  void run();

 private:
  void getMachineId();
  void login1();
  void login2();
  void extendSession();
  void getDeviceList();
  void logout();

  // Answers code with the fields (name, value, name, value...).
  void answer(const char* code, std::initializer_list<const char*> fields = {});
  // The same, then the connection closes after the response.
  void answerAndClose(const char* code) {
    answer(code);
    connection_.disableKeepAlive();
  }
  void report(const char* format);
  void reportIllegalPost();
  // An address whose logins keep failing gets the refusal of an unregistered
  // client, later each time, and no digest work; true when it was refused.
  bool refuseThrottled();
  // A failed login: its event (bounded per address) and its count.
  void loginFailed(const char* format, const char* code);

  // The registered clients, all from one reading of the database.
  std::uint32_t findClient(const ObpsdbClientVisitor& visit) const { return database_.FindClient(visit); }
  std::uint32_t machineId(std::uint8_t* id) const { return database_.GetMachineId(id); }
  // Finds the registered client whose identification digest is digest and
  // keeps its secrets in the connection's state.
  bool identifyClient(const Secret& digest);
  // The registered name of the client whose secrets the connection holds,
  // for the audit trail; "?" when it cannot be read (removed meanwhile).
  std::string clientName() const;

  ControlConnection& connection_;
  GatewayState& state_;
  GatewayContext& context_;
  SessionTable& sessions_;
  const Obpsdb& database_;
  LoginThrottle& throttle_;
  // Set by run() before any command starts; answer() uses it unchecked, so nothing may be answered
  // before it is open.
  std::unique_ptr<CmtpMessage> message_;
  // Sent back in every answer. run() replaces it with the expected name when the client's own
  // cannot be echoed.
  SharedString protocol_;
  SharedString version_;
  SharedString method_;
  // False for answers without a "Method:" line.
  bool withMethod_ = true;
};

// The format must hold exactly one %s, which receives the peer address; snprintf cuts a text that
// exceeds the buffer.
void ControlRequest::report(const char* format) {
  char text[FormatLimit];
  const std::string address = connection_.peerAddress();
  (void)std::snprintf(text, sizeof text, format, address.c_str());
  connection_.reportWarning(text);
}

// Anyone can send a malformed control request: its lines are throttled per
// address.
void ControlRequest::reportIllegalPost() {
  std::vector<std::string> summaries;
  const bool admitted = AdmitNoise(connection_.peerAddress(), "Illegal POST * attempts", summaries);
  for (const std::string& summary : summaries) {
    connection_.reportWarning(summary.c_str());
  }
  if (admitted) {
    report(kEventIllegalPost);
  }
}

bool ControlRequest::refuseThrottled() {
  const std::string address = connection_.peerAddress();
  const std::int64_t now = SteadySeconds();
  std::int32_t delay = 0;
  if (!throttle_.throttled(address, now, delay)) {
    return false;
  }
  std::vector<EventThrottle::Suppressed> ended;
  if (throttle_.admitEvent(address, now, ended)) {
    context_.board().throttledAddresses.fetch_add(1, std::memory_order_relaxed);
    char text[FormatLimit];
    (void)std::snprintf(text, sizeof text, "Login refused: too many failed logins from host: %s",
                        address.c_str());
    connection_.reportWarning(text);
  }
  for (const EventThrottle::Suppressed& summary : ended) {
    char text[FormatLimit];
    (void)std::snprintf(text, sizeof text, "Login refused: %u more failed logins from host: %s",
                        summary.count, summary.address.c_str());
    connection_.reportWarning(text);
  }
  if (!connection_.holdAnswer(delay)) {
    connection_.disableKeepAlive();  // nobody is left to answer
    return true;
  }
  answerAndClose(kNotRegistered);
  return true;
}

void ControlRequest::loginFailed(const char* format, const char* code) {
  context_.board().loginsFailed.fetch_add(1, std::memory_order_relaxed);
  const std::string address = connection_.peerAddress();
  const std::int64_t now = SteadySeconds();
  throttle_.failed(address, now);
  std::vector<EventThrottle::Suppressed> ended;
  const bool admitted = throttle_.admitEvent(address, now, ended);
  for (const EventThrottle::Suppressed& summary : ended) {
    char text[FormatLimit];
    (void)std::snprintf(text, sizeof text, "Login refused: %u more failed logins from host: %s",
                        summary.count, summary.address.c_str());
    connection_.reportWarning(text);
  }
  if (admitted) {
    report(format);
  }
  answerAndClose(code);
}

void ControlRequest::answer(const char* code, std::initializer_list<const char*> fields) {
  // A login ends at Login2, or at a Login1 that is not answered 200.
  if (withMethod_ &&
      (method_.equals("Login2") || (method_.equals("Login1") && std::strcmp(code, "200") != 0))) {
    context_.board().noteLoginResult(code);
  }
  message_->beginResponse(protocol_.c_str(), kAnswerVersion, withMethod_ ? method_.c_str() : nullptr, code);
  for (const char* const* field = fields.begin(); field != fields.end() && field + 1 != fields.end();
       field += 2) {
    message_->addField(field[0], field[1]);
  }
  // A failed write is not reported further; the caller's state changes stand.
  message_->send();
}

void ControlRequest::run() {
  message_ = openControlMessage(connection_, kControlMaxBodyLength);
  if (!message_) {
    reportIllegalPost();
    return;
  }
  if (!message_->parseStartLine(protocol_, version_, method_)) {
    reportIllegalPost();
    protocol_.assign(kProtocolName);
    withMethod_ = false;
    answerAndClose(kBadStartLine);
    return;
  }
  if (!protocol_.equals(kProtocolName) || !version_.startsWith("1.", true)) {
    protocol_.assign(kProtocolName);
    answerAndClose(kBadProtocol);
    return;
  }
  static constexpr std::pair<const char*, void (ControlRequest::*)()> kCommands[] = {
      {"GetMachineID", &ControlRequest::getMachineId},
      {"Login1", &ControlRequest::login1},
      {"Login2", &ControlRequest::login2},
      {"ExtendSession", &ControlRequest::extendSession},
      {"GetDeviceList", &ControlRequest::getDeviceList},
      {"Logout", &ControlRequest::logout},
  };
  for (const auto& [name, command] : kCommands) {
    if (method_.equals(name)) {
      (this->*command)();
      return;
    }
  }
  answerAndClose(kUnknownMethod);
}

void ControlRequest::getMachineId() {
  if (state_.loginState != LoginState::LoggedOut) {
    answerAndClose(kWrongState);
    return;
  }
  Secret id{};
  Secret network{};
  if (machineId(id.data()) != 0) {
    answerAndClose(kNoMachineId);
    return;
  }
  // The id is sent in network byte order, as the secrets are kept, so its hex text does not depend
  // on the host's byte order.
  GuidToNetworkOrder(id.data(), network.data());
  const std::string text = controlHexEncode(network.data(), network.size());
  answer(kOk, {"MachineID", text.c_str()});
}

// The visitor returns false to go on and true to stop. For each entry it hashes the client secret
// followed by the server secret, both in network order, and compares the result with digest. The
// connection's secrets are replaced only on a match.
bool ControlRequest::identifyClient(const Secret& digest) {
  bool failed = false;
  const std::uint32_t code = findClient([&](int, const std::string&, const std::uint8_t* server,
                                            const std::uint8_t* client) {
    WipedSecrets network;
    GuidToNetworkOrder(server, network.server.data());
    GuidToNetworkOrder(client, network.client.data());
    Secret candidate{};
    if (!Md5({{network.client.data(), network.client.size()}, {network.server.data(), network.server.size()}},
             candidate)) {
      // Stopping the search looks like a match to findClient, so this flag is what turns a failed
      // hash into "not identified".
      failed = true;
      return true;  // no digest, no further search
    }
    // CRYPTO_memcmp takes the same time wherever the first difference lies.
    if (CRYPTO_memcmp(candidate.data(), digest.data(), digest.size()) != 0) {
      return false;
    }
    state_.serverSecret = network.server;
    state_.clientSecret = network.client;
    return true;
  });
  return code == 0 && !failed;
}

std::string ControlRequest::clientName() const {
  // The login state keeps the secrets, not the entry: found again by them.
  std::string name = "?";
  findClient([&](int, const std::string& entry, const std::uint8_t* server, const std::uint8_t* client) {
    WipedSecrets network;
    GuidToNetworkOrder(server, network.server.data());
    GuidToNetworkOrder(client, network.client.data());
    // The state holds the secrets in network order, so each entry is converted before it is
    // compared.
    if (network.server != state_.serverSecret || network.client != state_.clientSecret) {
      return false;
    }
    name = entry;
    return true;
  });
  return name;
}

void ControlRequest::login1() {
  SharedString digestText;
  SharedString nonceText;
  // "SessionID" goes straight into the connection's state; an empty value
  // leaves it as it was.
  const bool haveDigest = message_->getField("Digest", digestText);
  const bool haveSession = message_->getField("SessionID", state_.sessionId);
  const bool haveNonce = message_->getField("Nonce", nonceText);
  if (!haveDigest || !haveSession || !haveNonce) {
    answerAndClose(kMissingField);
    return;
  }
  // A second Login1 on a challenged or logged-in connection is refused, so a pending nonce is not
  // replaced.
  if (state_.loginState != LoginState::LoggedOut) {
    answerAndClose(kWrongState);
    return;
  }
  if (refuseThrottled()) {
    return;
  }
  std::vector<std::uint8_t> digestBytes;
  Secret digest{};
  // The length is checked first so that a good decode yields exactly digest.size() bytes, which
  // the memcpy below copies: 32 hex digits for 16 bytes. A malformed digest ends like an unknown
  // one, with 702 and a counted failure.
  bool identified =
      digestText.length() == 2 * digest.size() && controlHexDecode(digestText.c_str(), digestBytes);
  if (identified) {
    std::memcpy(digest.data(), digestBytes.data(), digest.size());
    identified = identifyClient(digest);
  }
  if (!identified) {
    loginFailed(kEventUnregistered, kNotRegistered);
    return;
  }
  // An empty id asks for a new session, refused when the client already has one or the table is
  // full. This is only an early check: another connection can take the last place before Login2,
  // so createSession may still fail there.
  if (state_.sessionId.isEmpty()) {
    switch (sessions_.findClientSession(state_.clientSecret, state_.serverSecret)) {
      case 0:
        break;
      case 1:
        report(kEventAlreadyLoggedIn);
        answerAndClose(kAlreadyLoggedIn);
        return;
      default:
        report(kEventTableFull);
        answerAndClose(kTableFull);
        return;
    }
  } else {
    // A given id asks to resume, and must name a session that belongs to these same secrets.
    switch (sessions_.matchClientSession(state_.sessionId, state_.clientSecret, state_.serverSecret)) {
      case 1:
        break;
      case 2:
        answerAndClose(kOtherSession);
        return;
      default:
        answerAndClose(kNoSession);
        return;
    }
  }
  std::vector<std::uint8_t> clientNonce;
  if (!controlHexDecode(nonceText.c_str(), clientNonce)) {
    answerAndClose(kMissingField);
    return;
  }
  // The proof covers the client's own nonce, which lets the client see that the gateway holds both
  // secrets and is not repeating an older answer.
  Secret proof{};
  Secret nonce{};
  // The client must not be able to predict the challenge: kernel random,
  // not a seeded pseudo-random sequence.
  if (!Md5({{state_.clientSecret.data(), state_.clientSecret.size()},
            {state_.serverSecret.data(), state_.serverSecret.size()},
            {clientNonce.data(), clientNonce.size()}},
           proof) ||
      !FillRandom(nonce.data(), nonce.size())) {
    // No challenge can be made; no result code means this, so the request
    // is refused at the HTTP level.
    sendControlError(connection_, "500 Internal Server Error");
    return;
  }
  // Kept as raw bytes because Login2 hashes it in that form; the client gets it as hex text.
  state_.serverNonce = nonce;
  const std::string proofText = controlHexEncode(proof.data(), proof.size());
  const std::string nonceOut = controlHexEncode(nonce.data(), nonce.size());
  answer(kOk, {"ServerAuth", proofText.c_str(), "Nonce", nonceOut.c_str()});
  // Set last, so each refusal above leaves the connection logged out.
  state_.loginState = LoginState::Challenged;
}

void ControlRequest::login2() {
  SharedString clientAuth;
  if (!message_->getField("ClientAuth", clientAuth)) {
    // The one refusal that keeps the connection open.
    answer(kMissingField);
    return;
  }
  if (state_.loginState != LoginState::Challenged) {
    answerAndClose(kWrongState);
    return;
  }
  if (refuseThrottled()) {
    return;
  }
  Secret proof{};
  if (!Md5({{state_.clientSecret.data(), state_.clientSecret.size()},
            {state_.serverSecret.data(), state_.serverSecret.size()},
            {state_.serverNonce.data(), state_.serverNonce.size()}},
           proof)) {
    sendControlError(connection_, "500 Internal Server Error");
    return;
  }
  // Compared as text, exactly: an upper-case proof is wrong.
  const std::string expected = controlHexEncode(proof.data(), proof.size());
  if (clientAuth.length() != expected.size() ||
      CRYPTO_memcmp(clientAuth.c_str(), expected.data(), expected.size()) != 0) {
    loginFailed(kEventBadClientAuth, kBadClientAuth);
    return;
  }
  const bool resumed = !state_.sessionId.isEmpty();
  if (!resumed) {
    if (!sessions_.createSession(state_.sessionId, state_.clientSecret, state_.serverSecret)) {
      report(kEventTableFull);
      answerAndClose(kTableFull);
      return;
    }
  } else if (!sessions_.renewSession(state_.sessionId)) {
    // The session ended after Login1 (it lapsed, or was logged out
    // elsewhere): a 200 here would only fail at the next request.
    answerAndClose(kSessionInvalid);
    return;
  }
  const std::string timeout = std::to_string(sessions_.timeoutSeconds());
  answer(kOk, {"SessionID", state_.sessionId.c_str(), "Timeout", timeout.c_str()});
  state_.loginState = LoginState::LoggedIn;
  throttle_.succeeded(connection_.peerAddress());
  context_.board().loginsSucceeded.fetch_add(1, std::memory_order_relaxed);
  const std::string name = clientName();
  sessions_.setSessionOwner(state_.sessionId, name, connection_.peerAddress());
  connection_.reportAudit(
      resumed ? ControlConnection::Audit::kResumedLogin : ControlConnection::Audit::kNewLogin, name,
      state_.sessionId.c_str());
}

void ControlRequest::extendSession() {
  if (state_.loginState != LoginState::LoggedIn) {
    answerAndClose(kWrongState);
    return;
  }
  // The login state alone is not enough: the session can lapse in the table while the connection
  // still counts as logged in.
  if (!sessions_.renewSession(state_.sessionId)) {
    answerAndClose(kSessionInvalid);
    return;
  }
  const std::string timeout = std::to_string(sessions_.timeoutSeconds());
  answer(kOk, {"Timeout", timeout.c_str()});
}

void ControlRequest::getDeviceList() {
  if (state_.loginState != LoginState::LoggedIn) {
    answerAndClose(kWrongState);
    return;
  }
  if (!sessions_.isSessionValid(state_.sessionId)) {
    answerAndClose(kSessionInvalid);
    return;
  }
  std::string list;
  if (FetchLocalDeviceList(list)) {
    // The relay may reach the servers the client has just been shown.
    context_.relayPorts().noteDeviceList(list);
  }
  // The list may be far longer than a formatted line; addField takes it whole.
  answer(kOk, {"DeviceList", list.c_str()});
}

void ControlRequest::logout() {
  if (state_.loginState != LoginState::LoggedIn) {
    answerAndClose(kWrongState);
    return;
  }
  if (!sessions_.isSessionValid(state_.sessionId)) {
    answerAndClose(kSessionInvalid);
    return;
  }
  SessionOwner owner;
  // The owner is read before removeSession takes the entry away; the audit below works from this
  // copy.
  const bool named = sessions_.sessionOwner(state_.sessionId, owner);
  sessions_.removeSession(state_.sessionId);
  answer(kOk);
  connection_.reportAudit(ControlConnection::Audit::kLogout, named ? owner.clientName : "?",
                          state_.sessionId.c_str());
  // The connection stays open and keeps its sessionId text.
  state_.loginState = LoginState::LoggedOut;
}

}  // namespace

void handleControlRequest(ControlConnection& connection, GatewayState& state) {
  ControlRequest(connection, state).run();
}

std::vector<SessionOwner> EndRevokedSessions(SessionTable& sessions, const Obpsdb& database) {
  if (sessions.sessionCount() == 0) {
    return {};
  }
  std::deque<WipedSecrets> registered;  // not movable: it wipes itself
  const ObpsdbClientVisitor visit = [&](int, const std::string&, const std::uint8_t* server,
                                        const std::uint8_t* client) {
    registered.emplace_back();
    GuidToNetworkOrder(server, registered.back().server.data());
    GuidToNetworkOrder(client, registered.back().client.data());
    return false;
  };
  const std::uint32_t code = database.FindClient(visit);
  // Only a walk past the last client has seen them all.
  if (code != kObpsdbNoSuchClient) {
    return {};
  }
  return sessions.endSessions([&](const SessionRecord& record) {
    for (const WipedSecrets& entry : registered) {
      if (entry.server == record.serverSecret && entry.client == record.clientSecret) {
        return false;
      }
    }
    return true;
  });
}

}  // namespace obgw
