/*
 * Implements the gateway's presence client and the remote client's one-shot address request on top
 * of libstrophe. XmppPrlClient runs two threads: the loop thread owns the connection and runs
 * queued tasks, and the callback thread calls the listeners. Other threads reach the connection by
 * queueing tasks and, where they need a result, wait on a condition. libstrophe's events come back
 * through onConnection, onIq and onPresence, which update state under mutex_ or queue listener
 * calls. AskGatewayAddress starts no thread: it drives an Asker on the caller's thread until an
 * answer, a close or the time-out.
 */
#include "platform/presence/xmpp_presence.h"

#include <pthread.h>
#include <signal.h>
#include <strophe.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace obgw {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kCapsNamespace[] = "http://jabber.org/protocol/caps";
constexpr char kDiscoInfoNamespace[] = "http://jabber.org/protocol/disco#info";
constexpr char kPingNamespace[] = "urn:xmpp:ping";
constexpr char kPubsubNamespace[] = "http://jabber.org/protocol/pubsub";
constexpr char kStanzaErrorNamespace[] = "urn:ietf:params:xml:ns:xmpp-stanzas";
constexpr int kDefaultTimeoutMs = 5000;
constexpr int kDefaultPingMs = 3000;
constexpr int kPingTickMs = 250;
// How long destruction waits for the server to see a clean close.
constexpr auto kCloseGrace = std::chrono::milliseconds(2500);

// Sorted, because the caps hash is taken over the sorted feature list. onIq sends the same list in
// its disco answer, so a feature added here changes the hash and the answer together.
std::vector<std::string> GatewayFeatures() {
  std::vector<std::string> features = {kCapsNamespace, kDiscoInfoNamespace, kXmppGatewayNamespace,
                                       kPingNamespace};
  std::sort(features.begin(), features.end());
  return features;
}

std::string Base64(xmpp_ctx_t* ctx, const unsigned char* data, size_t length) {
  char* text = xmpp_base64_encode(ctx, data, length);
  std::string result = text ? text : "";
  xmpp_free(ctx, text);
  return result;
}

// Owns one stanza reference.
class Stanza {
 public:
  // Takes over the caller's reference and does not add one; the destructor releases it.
  explicit Stanza(xmpp_stanza_t* stanza) : stanza_(stanza) {}
  Stanza(xmpp_ctx_t* ctx, const char* name, const char* ns = nullptr) : stanza_(xmpp_stanza_new(ctx)) {
    xmpp_stanza_set_name(stanza_, name);
    if (ns) {
      xmpp_stanza_set_ns(stanza_, ns);
    }
  }
  ~Stanza() {
    if (stanza_) {
      xmpp_stanza_release(stanza_);
    }
  }
  Stanza(const Stanza&) = delete;
  Stanza& operator=(const Stanza&) = delete;
  xmpp_stanza_t* get() const { return stanza_; }
  // Adds a child element and answers it (owned by this stanza).
  xmpp_stanza_t* add(const char* name, const char* ns = nullptr) {
    // The parent takes its own reference, so the element outlives child and the returned pointer
    // stays valid while the parent does. Callers must not release it.
    Stanza child(xmpp_stanza_get_context(stanza_), name, ns);
    xmpp_stanza_add_child(stanza_, child.get());
    return child.get();
  }
  static void addText(xmpp_stanza_t* parent, const std::string& text) {
    Stanza node(xmpp_stanza_new(xmpp_stanza_get_context(parent)));
    xmpp_stanza_set_text_with_size(node.get(), text.data(), text.size());
    xmpp_stanza_add_child(parent, node.get());
  }
  static xmpp_stanza_t* addChild(xmpp_stanza_t* parent, const char* name, const char* ns = nullptr) {
    Stanza child(xmpp_stanza_get_context(parent), name, ns);
    xmpp_stanza_add_child(parent, child.get());
    return child.get();
  }

 private:
  xmpp_stanza_t* stanza_;
};

std::string TextOf(xmpp_stanza_t* stanza) {
  if (!stanza) {
    return "";
  }
  char* text = xmpp_stanza_get_text(stanza);
  std::string result = text ? text : "";
  xmpp_free(xmpp_stanza_get_context(stanza), text);
  return result;
}

std::string AttributeOf(xmpp_stanza_t* stanza, const char* name) {
  const char* value = stanza ? xmpp_stanza_get_attribute(stanza, name) : nullptr;
  return value ? value : "";
}

// A bare ID: account@domain, both parts present, no resource.
bool IsBareAccountId(const std::string& id) {
  const size_t at = id.find('@');
  return at != std::string::npos && at > 0 && at + 1 < id.size() && id.find('/') == std::string::npos &&
         id.find('@', at + 1) == std::string::npos;
}

// A request is answered only when the server stamped it with the full ID of
// a signed-in account (account@domain/resource): stanzas from a bare account,
// a server or a component are not from a signed-in client.
bool IsSignedInSender(const std::string& from) {
  const size_t slash = from.find('/');
  return slash != std::string::npos && slash + 1 < from.size() && IsBareAccountId(from.substr(0, slash));
}

void OnLog(void* userdata, xmpp_log_level_t level, const char* area, const char* message);

// The server certificate check of the connection that the current thread
// runs. libstrophe asks OnCertFail only about a certificate that failed its
// own check (system CAs or the CA file, host name against the JID's domain);
// a pinned fingerprint can still accept it.
struct CertCheck {
  std::string fingerprint;  // normalised; empty: nothing pinned
  bool rejected = false;
};
// libstrophe hands OnCertFail no user data, so the check of the running connection is found
// through this pointer. runLoop sets it for the loop thread, AskGatewayAddress for its caller's.
thread_local CertCheck* t_certCheck = nullptr;

// Answers 1 to accept and 0 to refuse. Without a check on this thread the certificate is simply
// refused; without a matching pin rejected is set too, so that the disconnect that follows can be
// reported as kPrlCertificateRejected.
int OnCertFail(const xmpp_tlscert_t* cert, const char* /*errormsg*/) {
  if (!t_certCheck) {
    return 0;
  }
  const char* fingerprint = xmpp_tlscert_get_string(cert, XMPP_CERT_FINGERPRINT_SHA256);
  if (!t_certCheck->fingerprint.empty() && fingerprint &&
      NormalizeFingerprint(fingerprint) == t_certCheck->fingerprint) {
    return 1;
  }
  t_certCheck->rejected = true;
  return 0;
}

