// The gateway's client of the presence library on XMPP: one object that is
// the client, its session, the session's service, the gateway provider and
// the list listener's registration. Its connection runs on the loop thread
// of XmppLoop; the interface's calls queue work there and wait for it.
#include <strophe.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/presence/presence_library.h"
#include "platform/presence/xmpp_connection.h"
#include "platform/presence/xmpp_loop.h"
#include "platform/presence/xmpp_presence.h"
#include "platform/presence/xmpp_stanza.h"

namespace obgw {

namespace xmpp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultTimeoutMs = 5000;
constexpr int kDefaultPingMs = 3000;
// Pings are sent and given up on these ticks, so either can come up to one tick late.
constexpr int kPingTickMs = 250;

void OnLog(void* userdata, xmpp_log_level_t level, const char* area, const char* message);

// The interfaces other than PrlClient are private bases, so callers reach them only through the
// pointers that openSession, getService and the register calls return. Those pointers are this
// same object: they live as long as the client and are not to be deleted. State is split in two:
// fields under mutex_, which callers' threads share with the loop, and fields only the loop thread
// touches. A caller's thread that needs the latter queues a task.
class XmppPrlClient final : public PrlClient, PrlSession, PrlService, PrlProvider, PrlRegistration, XmppLoop {
 public:
  XmppPrlClient(PrlString application, PrlClientOptions options)
      : resource_(application.empty() ? "obgw" : std::move(application)), options_(std::move(options)) {
    if (options_.pingIntervalMs <= 0) {
      options_.pingIntervalMs = kDefaultPingMs;
    }
    if (options_.pingTimeoutMs <= 0) {
      options_.pingTimeoutMs = kDefaultPingMs;
    }
    certCheck_.fingerprint = NormalizeFingerprint(options_.certFingerprint);
  }

  // Apart from the constructor, because starting the loop can fail and this can return the code.
  // debug_ is set before the start and not written again, so the loop reads it without a lock.
  int begin() {
    debug_ = std::getenv("OBGW_XMPP_DEBUG") != nullptr;
    return start(&OnLog, this);
  }