// Never in clear, never without a checked certificate; no stream management,
// so that a dropped gateway is not kept "present" by the server while it
// cannot answer. Answers what xmpp_connect_client answered.
int Connect(xmpp_conn_t* conn, const PrlClientOptions& options, xmpp_conn_handler handler, void* userdata) {
  xmpp_conn_set_flags(conn, XMPP_CONN_FLAG_MANDATORY_TLS | XMPP_CONN_FLAG_DISABLE_SM);
  if (!options.caFile.empty()) {
    xmpp_conn_set_cafile(conn, options.caFile.c_str());
  }
  xmpp_conn_set_certfail_handler(conn, &OnCertFail);
  const char* host = options.serverHost.empty() ? nullptr : options.serverHost.c_str();
  const unsigned short port = host ? (options.serverPort ? options.serverPort : 5222) : 0;
  return xmpp_connect_client(conn, host, port, handler, userdata);
}

// SASL failures end in a plain disconnect; the log is the only place that
// tells them apart from a lost connection.
bool IsAuthFailure(const char* area, const char* message) {
  return area && std::strcmp(area, "auth") == 0 && message &&
         (std::strstr(message, "auth failed") || std::strstr(message, "Cannot authenticate"));
}

// libstrophe writes with plain send(): a server that has gone would raise
// SIGPIPE, which ends the process unless someone ignores it. The signal is
// blocked on the threads that run libstrophe, so the write answers EPIPE;
// one that arrived meanwhile is taken before the mask goes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlock() {
    if (sigismember(&previous_, SIGPIPE) == 1) {
      return;  // blocked before: nothing to restore
    }
    const timespec now{};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t previous_{};
};

class XmppPrlClient;
thread_local XmppPrlClient* t_loopClient = nullptr;

// One request to the server waiting for its answer.
struct IqWait {
  // Guards finished, code and text. Caller and loop thread share the struct through a shared_ptr,
  // since after a time-out the caller leaves while the loop may still complete it.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int code = kPrlTimeout;
  std::string text;
  // Reads the answer on the loop thread; answers the code.
  std::function<int(xmpp_stanza_t*, std::string&)> read;
};

// Listener calls waiting for the callback thread.
struct CallbackQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> events;
  bool quit = false;
};

// One object plays all five interfaces: openSession, registerListListener, getService and
// registerProvider hand out this very client. The pointers they return are valid only while the
// client lives and are not separate objects to free.
class XmppPrlClient final : public PrlClient, PrlSession, PrlService, PrlProvider, PrlRegistration {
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

  // The context has to exist before the loop thread starts, because runLoop uses it unchecked. If
  // it cannot be made, no thread is running and the client can be destroyed at once.
  int begin() {
    log_.handler = &OnLog;
    log_.userdata = this;
    ctx_ = xmpp_ctx_new(nullptr, &log_);
    if (!ctx_) {
      return kPrlInternalError;
    }
    debug_ = std::getenv("OBGW_XMPP_DEBUG") != nullptr;
    loop_ = std::thread([this] { runLoop(); });
    callbacks_ = std::thread([queue = callbackQueue_] { RunCallbacks(queue); });
    return kPrlOk;
  }

  // The order matters. Listeners are cleared and quit_ is set under the lock, the loop is joined
  // while its members still exist, then the callback thread ends, and the context goes last
  // because the loop used it until its end. A listener call in progress is waited for, unless that
  // call is the one destroying the client.
  ~XmppPrlClient() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Destruction signs out quietly: no listener hears about it.
      sessionListener_ = nullptr;
      listListener_ = nullptr;
      providerListener_ = nullptr;
      quit_ = true;
    }
    wake_.notify_all();
    if (loop_.joinable()) {
      loop_.join();
    }
    {
      std::lock_guard<std::mutex> lock(callbackQueue_->mutex);
      callbackQueue_->quit = true;
    }
    callbackQueue_->wake.notify_all();
    if (callbacks_.joinable()) {
      if (callbacks_.get_id() == std::this_thread::get_id()) {
        callbacks_.detach();  // disposed from inside a callback: the thread ends by itself
      } else {
        callbacks_.join();
      }
    }
    if (ctx_) {
      xmpp_ctx_free(ctx_);
    }
  }

  // ---- PrlClient ----
  int setTimeout(int milliseconds) override {
    if (milliseconds <= 0) {
      return kPrlInvalidArgument;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    timeoutMs_ = milliseconds;
    return kPrlOk;
  }

  // Blocks until the loop thread settles the attempt or the time-out passes, so it must not be
  // called on the loop thread. When already signed in, the same ID answers kPrlOk with no new
  // connection and another ID is refused. signInResult_ carries the state: -1 while the attempt
  // runs, a result code afterwards.
  int signIn(const PrlString& id, const PrlString& password, int priority) override {
    if (!IsBareAccountId(id)) {
      return kPrlInvalidArgument;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (signedIn_) {
      return id == bareId_ ? kPrlOk : kPrlInvalidArgument;
    }
    // The number ties queued tasks and late events to this call; once a newer signIn has raised
    // attempt_, those of the older one are ignored.
    const int attempt = ++attempt_;
    signInResult_ = -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    bareId_ = id;
    password_ = password;
    priority_ = priority;
    // Queued directly, since post() would lock mutex_, which is already held here.
    tasks_.emplace_back([this, attempt] { startConnection(attempt); });
    wake_.notify_all();
    // Our own watchdog: libstrophe bounds the TCP connect, not the stream
    // negotiation that follows it.
    if (!signedInOrFailed_.wait_until(lock, deadline, [&] { return signInResult_ != -1 || quit_; })) {
      // Settling the result under the same lock stops a startConnection that has not run yet and
      // keeps a late connect event from signing in. abandonAttempt then closes a connection
      // already begun.
      signInResult_ = kPrlTimeout;
      tasks_.emplace_back([this, attempt] { abandonAttempt(attempt); });
      wake_.notify_all();
      return kPrlTimeout;
    }
    // Still -1 here means that quit_ ended the wait.
    return signInResult_ == -1 ? kPrlInternalError : signInResult_;
  }

  PrlSession* openSession(const PrlString& id, PrlSessionListener* listener) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!signedIn_ || id != bareId_) {
      return nullptr;
    }
    sessionListener_ = listener;
    return this;
  }

  int getOwnId(PrlString& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!signedIn_) {
      return kPrlNotSignedIn;
    }
    id = boundJid_;
    return kPrlOk;
  }

  // Grants a subscription request that arrived through onRequestList by sending subscribed to the
  // account. An owner that does not parse is ignored, and nothing is sent if the connection is
  // gone when the task runs.
  void acceptRequest(const PrlListEntry& entry) override {
    const PrlString account = PrlUtil::parseParleyId(entry.ownerId);
    if (account.empty()) {
      return;
    }
    post([this, account] {
      if (!connected_) {
        return;
      }
      Stanza presence(ctx_, "presence");
      xmpp_stanza_set_type(presence.get(), "subscribed");
      xmpp_stanza_set_to(presence.get(), account.c_str());
      xmpp_send(conn_, presence.get());
    });
  }

  // Signs out with notice and waits until the loop thread has seen the disconnect; the session
  // listener then hears kPrlSessionEndStandby. The wait is bounded by the time-out, and the answer
  // is kPrlOk in either case.
  int signOutForStandby() override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!signedIn_) {
      return kPrlNotSignedIn;
    }
    const int attempt = attempt_;
    tasks_.emplace_back([this] {
      if (!connected_) {
        return;
      }
      // Set before xmpp_disconnect, since onConnection reads it to pick the reason.
      standbyRequested_ = true;
      Stanza presence(ctx_, "presence");
      xmpp_stanza_set_type(presence.get(), "unavailable");
      xmpp_send(conn_, presence.get());
      xmpp_disconnect(conn_);
    });
    wake_.notify_all();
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

  // Compares with the password of the current sign-in kept in memory; the server is not asked.
  // error tells the two false answers apart: kPrlNotSignedIn without a session, 0 for a wrong
  // password.
  bool authenticate(const PrlString& password, int& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!signedIn_) {
      error = kPrlNotSignedIn;
      return false;
    }
    error = 0;
    return password == password_;
  }

  // ---- PrlService ----
  PrlProvider* registerProvider(int type, PrlProviderListener* listener) override {
    // Storing the listener announces nothing by itself: the gateway's caps appear in its presence
    // only after setupProvider.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!signedIn_ || type != kPrlGatewayProvider || !listener) {
      return nullptr;
    }
    providerListener_ = listener;
    return this;
  }

  // Announces the gateway in its presence. Answers 0 for a first announcement, 1 when it was
  // already announced (the presence is sent again), and kPrlNotSignedIn without a connection.
  // startConnection resets announced_, so each new connection has to announce again.
  int setupProvider(int type, const PrlVector& /*values*/) override {
    if (type != kPrlGatewayProvider) {
      return kPrlInvalidArgument;
    }
    int result = kPrlNotSignedIn;
    runOnLoop([&] {
      if (!connected_) {
        return;
      }
      result = announced_ ? 1 : 0;
      announced_ = true;
      sendPresence();
    });
    return result;
  }

  // The iq has no to attribute, so the account's own server handles it. An answer without a
  // non-empty ip text counts as kPrlBadResponse; request() adds the codes for a refusal, a
  // time-out and no session.
  int getExternalAddress(PrlString& address, int& detail) override {
    detail = 0;
    return request(
        [this] {
          Stanza iq(ctx_, "iq");
          xmpp_stanza_set_type(iq.get(), "get");
          Stanza::addChild(iq.get(), "address", kXmppSicNamespace);
          // The clone adds a reference that request() takes over; without it iq's destructor would
          // free the stanza on return.
          return iq.get() ? xmpp_stanza_clone(iq.get()) : nullptr;
        },
        [](xmpp_stanza_t* answer, std::string& text) {
          xmpp_stanza_t* found = xmpp_stanza_get_child_by_name_and_ns(answer, "address", kXmppSicNamespace);
          xmpp_stanza_t* ip = found ? xmpp_stanza_get_child_by_name(found, "ip") : nullptr;
          text = TextOf(ip);
          return text.empty() ? kPrlBadResponse : kPrlOk;
        },
        address);
  }

  // Listeners go first, so events already queued find null when the callback thread reaches them.
  // Then a presence without caps takes the announcement back, if there was one.
  void removeProvider(int /*type*/) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      providerListener_ = nullptr;
      listListener_ = nullptr;
    }
    runOnLoop([this] {
      if (!connected_ || !announced_) {
        return;
      }
      announced_ = false;
      sendPresence();
    });
  }

  // ---- PrlProvider ----
  void replyWithData(const PrlString& requester, const PrlString& requestId, const PrlString& data,
                     const PrlString& context) override {
    post([this, requester, requestId, data, context] {
      if (!connected_) {
        return;
      }
      Stanza iq(ctx_, "iq");
      xmpp_stanza_set_type(iq.get(), "result");
      xmpp_stanza_set_to(iq.get(), requester.c_str());
      xmpp_stanza_set_id(iq.get(), requestId.c_str());
      // The element name comes from context, with address as the default; the Asker below looks
      // for address in the gateway's namespace.
      xmpp_stanza_t* payload =
          Stanza::addChild(iq.get(), context.empty() ? "address" : context.c_str(), kXmppGatewayNamespace);
      Stanza::addText(payload, data);
      xmpp_send(conn_, iq.get());
    });
  }

  // A status travels as an iq error, yet AskGatewayAddress counts a non-empty status as an answer
  // and returns kPrlOk for it.
  void replyWithStatus(const PrlString& requester, const PrlString& requestId,
                       const PrlString& status) override {
    post([this, requester, requestId, status] {
      if (connected_) {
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

  // Stores the record as Base64 text in a pubsub node. Both the given ID and the entry's owner
  // have to be the signed-in account, which is checked before anything is queued.
  int publish(const PrlString& ownId, const PrlListEntry& entry, const PrlString& record) override {
    {
      // A scope of its own: request() locks mutex_ again, and one thread must not lock a
      // std::mutex twice.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!signedIn_) {
        return kPrlNotSignedIn;
      }
      if (PrlUtil::parseParleyId(ownId) != bareId_ || PrlUtil::parseParleyId(entry.ownerId) != bareId_) {
        return kPrlNotOwnEntry;
      }
    }
    std::string unused;
    return request(
        [this, record] {
          Stanza iq(ctx_, "iq");
          xmpp_stanza_set_type(iq.get(), "set");
          xmpp_stanza_t* pubsub = Stanza::addChild(iq.get(), "pubsub", kPubsubNamespace);
          xmpp_stanza_t* publish = Stanza::addChild(pubsub, "publish");
          xmpp_stanza_set_attribute(publish, "node", kXmppRecordNode);
          xmpp_stanza_t* item = Stanza::addChild(publish, "item");
          // The fixed item id makes each publish replace the record before it.
          xmpp_stanza_set_attribute(item, "id", "current");
          xmpp_stanza_t* element = Stanza::addChild(item, "record", kXmppGatewayNamespace);
          Stanza::addText(element,
                          Base64(ctx_, reinterpret_cast<const unsigned char*>(record.data()), record.size()));
          return xmpp_stanza_clone(iq.get());
        },
        [](xmpp_stanza_t*, std::string&) { return kPrlOk; }, unused);
  }

  // ---- called by libstrophe on the loop thread ----
  void onLog(xmpp_log_level_t level, const char* area, const char* message) {
    if (IsAuthFailure(area, message)) {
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
  // These static functions pass libstrophe's calls on to the object in userdata. Returning 1 keeps
  // a handler registered and 0 removes it, so OnIq and OnPresence stay for the connection's life
  // while OnAnswer serves one answer.
  static int OnIq(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
    static_cast<XmppPrlClient*>(userdata)->onIq(stanza);
    return 1;
  }
  static int OnPresence(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
    static_cast<XmppPrlClient*>(userdata)->onPresence(stanza);
    return 1;
  }
  static int OnAnswer(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
    static_cast<XmppPrlClient*>(userdata)->onAnswer(stanza);
    return 0;
  }
  static int OnPingTick(xmpp_conn_t*, void* userdata) {
    return static_cast<XmppPrlClient*>(userdata)->onPingTick();
  }

  // Each turn takes all queued tasks, runs them, lets libstrophe work for up to 20 ms and releases
  // a closed connection. On quitting it drains the queue, closes the connection and fails the
  // requests still waiting.
  void runLoop() {
    const SigpipeBlock noSigpipe;
    t_loopClient = this;
    t_certCheck = &certCheck_;
    for (;;) {
      std::deque<std::function<void()>> tasks;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // Sleeps only without a connection; with one, xmpp_run_once does the waiting and a new
        // task is picked up after its slice.
        if (!conn_ && tasks_.empty() && !quit_) {
          wake_.wait(lock, [&] { return !tasks_.empty() || quit_; });
        }
        // Taken in one swap and run without the lock, since tasks such as startConnection lock
        // mutex_ themselves. What they queue runs in the next turn.
        tasks.swap(tasks_);
        if (quit_ && tasks.empty()) {
          break;
        }
      }
      for (auto& task : tasks) {
        task();
      }
      if (conn_) {
        xmpp_run_once(ctx_, 20);
      }
      releaseIfClosed();
    }
    // Let the server see a clean close, briefly.
    if (conn_ && connected_) {
      suppressSessionEnd_ = true;
      xmpp_disconnect(conn_);
      const auto until = Clock::now() + kCloseGrace;
      while (connected_ && Clock::now() < until) {
        xmpp_run_once(ctx_, 20);
      }
    }
    if (conn_) {
      xmpp_conn_release(conn_);
      conn_ = nullptr;
    }
    failPending(kPrlNotSignedIn);
    t_loopClient = nullptr;
    t_certCheck = nullptr;
  }

  // The queue outlives the client when the client is destroyed from inside
  // one of its own callbacks (the thread is then detached).
  static void RunCallbacks(const std::shared_ptr<CallbackQueue>& queue) {
    for (;;) {
      std::function<void()> event;
      {
        std::unique_lock<std::mutex> lock(queue->mutex);
        queue->wake.wait(lock, [&] { return !queue->events.empty() || queue->quit; });
        // Tested before the queue is read, so events still waiting at destruction are dropped.
        if (queue->quit) {
          return;
        }
        event = std::move(queue->events.front());
        queue->events.pop_front();
      }
      event();
    }
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (quit_) {
        return;
      }
      tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
  }

  void deliver(std::function<void()> event) {
    {
      std::lock_guard<std::mutex> lock(callbackQueue_->mutex);
      callbackQueue_->events.push_back(std::move(event));
    }
    callbackQueue_->wake.notify_all();
  }

  // Runs task on the loop thread and waits for it.
  void runOnLoop(const std::function<void()>& task) {
    // On the loop thread the task runs at once; queueing it and waiting would block the very
    // thread that has to run it.
    if (t_loopClient == this) {
      task();
      return;
    }
    auto state = std::make_shared<IqWait>();
    post([task, state] {
      task();
      std::lock_guard<std::mutex> lock(state->mutex);
      state->finished = true;
      state->done.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->mutex);
    // The loop never blocks, so the wait is short; the bound covers a client
    // torn down meanwhile.
    state->done.wait_for(lock, std::chrono::seconds(10), [&] { return state->finished; });
  }

  // Sends the stanza that make() builds (on the loop thread) with a fresh
  // id, and waits at most the time-out for its answer, which read() looks at.
  int request(const std::function<xmpp_stanza_t*()>& make,
              std::function<int(xmpp_stanza_t*, std::string&)> read, std::string& text) {
    int timeoutMs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!signedIn_) {
        return kPrlNotSignedIn;
      }
      timeoutMs = timeoutMs_;
    }
    auto wait = std::make_shared<IqWait>();
    wait->read = std::move(read);
    auto id = std::make_shared<std::string>();
    post([this, make, wait, id] {
      // The session can end between the check above and this task, so the loop thread's own flag
      // is tested again and the caller is answered at once.
      if (!connected_) {
        finish(*wait, kPrlNotSignedIn, "");
        return;
      }
      Stanza iq(make());
      *id = "obgw" + std::to_string(++nextId_);
      xmpp_stanza_set_id(iq.get(), id->c_str());
      // Entry and handler are in place before the stanza is sent. With nextId_ at 4 the id is
      // obgw5, and onAnswer finds the wait by this key.
      pending_[*id] = wait;
      xmpp_id_handler_add(conn_, &OnAnswer, id->c_str(), this);
      xmpp_send(conn_, iq.get());
    });
    std::unique_lock<std::mutex> lock(wait->mutex);
    if (!wait->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return wait->finished; })) {
      lock.unlock();
      // Tasks run in order, so the id is set by then unless the request was never sent, and an
      // empty id erases nothing. With the entry gone, a late answer is ignored.
      post([this, id] {
        if (pending_.erase(*id) && conn_) {
          xmpp_id_handler_delete(conn_, &OnAnswer, id->c_str());
        }
      });
      return kPrlTimeout;
    }
    text = wait->text;
    return wait->code;
  }

  static void finish(IqWait& wait, int code, std::string text) {
    std::lock_guard<std::mutex> lock(wait.mutex);
    wait.code = code;
    wait.text = std::move(text);
    wait.finished = true;
    wait.done.notify_all();
  }

  void failPending(int code) {
    for (auto& [id, wait] : pending_) {
      finish(*wait, code, "");
    }
    pending_.clear();
  }

  void onAnswer(xmpp_stanza_t* stanza) {
    auto found = pending_.find(AttributeOf(stanza, "id"));
    if (found == pending_.end()) {
      return;
    }
    std::shared_ptr<IqWait> wait = found->second;
    pending_.erase(found);
    const std::string type = AttributeOf(stanza, "type");
    // An error is kPrlServerRefused, a result is judged by read(), and another type is
    // kPrlBadResponse. read() runs here on the loop thread, while the stanza is still valid.
    if (type == "error") {
      finish(*wait, kPrlServerRefused, "");
    } else if (type == "result") {
      std::string text;
      const int code = wait->read(stanza, text);
      finish(*wait, code, std::move(text));
    } else {
      finish(*wait, kPrlBadResponse, "");
    }
  }

  void startConnection(int attempt) {
    std::string jid;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (attempt != attempt_ || signInResult_ != -1) {
        return;
      }
      // Queued again instead of waited for: only this thread can finish the close, in the
      // xmpp_run_once that follows the tasks of this turn.
      if (conn_) {
        // The previous connection is still closing: try again after it.
        tasks_.emplace_back([this, attempt] { startConnection(attempt); });
        return;
      }
      jid = bareId_ + "/" + resource_;
      domain_ = bareId_.substr(bareId_.find('@') + 1);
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
    connAttempt_ = attempt;
    connected_ = false;
    closed_ = false;
    authFailed_ = false;
    certCheck_.rejected = false;
    standbyRequested_ = false;
    suppressSessionEnd_ = false;
    announced_ = false;
    // No connection was begun, so no event will settle the attempt: the release and the result
    // have to be dealt with here.
    if (Connect(conn_, options_, &OnConnection, this) != XMPP_EOK) {
      xmpp_conn_release(conn_);
      conn_ = nullptr;
      setSignInResult(attempt, kPrlConnectFailed);
    }
  }

  void setSignInResult(int attempt, int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (attempt != attempt_) {
      return;
    }
    signInResult_ = result;
    signedInOrFailed_.notify_all();
  }

  // The watchdog fired: drop whatever the attempt got to.
  void abandonAttempt(int attempt) {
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
    suppressSessionEnd_ = true;
    xmpp_disconnect(conn_);
  }

  // Handles a connection from sign-in to close. A connect event completes signIn. A close before
  // that is a failed sign-in and becomes a result code; a close after it ends the session and
  // becomes a reason for the listener. In both cases closed_ leaves the release to
  // releaseIfClosed.
  void onConnection(xmpp_conn_t* conn, xmpp_conn_event_t event, int error, xmpp_stream_error_t* streamError) {
    if (conn != conn_) {
      return;
    }
    if (event == XMPP_CONN_CONNECT) {
      connected_ = true;
      // The ping clock starts at sign-in, so the first ping goes out one interval later.
      lastPingAnswer_ = Clock::now();
      pingId_.clear();
      xmpp_handler_add(conn_, &OnIq, nullptr, "iq", nullptr, this);
      xmpp_handler_add(conn_, &OnPresence, nullptr, "presence", nullptr, this);
      xmpp_timed_handler_add(conn_, &OnPingTick, kPingTickMs, this);
      const char* bound = xmpp_conn_get_bound_jid(conn_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        boundJid_ = bound ? bound : "";
        // A connect that comes after the time-out or for an older attempt must not sign in;
        // abandonAttempt closes it.
        if (connAttempt_ == attempt_ && signInResult_ == -1) {
          signedIn_ = true;
          signInResult_ = kPrlOk;
          signedInOrFailed_.notify_all();
        }
      }
      // announced_ is still false for a new connection, so this first presence carries the
      // priority without the gateway's caps.
      sendPresence();
      return;
    }
    if (event != XMPP_CONN_DISCONNECT && event != XMPP_CONN_FAIL) {
      return;
    }
    const bool wasConnected = connected_;
    connected_ = false;
    closed_ = true;
    failPending(kPrlNotSignedIn);
    if (!wasConnected) {
      int result = kPrlConnectFailed;
      // From the most specific cause to the least: a refused certificate, a refused sign-in,
      // another stream error. kPrlConnectFailed is what remains.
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
    int reason = kPrlSessionEndNetworkError;
    // Standby wins, since that close was asked for. A conflict means that another connection took
    // the same full ID. Without a stream error it stays a network error, which covers a ping
    // time-out.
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
      // An old connection closing must not end the session of a newer attempt.
      if (connAttempt_ == attempt_) {
        signedIn_ = false;
        listener = suppressSessionEnd_ ? nullptr : sessionListener_;
        sessionListener_ = nullptr;
        listListener_ = nullptr;
        providerListener_ = nullptr;
      }
      signedInOrFailed_.notify_all();
    }
    if (listener) {
      deliver([listener, reason, error] { listener->onSessionEnded(reason, error); });
    }
  }

  // A closed connection is released outside its own callbacks.
  void releaseIfClosed() {
    if (conn_ && closed_) {
      xmpp_conn_release(conn_);
      conn_ = nullptr;
      closed_ = false;
    }
  }

  // Called about every 250 ms. With 3000 ms for both settings, a server silent since its last
  // answer at 0 is pinged at about 3000 to 3250 ms and given up at about 6000 to 6500 ms. One ping
  // is open at a time: pingId_ is its id, and empty means none.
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
        // The disconnect event that follows lets onConnection end the session. Returning 0 removes
        // this timer; the next connection adds its own.
        xmpp_disconnect(conn_);
        return 0;
      }
      return 1;
    }
    if (now - lastPingAnswer_ < std::chrono::milliseconds(options_.pingIntervalMs)) {
      return 1;
    }
    pingId_ = "ping" + std::to_string(++nextId_);
    pingSent_ = now;
    Stanza iq(ctx_, "iq");
    xmpp_stanza_set_type(iq.get(), "get");
    xmpp_stanza_set_id(iq.get(), pingId_.c_str());
    xmpp_stanza_set_to(iq.get(), domain_.c_str());
    Stanza::addChild(iq.get(), "ping", kPingNamespace);
    xmpp_id_handler_add(conn_, &OnPingAnswer, pingId_.c_str(), this);
    xmpp_send(conn_, iq.get());
    return 1;
  }

  static int OnPingAnswer(xmpp_conn_t*, xmpp_stanza_t*, void* userdata) {
    auto* self = static_cast<XmppPrlClient*>(userdata);
    // Any answer, an error included, shows the server is there.
    self->pingId_.clear();
    self->lastPingAnswer_ = Clock::now();
    return 0;
  }

  // Each presence replaces the one before, so sending it without caps takes an announcement back.
  // The caps node is what Asker::OnPresence looks for to recognise the gateway.
  void sendPresence() {
    Stanza presence(ctx_, "presence");
    xmpp_stanza_t* priority = Stanza::addChild(presence.get(), "priority");
    Stanza::addText(priority, std::to_string(loopPriority_));
    if (announced_) {
      xmpp_stanza_t* caps = Stanza::addChild(presence.get(), "c", kCapsNamespace);
      xmpp_stanza_set_attribute(caps, "hash", "sha-1");
      xmpp_stanza_set_attribute(caps, "node", kXmppGatewayNamespace);
      xmpp_stanza_set_attribute(caps, "ver", XmppGatewayCapsVersion().c_str());
    }
    xmpp_send(conn_, presence.get());
  }

  // Runs on the loop thread and does not touch mutex_, so onAddressRequest can call it with the
  // lock held.
  void sendError(const std::string& to, const std::string& id, const char* type, const char* condition,
                 const std::string& status) {
    Stanza iq(ctx_, "iq");
    xmpp_stanza_set_type(iq.get(), "error");
    if (!to.empty()) {
      xmpp_stanza_set_to(iq.get(), to.c_str());
    }
    xmpp_stanza_set_id(iq.get(), id.c_str());
    xmpp_stanza_t* error = Stanza::addChild(iq.get(), "error");
    xmpp_stanza_set_type(error, type);
    Stanza::addChild(error, condition, kStanzaErrorNamespace);
    if (!status.empty()) {
      Stanza::addText(Stanza::addChild(error, "text", kStanzaErrorNamespace), status);
      Stanza::addText(Stanza::addChild(error, "status", kXmppGatewayNamespace), status);
    }
    xmpp_send(conn_, iq.get());
  }

  // Answers requests only; results and errors are left to the id handlers, as answering them could
  // start a loop of replies. An unknown request gets service-unavailable at the end, while an
  // accepted address request is answered later by the provider through replyWithData or
  // replyWithStatus.
  void onIq(xmpp_stanza_t* stanza) {
    const std::string type = AttributeOf(stanza, "type");
    if (type != "get" && type != "set") {
      return;
    }
    const std::string from = AttributeOf(stanza, "from");
    const std::string id = AttributeOf(stanza, "id");
    xmpp_stanza_t* child = xmpp_stanza_get_children(stanza);
    // Text nodes between the tags, such as white space, are skipped to reach the payload element.
    while (child && !xmpp_stanza_is_tag(child)) {
      child = xmpp_stanza_get_next(child);
    }
    const char* ns = child ? xmpp_stanza_get_ns(child) : nullptr;
    const std::string name = child ? xmpp_stanza_get_name(child) : "";
    if (ns && std::strcmp(ns, kXmppGatewayNamespace) == 0 && type == "get") {
      onAddressRequest(from, id, name, TextOf(child));
    } else if (ns && std::strcmp(ns, kDiscoInfoNamespace) == 0 && type == "get") {
      // The reply keeps the id and goes to the sender. It has to list the same identity and
      // features that XmppGatewayCapsVersion hashes: client, pc, no language, obgw.
      Stanza reply(xmpp_stanza_reply(stanza));
      xmpp_stanza_set_type(reply.get(), "result");
      xmpp_stanza_t* query = Stanza::addChild(reply.get(), "query", kDiscoInfoNamespace);
      const std::string node = AttributeOf(child, "node");
      if (!node.empty()) {
        xmpp_stanza_set_attribute(query, "node", node.c_str());
      }
      xmpp_stanza_t* identity = Stanza::addChild(query, "identity");
      xmpp_stanza_set_attribute(identity, "category", "client");
      xmpp_stanza_set_attribute(identity, "type", "pc");
      xmpp_stanza_set_attribute(identity, "name", "obgw");
      for (const std::string& feature : GatewayFeatures()) {
        xmpp_stanza_set_attribute(Stanza::addChild(query, "feature"), "var", feature.c_str());
      }
      xmpp_send(conn_, reply.get());
    } else if (ns && std::strcmp(ns, kPingNamespace) == 0) {
      Stanza reply(xmpp_stanza_reply(stanza));
      xmpp_stanza_set_type(reply.get(), "result");
      xmpp_send(conn_, reply.get());
    } else {
      sendError(from, id, "cancel", "service-unavailable", "");
    }
  }

  void onAddressRequest(const std::string& from, const std::string& id, const std::string& name,
                        const std::string& payload) {
    if (!IsSignedInSender(from)) {
      sendError(from, id, "auth", "forbidden", "");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!providerListener_) {
        sendError(from, id, "cancel", "service-unavailable", "");
        return;
      }
    }
    PrlAddressRequest request{from, id, kXmppGatewayNamespace, payload, name};
    // The listener is read when the call runs, not when it is queued, so a removed listener gets
    // no late request. It is called outside mutex_, since it may call back into the client, for
    // instance replyWithData, which locks it through post().
    deliver([this, request] {
      PrlProviderListener* listener;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        listener = providerListener_;
      }
      if (listener) {
        listener->onAddressRequest(request);
      }
    });
  }

  // Turns presence into one-entry lists for the list listener. subscribe becomes a request list,
  // no type means available, and unavailable becomes kPrlEntryGone; other types are ignored.
  void onPresence(xmpp_stanza_t* stanza) {
    const std::string type = AttributeOf(stanza, "type");
    const std::string from = AttributeOf(stanza, "from");
    if (from.empty()) {
      return;
    }
    PrlListEntry entry;
    entry.ownerId = from;
    if (type == "subscribe") {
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
    if (!type.empty() && type != "unavailable") {
      return;
    }
    entry.kind = type.empty() ? 0 : kPrlEntryGone;
    entry.serviceKey = AttributeOf(xmpp_stanza_get_child_by_name_and_ns(stanza, "c", kCapsNamespace), "node");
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
  PrlClientOptions options_;
  xmpp_log_t log_{};
  bool debug_ = false;

  // Guarded by mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable signedInOrFailed_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
  int timeoutMs_ = kDefaultTimeoutMs;
  int attempt_ = 0;
  int signInResult_ = 0;
  bool signedIn_ = false;
  PrlString bareId_;
  PrlString password_;
  PrlString boundJid_;
  int priority_ = DEFAULT_PRESENCE_PRIORITY;
  PrlSessionListener* sessionListener_ = nullptr;
  PrlListListener* listListener_ = nullptr;
  PrlProviderListener* providerListener_ = nullptr;

  // Loop thread only.
  xmpp_ctx_t* ctx_ = nullptr;
  xmpp_conn_t* conn_ = nullptr;
  int connAttempt_ = 0;
  std::string domain_;
  // Copy of priority_ taken at connect, so sendPresence needs no lock.
  int loopPriority_ = DEFAULT_PRESENCE_PRIORITY;
  bool connected_ = false;
  bool closed_ = false;
  bool authFailed_ = false;
  CertCheck certCheck_;
  bool standbyRequested_ = false;
  bool suppressSessionEnd_ = false;
  bool announced_ = false;
  unsigned nextId_ = 0;
  std::map<std::string, std::shared_ptr<IqWait>> pending_;
  std::string pingId_;
  Clock::time_point pingSent_;
  Clock::time_point lastPingAnswer_;

  std::thread loop_;

  // The callback thread.
  std::shared_ptr<CallbackQueue> callbackQueue_ = std::make_shared<CallbackQueue>();
  std::thread callbacks_;
};

void OnLog(void* userdata, xmpp_log_level_t level, const char* area, const char* message) {
  static_cast<XmppPrlClient*>(userdata)->onLog(level, area, message);
}

}  // namespace