  ~XmppPrlClient() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Destruction signs out quietly: no listener hears about it.
      sessionListener_ = nullptr;
      listListener_ = nullptr;
      providerListener_ = nullptr;
      quit_ = true;
    }
    // Called here and not left to the base class, since queued tasks and callbacks use this
    // class's fields, which are gone once this destructor has ended. The lock is released first
    // because the loop thread needs it to finish.
    stop();
  }

  // ---- PrlClient ----
  int setTimeout(int milliseconds) override {
    if (milliseconds <= 0) {
      return kPrlInvalidArgument;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts for calls made from now on; a signIn already waiting keeps the deadline it worked out
    // at its start.
    timeoutMs_ = milliseconds;
    return kPrlOk;
  }

  // Numbers the attempt, hands it to the loop thread and sleeps until setSignInResult or
  // onConnection stores a result. The number lets the loop tell a late event of an old attempt
  // from one of the current attempt.
  int signIn(const PrlString& id, const PrlString& password, int priority) override {
    if (!IsBareAccountId(id)) {
      return kPrlInvalidArgument;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (signedIn_) {
      // Signing in again to the same account succeeds at once and changes nothing, neither the
      // password nor the priority. Another account needs a sign-out first.
      return id == bareId_ ? kPrlOk : kPrlInvalidArgument;
    }
    const int attempt = ++attempt_;
    // -1 means that no result is there yet.
    signInResult_ = -1;
    // Taken before the task is queued, so time spent waiting for an older connection to close
    // counts too.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    bareId_ = id;
    password_ = password;
    priority_ = priority;
    tasks_.emplace_back([this, attempt] { startConnection(attempt); });
    wake_.notify_all();
    // Our own watchdog: libstrophe bounds the TCP connect, not the stream
    // negotiation that follows it.
    if (!signedInOrFailed_.wait_until(lock, deadline, [&] { return signInResult_ != -1 || quit_; })) {
      // Replacing the -1 also stops the attempt on the loop thread: startConnection no longer
      // begins it, and a late connect no longer signs in.
      signInResult_ = kPrlTimeout;
      tasks_.emplace_back([this, attempt] { abandonAttempt(attempt); });
      wake_.notify_all();
      return kPrlTimeout;
    }
    // Still -1 here means that the wait ended because the client is being destroyed.
    return signInResult_ == -1 ? kPrlInternalError : signInResult_;
  }

  PrlSession* openSession(const PrlString& id, PrlSessionListener* listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!signedIn_ || id != bareId_) {
      return nullptr;
    }
    // There is one listener at a time; a later call replaces it.
    sessionListener_ = listener;
    return this;
  }

  int getOwnId(PrlString& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!signedIn_) {
      return kPrlNotSignedIn;
    }
    // The full ID as the server bound it, which can differ from the resource that was asked for.
    id = boundJid_;
    return kPrlOk;
  }

  void acceptRequest(const PrlListEntry& entry) override {
    const PrlString account = PrlUtil::parseParleyId(entry.ownerId);
    if (account.empty()) {
      return;
    }
    post([this, account] {
      // Checked on the loop thread, because the connection may have closed since the task was
      // queued.
      if (!connected_) {
        return;
      }
      xmpp_send(conn_, SubscribedPresence(ctx_, account).get());
    });
  }

  int signOutForStandby() override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!signedIn_) {
      return kPrlNotSignedIn;
    }
    // Lets the wait below end when another thread has begun a new sign-in, which would otherwise
    // hide that this session is over.
    const int attempt = attempt_;
    tasks_.emplace_back([this] {
      if (!connected_) {
        return;
      }
      // Set before the disconnect, so that onConnection reports the end as standby and not as a
      // network error.
      standbyRequested_ = true;
      xmpp_send(conn_, UnavailablePresence(ctx_).get());
      xmpp_disconnect(conn_);
    });
    wake_.notify_all();
    // The wait releases mutex_, which the loop thread needs to mark the session as ended. Running
    // out of time is no error here: the sign-out has been queued and goes on.
    signedInOrFailed_.wait_for(lock, std::chrono::milliseconds(timeoutMs_),
                               [&] { return !signedIn_ || attempt_ != attempt || quit_; });
    return kPrlOk;
  }

  // ---- PrlSession ----
  PrlRegistration* registerListListener(PrlListListener* listener, int /*flags*/) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!signedIn_ || !listener) {
      return nullptr;
    }
    listListener_ = listener;
    return this;
  }

  PrlService* getService() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return signedIn_ ? this : nullptr;
  }

  bool authenticate(const PrlString& password, int& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!signedIn_) {
      error = kPrlNotSignedIn;
      return false;
    }
    // The error only says whether the question could be put. A wrong password gives false with
    // error 0. The comparison is with the password of the sign-in, without asking the server.
    error = 0;
    return password == password_;
  }

  // ---- PrlService ----
  PrlProvider* registerProvider(int type, PrlProviderListener* listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!signedIn_ || type != kPrlGatewayProvider || !listener) {
      return nullptr;
    }
    providerListener_ = listener;
    return this;
  }

  int setupProvider(int type, const PrlVector& /*values*/) override {
    if (type != kPrlGatewayProvider) {
      return kPrlInvalidArgument;
    }
    // Stays the result if the task finds no connection.
    int result = kPrlNotSignedIn;
    runOnLoop([&] {
      if (!connected_) {
        return;
      }
      // 0 for the first announcement in this session, 1 if the gateway was already announced. The
      // presence is sent again in both cases.
      result = announced_ ? 1 : 0;
      announced_ = true;
      sendPresence();
    });
    return result;
  }

  int getExternalAddress(PrlString& address, int& detail) override {
    detail = 0;
    // release() gives up the stanza, so whoever calls this function owns it. The function runs
    // later, on the loop thread, as ctx_ is used there.
    return request([this] { return ExternalAddressRequest(ctx_).release(); },
                   [](xmpp_stanza_t* answer, std::string& text) {
                     text = ReadExternalAddress(answer);
                     return text.empty() ? kPrlBadResponse : kPrlOk;
                   },
                   address);
  }

  void removeProvider(int /*type*/) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The session listener stays, so the end of the session is still reported after the provider
      // is removed.
      providerListener_ = nullptr;
      listListener_ = nullptr;
    }
    runOnLoop([this] {
      if (!connected_ || !announced_) {
        return;
      }
      // The next presence then lacks the capabilities, and remote clients no longer find this
      // resource as a gateway.
      announced_ = false;
      sendPresence();
    });
  }

  // ---- PrlProvider ----
  void replyWithData(const PrlString& requester, const PrlString& requestId, const PrlString& data,
                     const PrlString& context) override {
    // Everything is captured by value, since the task can run after the caller's strings are gone.
    post([this, requester, requestId, data, context] {
      if (!connected_) {
        return;
      }
      xmpp_send(conn_, AddressDataAnswer(ctx_, requester, requestId, context, data).get());
    });
  }

  void replyWithStatus(const PrlString& requester, const PrlString& requestId,
                       const PrlString& status) override {
    post([this, requester, requestId, status] {
      if (connected_) {
        // No standard condition describes a refusal by the gateway, so the reason travels in the
        // status.
        sendError(requester, requestId, "cancel", "undefined-condition", status);
      }
    });
  }

  PrlString serviceKey() const override { return kXmppGatewayNamespace; }

  int checkPublishing(const PrlListEntry& entry, int /*flags*/, PrlString& where) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!signedIn_) {
      return kPrlNotSignedIn;
    }
    if (PrlUtil::parseParleyId(entry.ownerId) != bareId_) {
      return kPrlNotOwnEntry;
    }
    where = kXmppRecordNode;
    return kPrlOk;
  }

  int publish(const PrlString& ownId, const PrlListEntry& entry, const PrlString& record) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!signedIn_) {
        return kPrlNotSignedIn;
      }
      // Both the named owner and the entry must be this account, whichever resource they carry.
      if (PrlUtil::parseParleyId(ownId) != bareId_ || PrlUtil::parseParleyId(entry.ownerId) != bareId_) {
        return kPrlNotOwnEntry;
      }
    }
    std::string unused;
    // Called after the lock above has been released, because request takes mutex_ itself and would
    // block for ever. The answer to a publish holds nothing to read, so its reader just returns
    // kPrlOk.
    return request([this, record] { return PublishRecordRequest(ctx_, record).release(); },
                   [](xmpp_stanza_t*, std::string&) { return kPrlOk; }, unused);
  }

  // ---- called by libstrophe on the loop thread ----
  void onLog(xmpp_log_level_t level, const char* area, const char* message) {
    if (IsAuthFailure(area, message)) {
      // Only noted here; onConnection uses it to pick the code when the failed connection closes.
      authFailed_ = true;
    }
    // Debugging output, never with the SASL exchange (it may carry the
    // password in a recoverable form).
    if (debug_ && message && !std::strstr(message, "<auth") && !std::strstr(message, "<response")) {
      (void)std::fprintf(stderr, "xmpp %d %s: %s\n", static_cast<int>(level), area ? area : "",
                         message ? message : "");
    }
  }

 private:
  static void OnConnection(xmpp_conn_t* conn, xmpp_conn_event_t event, int error,
                           xmpp_stream_error_t* streamError, void* userdata) {
    static_cast<XmppPrlClient*>(userdata)->onConnection(conn, event, error, streamError);
  }
  static int OnIq(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
    static_cast<XmppPrlClient*>(userdata)->onIq(stanza);
    // 1 keeps the handler for the next stanza. With 0 libstrophe would drop it after the first.
    return 1;
  }
  static int OnPresence(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
    static_cast<XmppPrlClient*>(userdata)->onPresence(stanza);
    return 1;
  }
  static int OnPingTick(xmpp_conn_t*, void* userdata) {
    return static_cast<XmppPrlClient*>(userdata)->onPingTick();
  }

  // A request needs a session, and waits for its answer at most the
  // time-out.
  int request(const std::function<xmpp_stanza_t*()>& make,
              std::function<int(xmpp_stanza_t*, std::string&)> read, std::string& text) {
    // Copied out so that the lock is free during the wait, when the loop thread needs it.
    int timeoutMs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!signedIn_) {
        return kPrlNotSignedIn;
      }
      timeoutMs = timeoutMs_;
    }
    return sendRequest(timeoutMs, make, std::move(read), text);
  }

  void startConnection(int attempt) {
    std::string jid;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The caller may have timed out, or a newer attempt may have begun, while this task was
      // queued.
      if (attempt != attempt_ || signInResult_ != -1) {
        return;
      }
      if (conn_) {
        // The previous connection is still closing: try again after it.
        tasks_.emplace_back([this, attempt] { startConnection(attempt); });
        // The task comes back until releaseIfClosed has cleared conn_, or until the check above
        // finds the attempt out of date.
        return;
      }
      jid = bareId_ + "/" + resource_;
      domain_ = bareId_.substr(bareId_.find('@') + 1);
      // A copy for the loop thread, which can then send presences without taking the lock.
      loopPriority_ = priority_;
      conn_ = xmpp_conn_new(ctx_);
      if (!conn_) {
        signInResult_ = kPrlInternalError;
        signedInOrFailed_.notify_all();
        return;
      }
      xmpp_conn_set_jid(conn_, jid.c_str());
      xmpp_conn_set_pass(conn_, password_.c_str());
    }
    // The per-connection state is reset before Connect, since its callbacks read it. announced_ is
    // reset as well, so setupProvider has to be called again in each new session.
    connAttempt_ = attempt;
    connected_ = false;
    closed_ = false;
    authFailed_ = false;
    certCheck_.rejected = false;
    standbyRequested_ = false;
    suppressSessionEnd_ = false;
    announced_ = false;
    if (Connect(conn_, options_, &OnConnection, this) != XMPP_EOK) {
      // The connection never started, so it is released right here and does not wait for a closing
      // event.
      xmpp_conn_release(conn_);
      conn_ = nullptr;
      setSignInResult(attempt, kPrlConnectFailed);
    }
  }

  void setSignInResult(int attempt, int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An older attempt must not end the wait of a newer signIn.
    if (attempt != attempt_) {
      return;
    }
    signInResult_ = result;
    signedInOrFailed_.notify_all();
  }

  // The watchdog fired: drop whatever the attempt got to.
  void abandonAttempt(int attempt) {
    // The attempt may never have got a connection, or a newer attempt may own the present one,
    // which must be left alone.
    if (!conn_ || connAttempt_ != attempt) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The caller was told "time-out"; a session that came up meanwhile is
      // not its session.
      signedIn_ = false;
      sessionListener_ = nullptr;
    }
    // The caller already has its time-out, so the close that follows is not reported as the end of
    // a session.
    suppressSessionEnd_ = true;
    xmpp_disconnect(conn_);
  }

  // The turning point of a connection's life. A connect completes the waiting signIn and starts
  // the handlers; a close is either a failed sign-in or the end of a session, depending on whether
  // the connect came first.
  void onConnection(xmpp_conn_t* conn, xmpp_conn_event_t event, int error, xmpp_stream_error_t* streamError) {
    if (conn != conn_) {
      return;
    }
    if (event == XMPP_CONN_CONNECT) {
      connected_ = true;
      // Counts as a first answer, so the first ping goes out one full interval after the connect.
      lastPingAnswer_ = Clock::now();
      pingId_.clear();
      xmpp_handler_add(conn_, &OnIq, nullptr, "iq", nullptr, this);
      xmpp_handler_add(conn_, &OnPresence, nullptr, "presence", nullptr, this);
      xmpp_timed_handler_add(conn_, &OnPingTick, kPingTickMs, this);
      const char* bound = xmpp_conn_get_bound_jid(conn_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        boundJid_ = bound ? bound : "";
        // If the caller has given up in the meantime, signedIn_ stays false and the queued
        // abandonAttempt closes this connection.
        if (connAttempt_ == attempt_ && signInResult_ == -1) {
          signedIn_ = true;
          signInResult_ = kPrlOk;
          signedInOrFailed_.notify_all();
        }
      }
      // The first presence, still without capabilities because announced_ was reset. The server
      // delivers others' presences and subscription requests only after it.
      sendPresence();
      return;
    }
    if (event != XMPP_CONN_DISCONNECT && event != XMPP_CONN_FAIL) {
      return;
    }
    // Saved before it is cleared, because it separates a failed sign-in from an ended session
    // below.
    const bool wasConnected = connected_;
    connected_ = false;
    closed_ = true;
    // Requests still waiting for an answer end now and do not sit out their time-out.
    failPending(kPrlNotSignedIn);
    if (!wasConnected) {
      int result = kPrlConnectFailed;
      // The most exact cause is asked for first. A rejected certificate may come with other errors
      // that would hide it.
      if (certCheck_.rejected) {
        result = kPrlCertificateRejected;
      } else if (authFailed_ || (streamError && streamError->type == XMPP_SE_NOT_AUTHORIZED)) {
        result = kPrlNotAuthorized;
      } else if (streamError) {
        result = kPrlStreamFailed;
      }
      setSignInResult(connAttempt_, result);
      return;
    }
    // Used when nothing below explains the close, which includes a server that stopped answering
    // pings.
    int reason = kPrlSessionEndNetworkError;
    if (standbyRequested_) {
      reason = kPrlSessionEndStandby;
    } else if (streamError && streamError->type == XMPP_SE_CONFLICT) {
      reason = kPrlSessionEndConflict;
    } else if (streamError && (streamError->type == XMPP_SE_NOT_AUTHORIZED ||
                               streamError->type == XMPP_SE_POLICY_VIOLATION)) {
      reason = kPrlSessionEndRefused;
    }
    PrlSessionListener* listener = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A newer attempt may already be waiting, and its state must survive the end of the old
      // connection.
      if (connAttempt_ == attempt_) {
        signedIn_ = false;
        listener = suppressSessionEnd_ ? nullptr : sessionListener_;
        // Cleared together with the other two, so the end is reported once and the next session
        // has to register its listeners afresh.
        sessionListener_ = nullptr;
        listListener_ = nullptr;
        providerListener_ = nullptr;
      }
      // Also wakes signOutForStandby, which waits for signedIn_ to become false.
      signedInOrFailed_.notify_all();
    }
    // mutex_ is free by now, so the listener may call back into the client.
    if (listener) {
      deliver([listener, reason, error] { listener->onSessionEnded(reason, error); });
    }
  }

  // A closed connection is released outside its own callbacks.
  void releaseIfClosed() {
    if (conn_ && closed_) {
      xmpp_conn_release(conn_);
      // A null conn_ is what a waiting startConnection looks for before it opens the next
      // connection.
      conn_ = nullptr;
      closed_ = false;
    }
  }

  // Keeps at most one ping under way. With the defaults, a server that falls silent right after an
  // answer is pinged about 3 s later and given up about 3 s after that, plus up to a tick for each
  // step. Returning 0 ends the timer; the next connect adds a new one.
  int onPingTick() {
    if (!connected_) {
      return 0;
    }
    const auto now = Clock::now();
    if (!pingId_.empty()) {
      if (now - pingSent_ >= std::chrono::milliseconds(options_.pingTimeoutMs)) {
        // The server is silent: treat the connection as broken (reason 10).
        xmpp_id_handler_delete(conn_, &OnPingAnswer, pingId_.c_str());
        pingId_.clear();
        xmpp_disconnect(conn_);
        return 0;
      }
      return 1;
    }
    if (now - lastPingAnswer_ < std::chrono::milliseconds(options_.pingIntervalMs)) {
      return 1;
    }
    // A new ID each time, so a late answer to an earlier ping cannot pass for an answer to this
    // one.
    pingId_ = "ping" + std::to_string(++nextId_);
    pingSent_ = now;
    Stanza iq = PingRequest(ctx_, pingId_, domain_);
    xmpp_id_handler_add(conn_, &OnPingAnswer, pingId_.c_str(), this);
    xmpp_send(conn_, iq.get());
    return 1;
  }

  static int OnPingAnswer(xmpp_conn_t*, xmpp_stanza_t*, void* userdata) {
    auto* self = static_cast<XmppPrlClient*>(userdata);
    // Any answer, an error included, shows the server is there.
    self->pingId_.clear();
    self->lastPingAnswer_ = Clock::now();
    // The handler was added for this one ID and is not needed again.
    return 0;
  }

  // Every presence of the gateway is built here from the present priority and announcement, so a
  // change of either needs only another call. Call it on the loop thread while connected.
  void sendPresence() { xmpp_send(conn_, GatewayPresence(ctx_, loopPriority_, announced_).get()); }

  void sendError(const std::string& to, const std::string& id, const char* type, const char* condition,
                 const std::string& status) {
    xmpp_send(conn_, ErrorAnswer(ctx_, to, id, type, condition, status).get());
  }

  void onIq(xmpp_stanza_t* stanza) {
    const IqView iq = ReadIq(stanza);
    // Results and errors are answers, which have handlers of their own by ID. XMPP forbids
    // replying to them, as two sides could then answer each other without end.
    if (iq.type != "get" && iq.type != "set") {
      return;
    }
    if (iq.ns == kXmppGatewayNamespace && iq.type == "get") {
      onAddressRequest(iq.from, iq.id, iq.name, TextOf(iq.child));
    } else if (iq.ns == kDiscoInfoNamespace && iq.type == "get") {
      xmpp_send(conn_, DiscoInfoAnswer(stanza, iq.child).get());
    } else if (iq.ns == kPingNamespace) {
      xmpp_send(conn_, EmptyResult(stanza).get());
    } else {
      // XMPP requires an answer to every get and set, so those not understood are refused; silence
      // would leave the sender waiting.
      sendError(iq.from, iq.id, "cancel", "service-unavailable", "");
    }
  }

  void onAddressRequest(const std::string& from, const std::string& id, const std::string& name,
                        const std::string& payload) {
    // A request from a bare ID or from a server names no signed-in client, so it never reaches the
    // listener.
    if (!IsSignedInSender(from)) {
      sendError(from, id, "auth", "forbidden", "");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Refused at once, so the client need not wait for its time-out when no provider is
      // registered.
      if (!providerListener_) {
        sendError(from, id, "cancel", "service-unavailable", "");
        return;
      }
    }
    // The element's name goes along so that the listener can hand it back to replyWithData as the
    // context.
    PrlAddressRequest request{from, id, kXmppGatewayNamespace, payload, name};
    deliver([this, request] {
      PrlProviderListener* listener;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Looked up again at delivery, since removeProvider or the end of the session may have
        // cleared it after the check above. The call itself is made without the lock, so the
        // listener can reply from inside it.
        listener = providerListener_;
      }
      if (listener) {
        listener->onAddressRequest(request);
      }
    });
  }

  void onPresence(xmpp_stanza_t* stanza) {
    PrlListEntry entry;
    // The entry is filled with copies, so it stays usable after libstrophe has freed the stanza.
    const PresenceKind kind = ReadPresence(stanza, entry);
    if (kind == PresenceKind::kIgnored) {
      return;
    }
    // Subscription requests go to onRequestList, from where acceptRequest can approve them;
    // arrivals and departures go to onPresenceList. Each call carries a list of one entry.
    if (kind == PresenceKind::kSubscribe) {
      deliver([this, entry] {
        PrlListListener* listener;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          listener = listListener_;
        }
        if (listener) {
          listener->onRequestList(PrlList{entry});
        }
      });
      return;
    }
    deliver([this, entry] {
      PrlListListener* listener;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        listener = listListener_;
      }
      if (listener) {
        listener->onPresenceList(PrlList{entry});
      }
    });
  }

  const PrlString resource_;
  // Not changed after the constructor, so both sides read it without the lock.
  PrlClientOptions options_;
  bool debug_ = false;

  // Guarded by mutex_.
  std::condition_variable signedInOrFailed_;
  int timeoutMs_ = kDefaultTimeoutMs;
  // Counts the calls of signIn that started a connection. Work for a lower number is out of date.
  int attempt_ = 0;
  // -1 while signIn waits, otherwise the code it returns.
  int signInResult_ = 0;
  // The callers' view of the session. It can be false while connected_ is true, when a connection
  // came up too late for its caller.
  bool signedIn_ = false;
  // Set when a sign-in begins, not when it succeeds, so check signedIn_ before relying on it.
  PrlString bareId_;
  PrlString password_;
  PrlString boundJid_;
  int priority_ = DEFAULT_PRESENCE_PRIORITY;
  PrlSessionListener* sessionListener_ = nullptr;
  PrlListListener* listListener_ = nullptr;
  PrlProviderListener* providerListener_ = nullptr;

  // Loop thread only.
  int connAttempt_ = 0;
  std::string domain_;
  int loopPriority_ = DEFAULT_PRESENCE_PRIORITY;
  bool authFailed_ = false;
  bool standbyRequested_ = false;
  bool announced_ = false;
  // Empty when no ping is under way; pingSent_ has a meaning only while it is not.
  std::string pingId_;
  Clock::time_point pingSent_;
  Clock::time_point lastPingAnswer_;
};

void OnLog(void* userdata, xmpp_log_level_t level, const char* area, const char* message) {
  static_cast<XmppPrlClient*>(userdata)->onLog(level, area, message);
}

}  // namespace

}  // namespace xmpp

std::unique_ptr<PrlClient> PrlClient::createPrlClient(const PrlString& application,
                                                      const PrlClientOptions& options, int& error) {
  static std::once_flag initialized;
  // libstrophe is initialised once for all the clients made here, even if several threads make
  // their first client together.
  std::call_once(initialized, [] { xmpp_initialize(); });
  auto client = std::make_unique<xmpp::XmppPrlClient>(application, options);
  error = client->begin();
  if (error != kPrlOk) {
    // The client is destroyed on this path, so its destructor and stop() also run after a start
    // that failed.
    return nullptr;
  }
  return client;
}

}  // namespace obgw