namespace {

// One address request of a remote client, run on the caller's thread.
struct Asker {
  // libstrophe's callbacks record the progress in these fields and the loop in AskGatewayAddress
  // reads them, all on one thread, so no lock is needed.
  xmpp_ctx_t* ctx = nullptr;
  xmpp_conn_t* conn = nullptr;
  std::string gatewayAccount;
  std::string gatewayFull;
  bool connected = false;
  bool closed = false;
  bool authFailed = false;
  bool streamError = false;
  bool asked = false;
  bool answered = false;
  int result = kPrlTimeout;
  XmppAddressAnswer* answer = nullptr;

  void ask() {
    asked = true;
    Stanza iq(ctx, "iq");
    xmpp_stanza_set_type(iq.get(), "get");
    xmpp_stanza_set_id(iq.get(), "obgw-ask");
    xmpp_stanza_set_to(iq.get(), gatewayFull.c_str());
    Stanza::addChild(iq.get(), "address", kXmppGatewayNamespace);
    // The fixed id is enough, as each Asker sends one request on a connection of its own.
    xmpp_id_handler_add(conn, &OnAnswer, "obgw-ask", this);
    xmpp_send(conn, iq.get());
  }

  static void OnLog(void* userdata, xmpp_log_level_t, const char* area, const char* message) {
    if (IsAuthFailure(area, message)) {
      static_cast<Asker*>(userdata)->authFailed = true;
    }
  }

  static void OnConnection(xmpp_conn_t*, xmpp_conn_event_t event, int, xmpp_stream_error_t* error,
                           void* userdata) {
    auto* self = static_cast<Asker*>(userdata);
    if (event == XMPP_CONN_CONNECT) {
      self->connected = true;
      xmpp_handler_add(self->conn, &OnPresence, nullptr, "presence", nullptr, self);
      if (!self->gatewayFull.empty()) {
        self->ask();
        return;
      }
      // Subscribing is harmless when already subscribed; the initial
      // presence makes the server send the gateway's current presence.
      Stanza subscribe(self->ctx, "presence");
      xmpp_stanza_set_type(subscribe.get(), "subscribe");
      xmpp_stanza_set_to(subscribe.get(), self->gatewayAccount.c_str());
      xmpp_send(self->conn, subscribe.get());
      Stanza presence(self->ctx, "presence");
      xmpp_send(self->conn, presence.get());
    } else if (event == XMPP_CONN_DISCONNECT || event == XMPP_CONN_FAIL) {
      self->connected = false;
      self->closed = true;
      self->streamError = error != nullptr;
    }
  }

  static int OnPresence(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
    auto* self = static_cast<Asker*>(userdata);
    const std::string from = AttributeOf(stanza, "from");
    // Lets through only available presence (no type) from a full ID of the wanted account, and
    // only until the question is out.
    if (self->asked || !xmpp_stanza_get_attribute(stanza, "from") ||
        xmpp_stanza_get_type(stanza) != nullptr || PrlUtil::parseParleyId(from) != self->gatewayAccount ||
        from.find('/') == std::string::npos) {
      return 1;
    }
    // Another client of the same account may be online too; the caps node picks out the gateway.
    if (AttributeOf(xmpp_stanza_get_child_by_name_and_ns(stanza, "c", kCapsNamespace), "node") ==
        kXmppGatewayNamespace) {
      self->gatewayFull = from;
      self->ask();
    }
    return 1;
  }

  // A result with text and an error with a status text both count as kPrlOk: the gateway has
  // answered, with data or with a status. An empty result is kPrlBadResponse, and an error without
  // a status is kPrlServerRefused.
  static int OnAnswer(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
    auto* self = static_cast<Asker*>(userdata);
    self->answered = true;
    self->answer->gateway = self->gatewayFull;
    const std::string type = AttributeOf(stanza, "type");
    if (type == "result") {
      self->answer->data =
          TextOf(xmpp_stanza_get_child_by_name_and_ns(stanza, "address", kXmppGatewayNamespace));
      self->result = self->answer->data.empty() ? kPrlBadResponse : kPrlOk;
    } else {
      xmpp_stanza_t* error = xmpp_stanza_get_child_by_name(stanza, "error");
      self->answer->status =
          error ? TextOf(xmpp_stanza_get_child_by_name_and_ns(error, "status", kXmppGatewayNamespace)) : "";
      self->result = self->answer->status.empty() ? kPrlServerRefused : kPrlOk;
    }
    return 0;
  }
};

}  // namespace

int AskGatewayAddress(const PrlClientOptions& options, const std::string& account,
                      const std::string& password, const std::string& gateway, int timeoutMs,
                      XmppAddressAnswer& answer) {
  answer = XmppAddressAnswer{};
  if (PrlUtil::parseParleyId(account).empty() || PrlUtil::parseParleyId(gateway).empty() || timeoutMs <= 0) {
    return kPrlInvalidArgument;
  }
  static std::once_flag initialized;
  std::call_once(initialized, [] { xmpp_initialize(); });
  const SigpipeBlock noSigpipe;
  Asker asker;
  asker.answer = &answer;
  asker.gatewayAccount = PrlUtil::parseParleyId(gateway);
  if (gateway.find('/') != std::string::npos) {
    asker.gatewayFull = gateway;
  }
  // The context uses log and asker until xmpp_ctx_free, so both live in this function's scope.
  xmpp_log_t log{&Asker::OnLog, &asker};
  asker.ctx = xmpp_ctx_new(nullptr, &log);
  if (!asker.ctx) {
    return kPrlInternalError;
  }
  asker.conn = xmpp_conn_new(asker.ctx);
  CertCheck check{NormalizeFingerprint(options.certFingerprint), false};
  // Remembered and put back at the end, so a thread that already had a check gets it again.
  CertCheck* previous = t_certCheck;
  t_certCheck = &check;
  xmpp_conn_set_jid(asker.conn, account.c_str());
  xmpp_conn_set_pass(asker.conn, password.c_str());
  int result = kPrlConnectFailed;
  if (Connect(asker.conn, options, &Asker::OnConnection, &asker) == XMPP_EOK) {
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!asker.answered && !asker.closed && Clock::now() < until) {
      xmpp_run_once(asker.ctx, 20);
    }
    // An answer wins over a close that came with it. A connection still open has timed out; for a
    // closed one the causes are tested in the same order as in onConnection.
    if (asker.answered) {
      result = asker.result;
    } else if (asker.connected || !asker.closed) {
      result = kPrlTimeout;
    } else if (check.rejected) {
      result = kPrlCertificateRejected;
    } else if (asker.authFailed) {
      result = kPrlNotAuthorized;
    } else if (asker.streamError) {
      result = kPrlStreamFailed;
    }
    // result is settled by now and the loop only carries the close out, so with a time-out of 5000
    // ms the call can take about 7500 ms in all.
    if (!asker.closed) {
      xmpp_disconnect(asker.conn);
      const auto grace = Clock::now() + kCloseGrace;
      while (!asker.closed && Clock::now() < grace) {
        xmpp_run_once(asker.ctx, 20);
      }
    }
  }
  t_certCheck = previous;
  xmpp_conn_release(asker.conn);
  xmpp_ctx_free(asker.ctx);
  return result;
}

// AB:cd:01 gives abcd01. A text with no hex digit gives an empty string, which stands for no pin.
// Letters from a to f are kept wherever they occur, so the text should be the fingerprint alone:
// SHA256:AB would give a256ab.
std::string NormalizeFingerprint(const std::string& text) {
  std::string hex;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return hex;
}

// Hashes the identity (category, type, empty language, name) and then each sorted feature, every
// part ended by a less-than sign, as entity capabilities require. The SHA-1 digest is turned into
// Base64 by hand, since Base64() needs a context and there is none here.
std::string XmppGatewayCapsVersion() {
  std::string text = "client/pc//obgw<";
  for (const std::string& feature : GatewayFeatures()) {
    text += feature + "<";
  }
  unsigned char digest[XMPP_SHA1_DIGEST_SIZE];
  xmpp_sha1_digest(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < sizeof digest; i += 3) {
    // Three bytes form 24 bits, cut into four characters of 6 bits. For a digest of 20 bytes i
    // runs from 0 to 18; the last group has two bytes, its missing third counts as 0 and its
    // fourth character is padding. The text is then 28 characters long.
    const unsigned value = (digest[i] << 16) | ((i + 1 < sizeof digest ? digest[i + 1] : 0) << 8) |
                           (i + 2 < sizeof digest ? digest[i + 2] : 0);
    out += kAlphabet[(value >> 18) & 63];
    out += kAlphabet[(value >> 12) & 63];
    out += i + 1 < sizeof digest ? kAlphabet[(value >> 6) & 63] : '=';
    out += i + 2 < sizeof digest ? kAlphabet[value & 63] : '=';
  }
  return out;
}

std::unique_ptr<PrlClient> PrlClient::createPrlClient(const PrlString& application,
                                                      const PrlClientOptions& options, int& error) {
  static std::once_flag initialized;
  std::call_once(initialized, [] { xmpp_initialize(); });
  auto client = std::make_unique<XmppPrlClient>(application, options);
  error = client->begin();
  if (error != kPrlOk) {
    // client is destroyed on this return; begin() fails before it starts a thread, so there is
    // nothing to join.
    return nullptr;
  }
  return client;
}

}  // namespace obgw
