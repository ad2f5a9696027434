// The presence library against a real Prosody started by the test
// (tests/integration/prosody_fixture.py), with a second XMPP client written
// directly on libstrophe playing the remote client. OBGW_XMPP_SERVER=ejabberd
// runs the same tests against ejabberd (tests/integration/ejabberd_fixture.py,
// which takes the same arguments and prints the same JSON).
#include "platform/presence/xmpp_presence.h"
#include "platform/presence/xmpp_address_request.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <strophe.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace obgw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both passwords go unquoted into the fixture's shell command, so they must stay free of spaces
// and shell characters.
const char kPassword[] = "gw-secret";
const char kClientPassword[] = "client-secret";
// Becomes the resource of the gateway's full ID, braces included; the conflict test signs in a
// second client with the same string to collide with it.
const char kAppGuid[] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";

// Looks for the quoted name followed by a colon and exactly one space, so it reads only JSON
// printed in that style. A quoted value ends at the next quote, with no regard for escapes; a bare
// one ends at the next comma or brace. From {"port": 5222, "pid": 7} the name "port" gives "5222".
// A missing name gives "".
std::string JsonField(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\": ";
  size_t at = json.find(key);
  if (at == std::string::npos) {
    return "";
  }
  at += key.size();
  if (json[at] == '"') {
    return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  }
  return json.substr(at, json.find_first_of(",}", at) - at);
}

// Alive and not a zombie (whoever adopted it may reap it late).
bool Running(int pid) {
  // The kernel drops this file once the process has been reaped, so a failed read means the
  // process is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  // The command name stands in parentheses and may itself contain spaces or a ")", so the last one
  // is searched for. In "42 (lua) Z 1" the state letter is two characters after it.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// "prosody" unless OBGW_XMPP_SERVER names another server with a fixture.
std::string ServerName() {
  const char* name = std::getenv("OBGW_XMPP_SERVER");
  const std::string text = name ? name : "";
  // It names a file in a shell command: letters only.
  const bool plain =
      !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos;
  // An unset or empty name, or one with a capital, digit, dot or slash, falls back to the default
  // without a message.
  return plain ? text : "prosody";
}

// One Prosody for a test, in a temporary folder; killed and removed at the end.
class Prosody {
 public:
  // Empty when it runs, else why it cannot run here.
  std::string start(const std::string& arguments = "") {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. folder_ is set only once the folder exists; until then the destructor
    // has nothing to remove.
    char pattern[] = "/tmp/obgw-prosody-XXXXXX";
    if (!mkdtemp(pattern)) {
      return "no temporary folder";
    }
    folder_ = pattern;
    return run(arguments);
  }

  // The same server again, same port, same data, after kill.
  std::string restart() { return run(" --port " + std::to_string(port)); }

  // Has three outcomes. Exit status 77 returns the script's output as the reason to skip. Any
  // other non-zero status returns "" but fills failure, so a caller has to check both. Success
  // fills port, pid, cert and fingerprint from the printed JSON. The folder is passed in each
  // time, which is how a restart finds the earlier data.
  std::string run(const std::string& arguments) {
    const char* source = std::getenv("OBGW_SOURCE_DIR");
    const std::string script =
        std::string(source ? source : ".") + "/tests/integration/" + ServerName() + "_fixture.py";
    // Standard error is merged into the output, so the skip reason and the failure text also carry
    // what the script or the interpreter complained about.
    const std::string command = "python3 " + script + " start --dir " + folder_ +
                                " --account gw:" + kPassword + " --account client:" + kClientPassword +
                                arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
      return "cannot run the fixture";
    }
    std::string output;
    char buffer[512];
    // This loop ends only when every holder of the pipe's write end has closed it, so the server
    // that the script leaves running must not keep the script's output open.
    while (fgets(buffer, sizeof buffer, pipe)) {
      output += buffer;
    }
    const int status = pclose(pipe);
    // pclose gives a wait status, not an exit code, so it has to be unpacked before it is compared
    // with 77.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
      return output;
    }
    if (status != 0) {
      failure = ServerName() + " fixture failed: " + output;
      return "";
    }
    port = static_cast<uint16_t>(std::stoi(JsonField(output, "port")));
    pid = std::stoi(JsonField(output, "pid"));
    cert = JsonField(output, "cert");
    fingerprint = JsonField(output, "fingerprint");
    return "";
  }

  ~Prosody() {
    // pid stays 0 until a start has succeeded, and kill with 0 would signal the test's own process
    // group.
    if (pid > 0) {
      // One test stops the server with SIGSTOP; continuing it here also covers a test that failed
      // before its own SIGCONT.
      kill(pid, SIGCONT);
      kill(pid, SIGKILL);
      // Gone before its folder goes, or it may still write there.
      const auto until = Clock::now() + 3s;
      while (Running(pid) && Clock::now() < until) {
        std::this_thread::sleep_for(20ms);
      }
    }
    if (!folder_.empty()) {
      // The overload with an error code reports a failed removal instead of throwing, which in a
      // destructor would end the program.
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  // Trust rests on the CA file here. Tests that pin the certificate take these options, clear
  // caFile and set certFingerprint.
  PrlClientOptions options() const {
    PrlClientOptions o;
    o.serverHost = "127.0.0.1";
    o.serverPort = port;
    o.caFile = cert;
    return o;
  }

  std::string failure;
  uint16_t port = 0;
  int pid = 0;
  std::string cert;
  std::string fingerprint;

 private:
  std::string folder_;
};

// Records what the library tells the gateway.
class Recorder : public PrlSessionListener, public PrlListListener, public PrlProviderListener {
 public:
  void onSessionEnded(int reason, int detail) override {
    (void)detail;
    push([&] { endReasons.push_back(reason); });
  }
  // Entries are appended and never dropped, so the list holds everything announced since the test
  // began, not the current state.
  void onPresenceList(const PrlList& list) override {
    push([&] { presence.insert(presence.end(), list.begin(), list.end()); });
  }
  void onRequestList(const PrlList& list) override {
    // The handler is copied under the mutex but called after its release. It calls back into the
    // library, and a callback that reached push from there would deadlock on a mutex that is still
    // held.
    std::function<void(const PrlList&)> accept;
    push([&] {
      requests.insert(requests.end(), list.begin(), list.end());
      accept = acceptRequests;
    });
    if (accept) {
      accept(list);
    }
  }
  void onAddressRequest(const PrlAddressRequest& request) override {
    std::function<void(const PrlAddressRequest&)> answer;
    push([&] {
      addressRequests.push_back(request);
      answer = answerRequest;
    });
    if (answer) {
      answer(request);
    }
  }

  // The condition runs with the mutex held, so it may read the recorded lists directly but must
  // not lock the mutex itself. The result is the condition's last value, false once the limit has
  // passed.
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, condition);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> endReasons;
  PrlList presence;
  PrlList requests;
  std::vector<PrlAddressRequest> addressRequests;
  // Tests assign the two handlers without taking the mutex, so they must be set before any request
  // that could use them is sent. Left empty, requests are only recorded.
  std::function<void(const PrlAddressRequest&)> answerRequest;
  std::function<void(const PrlList&)> acceptRequests;

 private:
  void push(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change();
    }
    // Notifying after the lock is released lets the woken thread take the mutex at once.
    changed.notify_all();
  }
};

// A plain XMPP client on libstrophe, driven synchronously by the test thread.
class TestXmppClient {
 public:
  TestXmppClient() : ctx_(xmpp_ctx_new(nullptr, nullptr)), conn_(xmpp_conn_new(ctx_)) {}
  ~TestXmppClient() {
    // The disconnect is finished only by the event loop, which therefore runs until the event
    // clears connected_ or 3 seconds pass. The connection goes before the context it was made
    // from.
    if (connected_) {
      xmpp_disconnect(conn_);
      runUntil([&] { return !connected_; }, 3s);
    }
    xmpp_conn_release(conn_);
    xmpp_ctx_free(ctx_);
  }

  bool connect(const Prosody& server, const std::string& jid, const std::string& password) {
    xmpp_conn_set_jid(conn_, jid.c_str());
    xmpp_conn_set_pass(conn_, password.c_str());
    xmpp_conn_set_cafile(conn_, server.cert.c_str());
    // Without TLS the connection fails instead of sending the password in the clear. Stream
    // management is switched off for this client.
    xmpp_conn_set_flags(conn_, XMPP_CONN_FLAG_MANDATORY_TLS | XMPP_CONN_FLAG_DISABLE_SM);
    if (xmpp_connect_client(conn_, "127.0.0.1", server.port, &OnConnection, this) != XMPP_EOK) {
      return false;
    }
    // xmpp_connect_client only starts the attempt; the outcome arrives through OnConnection while
    // the loop runs. Either flag ends the wait, and the second test of connected_ tells success
    // from failure and from the time limit.
    return runUntil([&] { return connected_ || failed_; }, 10s) && connected_;
  }

  // Sends the stanza text and waits for the answer with its id; the answer
  // as text, or "" when none came.
  std::string ask(const std::string& stanzaText, const std::string& id) {
    xmpp_stanza_t* stanza = xmpp_stanza_new_from_string(ctx_, stanzaText.c_str());
    if (!stanza) {
      return "";
    }
    // Clearing the old answer first makes it possible to ask twice with the same id, as the
    // address test does with "a1"; otherwise the wait below would end at once with the earlier
    // text.
    answer_.clear();
    // The handler is added before the stanza is sent, so an answer cannot arrive unheard.
    xmpp_id_handler_add(conn_, &OnAnswer, id.c_str(), this);
    xmpp_send(conn_, stanza);
    xmpp_stanza_release(stanza);
    runUntil([&] { return !answer_.empty(); }, 10s);
    return answer_;
  }

  // For stanzas that get no answer to wait for. libstrophe writes its queue from the event loop,
  // so the loop runs for 200 ms to get the stanza out.
  void send(const std::string& stanzaText) {
    xmpp_stanza_t* stanza = xmpp_stanza_new_from_string(ctx_, stanzaText.c_str());
    xmpp_send(conn_, stanza);
    xmpp_stanza_release(stanza);
    runUntil([] { return false; }, 200ms);
  }

  std::string boundJid() const { return xmpp_conn_get_bound_jid(conn_); }

  // Drives libstrophe on the calling thread in slices of 20 ms; between calls this client neither
  // sends nor receives. The condition is tested first, so one that already holds returns without
  // waiting, and one that is constantly false makes a timed wait.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= until) {
        return false;
      }
      xmpp_run_once(ctx_, 20);
    }
    return true;
  }

 private:
  static void OnConnection(xmpp_conn_t*, xmpp_conn_event_t event, int, xmpp_stream_error_t*, void* userdata) {
    auto* self = static_cast<TestXmppClient*>(userdata);
    // Any event other than a connect clears this flag and sets failed_, an orderly disconnect
    // included, so failed_ alone does not mean that the login was refused.
    self->connected_ = event == XMPP_CONN_CONNECT;
    if (event != XMPP_CONN_CONNECT) {
      self->failed_ = true;
    }
  }
  static int OnAnswer(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
    char* text = nullptr;
    size_t length = 0;
    xmpp_stanza_to_text(stanza, &text, &length);
    auto* self = static_cast<TestXmppClient*>(userdata);
    self->answer_.assign(text, length);
    xmpp_free(self->ctx_, text);
    // Returning 0 removes the handler, so it serves one answer and the next ask adds its own.
    return 0;
  }

  // Has to be declared before conn_: members are initialised in this order, and the connection is
  // created from the context.
  xmpp_ctx_t* ctx_;
  xmpp_conn_t* conn_;
  bool connected_ = false;
  bool failed_ = false;
  std::string answer_;
};

// The context is needed only as the allocator: the decoded bytes belong to it and must be freed
// through it before it goes. The explicit length keeps zero bytes in the result.
std::string Base64Decode(const std::string& text) {
  xmpp_ctx_t* ctx = xmpp_ctx_new(nullptr, nullptr);
  unsigned char* data = nullptr;
  size_t length = 0;
  xmpp_base64_decode_bin(ctx, text.c_str(), text.size(), &data, &length);
  std::string result(reinterpret_cast<char*>(data), length);
  xmpp_free(ctx, data);
  xmpp_ctx_free(ctx);
  return result;
}

// The opening tag is passed without its ">", so attributes may follow it. With "<address" and
// "</address>", the text "<address xmlns='x'>0A</address>" gives "0A". A missing tag gives "", and
// entities are left as they are.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t start = text.find(open);
  if (start == std::string::npos) {
    return "";
  }
  const size_t from = text.find('>', start) + 1;
  const size_t end = text.find(close, from);
  return end == std::string::npos ? "" : text.substr(from, end - from);
}

// Each test has a server and a recorder of its own. The client lives in the test body and so is
// destroyed before both, which matters because it calls recorder_ and talks to server_. session_
// is a plain pointer, to be used only while that client lives.
class XmppPresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in obgw-client: nobody ignores SIGPIPE for the library.
    signal(SIGPIPE, SIG_DFL);
    xmpp_initialize();
    // A returned text means this machine cannot run the server, and the test is skipped. A fixture
    // that ran but failed returns "" too, which is why failure is asserted separately below.
    const std::string why = server_.start();
    if (!why.empty()) {
      GTEST_SKIP() << (ServerName() == "prosody" ? "Prosody" : ServerName()) << " cannot run here: " << why;
    }
    ASSERT_EQ(server_.failure, "");
  }

  // A client signed in as the gateway, its session opened for recorder_.
  std::unique_ptr<PrlClient> signIn(const PrlClientOptions& options) {
    // The checks here are EXPECTs because an ASSERT cannot be used in a function that returns a
    // value. Callers therefore assert session_ themselves before they use it.
    int error = -1;
    auto client = PrlClient::createPrlClient(kAppGuid, options, error);
    EXPECT_EQ(error, 0);
    if (!client) {
      return nullptr;
    }
    EXPECT_EQ(client->setTimeout(5000), kPrlOk);
    EXPECT_EQ(client->signIn(gatewayId(), kPassword, PrlClient::DEFAULT_PRESENCE_PRIORITY), kPrlOk);
    session_ = client->openSession(gatewayId(), &recorder_);
    EXPECT_NE(session_, nullptr);
    return client;
  }

  static std::string gatewayId() { return "gw@obgw.test"; }

  Prosody server_;
  Recorder recorder_;
  PrlSession* session_ = nullptr;
};

TEST_F(XmppPresenceTest, SignsInWithTheAppResourceAndLearnsTheExternalAddress) {
  auto client = signIn(server_.options());
  ASSERT_NE(session_, nullptr);

  PrlString own;
  ASSERT_EQ(client->getOwnId(own), kPrlOk);
  // The full ID is the account, a slash and the application's GUID as resource; parseParleyId
  // takes the resource off again.
  EXPECT_EQ(own, gatewayId() + "/" + kAppGuid);
  EXPECT_EQ(PrlUtil::parseParleyId(own), gatewayId());
  // Only the signed-in account can have a session; another account on the same server gives null.
  EXPECT_EQ(client->openSession("client@obgw.test", &recorder_), nullptr);
  // A second sign-in of the same account is the session already there.
  EXPECT_EQ(client->signIn(gatewayId(), kPassword, 0), kPrlOk);

  // The start value of -1 shows that the call itself wrote the 0 expected below.
  int error = -1;
  EXPECT_TRUE(session_->authenticate(kPassword, error));
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(session_->authenticate("other", error));

  PrlService* service = session_->getService();
  ASSERT_NE(service, nullptr);
  PrlString address;
  int detail = -1;
  ASSERT_EQ(service->getExternalAddress(address, detail), kPrlOk);
  // The client reaches the server over loopback, so that is also the address it is seen to come
  // from.
  EXPECT_EQ(address, "127.0.0.1");
}

TEST_F(XmppPresenceTest, SignInFailuresHaveTheirOwnCodes) {
  // With the CA file cleared, the fingerprint alone has to carry the trust. The options named
  // untrusted have neither of the two, so nothing vouches for the certificate.
  PrlClientOptions pinned = server_.options();
  pinned.caFile.clear();
  pinned.certFingerprint = server_.fingerprint;
  PrlClientOptions untrusted = server_.options();
  untrusted.caFile.clear();
  PrlClientOptions wrongPin = pinned;
  wrongPin.certFingerprint = std::string(64, '0');
  PrlClientOptions nobody = server_.options();
  {
    // A port that was free a moment ago: nothing listens there.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes bind choose a free one; getsockname
    // then tells which. The socket never listens and is closed before the sign-in, so a connection
    // there is refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t size = sizeof addr;
    getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &size);
    nobody.serverPort = ntohs(addr.sin_port);
    close(probe);
  }
  struct Case {
    const char* what;
    PrlClientOptions options;
    std::string id;
    std::string password;
    int expected;
  } cases[] = {
      {"wrong password", server_.options(), gatewayId(), "wrong", kPrlNotAuthorized},
      {"unknown account", server_.options(), "nobody@obgw.test", kPassword, kPrlNotAuthorized},
      {"not an account ID", server_.options(), "obgw.test", kPassword, kPrlInvalidArgument},
      {"certificate no CA vouches for", untrusted, gatewayId(), kPassword, kPrlCertificateRejected},
      {"certificate not the pinned one", wrongPin, gatewayId(), kPassword, kPrlCertificateRejected},
      {"no server on the port", nobody, gatewayId(), kPassword, kPrlConnectFailed},
      {"pinned certificate", pinned, gatewayId(), kPassword, kPrlOk},
  };
  // Every row gets a new client, so no row can profit from an earlier sign-in. Creation has to
  // succeed even for rows whose sign-in fails; the faults show up only in signIn.
  for (const Case& c : cases) {
    int error = -1;
    auto client = PrlClient::createPrlClient(kAppGuid, c.options, error);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->signIn(c.id, c.password, 0), c.expected) << c.what;
    // A session can be opened exactly when the sign-in succeeded, whatever the reason for a
    // failure was.
    EXPECT_EQ(client->openSession(c.id, &recorder_) != nullptr, c.expected == kPrlOk) << c.what;
  }
}

TEST_F(XmppPresenceTest, CertificateForAnotherNameIsRejected) {
  Prosody impostor;
  // Asserted, not skipped: SetUp has already shown that a server can run on this machine.
  ASSERT_EQ(impostor.start(" --cert-name other.test"), "");
  ASSERT_EQ(impostor.failure, "");
  int error = -1;
  // The CA file vouches for the certificate, but it names another host.
  auto client = PrlClient::createPrlClient(kAppGuid, impostor.options(), error);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->signIn(gatewayId(), kPassword, 0), kPrlCertificateRejected);
  // Pinned, the same certificate is accepted.
  PrlClientOptions pinned = impostor.options();
  // Without the CA file only the pin counts. It identifies the certificate itself, so the other
  // host name in it no longer matters.
  pinned.caFile.clear();
  pinned.certFingerprint = impostor.fingerprint;
  client = PrlClient::createPrlClient(kAppGuid, pinned, error);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->signIn(gatewayId(), kPassword, 0), kPrlOk);
}

TEST_F(XmppPresenceTest, SignInWatchdogEndsAStalledNegotiation) {
  // A server that accepts the connection and then says nothing.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough. The kernel completes incoming connections up to the backlog without an
  // accept, so the client connects and then waits for bytes that never come.
  ASSERT_EQ(listen(silent, 4), 0);
  socklen_t size = sizeof addr;
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &size);
  PrlClientOptions options = server_.options();
  options.serverPort = ntohs(addr.sin_port);

  int error = -1;
  auto client = PrlClient::createPrlClient(kAppGuid, options, error);
  ASSERT_NE(client, nullptr);
  // Kept short because this test has to wait the limit out in full.
  ASSERT_EQ(client->setTimeout(300), kPrlOk);
  EXPECT_EQ(client->signIn(gatewayId(), kPassword, 0), kPrlTimeout);
  EXPECT_EQ(client->openSession(gatewayId(), &recorder_), nullptr);
  // The same client signs in to the real server afterwards.
  ASSERT_EQ(client->setTimeout(5000), kPrlOk);
  client.reset();
  close(silent);
  // signIn creates a client of its own for the real server, and that client is destroyed again at
  // the end of this statement.
  EXPECT_NE(signIn(server_.options()), nullptr);
}

TEST_F(XmppPresenceTest, AnswersAddressRequestsWithDataOrStatus) {
  auto client = signIn(server_.options());
  ASSERT_NE(session_, nullptr);
  PrlService* service = session_->getService();
  ASSERT_NE(service, nullptr);
  PrlString own;
  ASSERT_EQ(client->getOwnId(own), kPrlOk);

  TestXmppClient remote;
  ASSERT_TRUE(remote.connect(server_, "client@obgw.test/phone", kClientPassword));
  // Addressed to the full ID with its resource, because a server answers a query to the bare
  // account itself and the gateway would not see it.
  const std::string askAddress =
      "<iq type='get' id='a1' to='" + own + "'><address xmlns='" + kXmppGatewayNamespace + "'/></iq>";

  // No provider yet: the gateway answers nothing but "unavailable".
  EXPECT_NE(remote.ask(askAddress, "a1").find("service-unavailable"), std::string::npos);

  PrlProvider* provider = service->registerProvider(kPrlGatewayProvider, &recorder_);
  ASSERT_NE(provider, nullptr);
  // The first call for a provider gives 0, the same call again gives 1.
  EXPECT_EQ(service->setupProvider(kPrlGatewayProvider, {"1"}), 0);
  EXPECT_EQ(service->setupProvider(kPrlGatewayProvider, {"1"}), 1);
  // Runs inside the library's callback and picks the answer by request id: "a1" gets data, any
  // other id a status. It captures provider by reference, so provider must stay in scope as long
  // as requests can arrive.
  recorder_.answerRequest = [&](const PrlAddressRequest& request) {
    if (request.requestId == "a1") {
      provider->replyWithData(request.requester, request.requestId, "0A1B2C", request.context);
    } else {
      provider->replyWithStatus(request.requester, request.requestId, "Status_DisallowedByConsole");
    }
  };

  const std::string data = remote.ask(askAddress, "a1");
  // Double quotes are expected although the request used single ones, because libstrophe writes
  // the answer out again in its own form.
  EXPECT_NE(data.find("type=\"result\""), std::string::npos) << data;
  EXPECT_EQ(Between(data, "<address", "</address>"), "0A1B2C") << data;

  std::string refusal = askAddress;
  // The first "a1" in the text is the id attribute. The new id sends the request into the other
  // branch of the handler and lets ask match the reply.
  refusal.replace(refusal.find("a1"), 2, "a2");
  const std::string status = remote.ask(refusal, "a2");
  EXPECT_NE(status.find("type=\"error\""), std::string::npos) << status;
  EXPECT_EQ(Between(status, "<status", "</status>"), "Status_DisallowedByConsole") << status;

  {
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    // Two, not three: the question asked before the provider was registered never reached the
    // recorder.
    ASSERT_EQ(recorder_.addressRequests.size(), 2u);
    // The requester is the asking client as the server stamped it.
    EXPECT_EQ(recorder_.addressRequests[0].requester, remote.boundJid());
    EXPECT_EQ(recorder_.addressRequests[0].serviceKey, provider->serviceKey());
  }

  // The announced capabilities name our feature.
  const std::string disco = remote.ask(
      "<iq type='get' id='d1' to='" + own + "'><query xmlns='http://jabber.org/protocol/disco#info'/></iq>",
      "d1");
  EXPECT_NE(disco.find(std::string("var=\"") + kXmppGatewayNamespace + "\""), std::string::npos) << disco;

  // Withdrawn, the provider hears no more requests.
  service->removeProvider(kPrlGatewayProvider);
  // The count checked below is still 2, so this refusal was given without calling the provider's
  // listener.
  EXPECT_NE(remote.ask(askAddress, "a1").find("service-unavailable"), std::string::npos);
  std::lock_guard<std::mutex> lock(recorder_.mutex);
  EXPECT_EQ(recorder_.addressRequests.size(), 2u);
}

TEST_F(XmppPresenceTest, OwnPresenceLeadsToARecordPublishedByteForByte) {
  auto client = signIn(server_.options());
  ASSERT_NE(session_, nullptr);
  PrlService* service = session_->getService();
  ASSERT_NE(service, nullptr);
  PrlProvider* provider = service->registerProvider(kPrlGatewayProvider, &recorder_);
  ASSERT_NE(provider, nullptr);
  // Registered before setupProvider announces anything, so the echo awaited below cannot be
  // missed.
  ASSERT_NE(session_->registerListListener(&recorder_, 0), nullptr);
  ASSERT_EQ(service->setupProvider(kPrlGatewayProvider, {"1"}), 0);

  // The server echoes the announcement: our own entry, with our service key.
  PrlListEntry own;
  ASSERT_TRUE(recorder_.waitFor(
      [&] {
        for (const PrlListEntry& e : recorder_.presence) {
          // The service key picks our own entry out from whatever else the server sends. The copy
          // is made inside the condition, while waitFor holds the mutex.
          if (e.kind == 0 && e.serviceKey == provider->serviceKey()) {
            own = e;
            return true;
          }
        }
        return false;
      },
      5s));
  EXPECT_EQ(PrlUtil::parseParleyId(own.ownerId), gatewayId());

  PrlString where;
  ASSERT_EQ(provider->checkPublishing(own, 0, where), kPrlOk);
  EXPECT_EQ(where, kXmppRecordNode);
  // Has the gateway's service key but another account as owner, so it is the owner that makes the
  // check refuse it.
  PrlListEntry stranger{0, provider->serviceKey(), "client@obgw.test/phone"};
  EXPECT_EQ(provider->checkPublishing(stranger, 0, where), kPrlNotOwnEntry);

  PrlString ownId;
  ASSERT_EQ(client->getOwnId(ownId), kPrlOk);
  // Chosen to break if it were sent as plain XML text: a parser turns CR LF into LF and "&amp;"
  // into "&". It is read back below as Base64, which keeps both.
  const std::string record = "version=1.0\r\nhostname=A&amp;B\r\n";
  ASSERT_EQ(provider->publish(ownId, own, record), kPrlOk);

  // Read back by another resource of the same account.
  TestXmppClient reader;
  // A resource of its own keeps this login from colliding with the gateway's session on the same
  // account.
  ASSERT_TRUE(reader.connect(server_, gatewayId() + "/reader", kPassword));
  // The query goes to the bare account, because the published node belongs to the account and not
  // to one of its resources.
  const std::string items =
      reader.ask(std::string("<iq type='get' id='p1' to='") + gatewayId() +
                     "'><pubsub xmlns='http://jabber.org/protocol/pubsub'><items node='" + kXmppRecordNode +
                     "'/></pubsub></iq>",
                 "p1");
  EXPECT_EQ(Base64Decode(Between(items, "<record", "</record>")), record) << items;
}

TEST_F(XmppPresenceTest, SubscriptionRequestsAreListedAndAccepted) {
  auto client = signIn(server_.options());
  ASSERT_NE(session_, nullptr);
  ASSERT_NE(session_->registerListListener(&recorder_, 0), nullptr);
  TestXmppClient remote;
  ASSERT_TRUE(remote.connect(server_, "client@obgw.test/phone", kClientPassword));
  remote.send(std::string("<presence type='subscribe' to='") + gatewayId() + "'/>");
  ASSERT_TRUE(recorder_.waitFor([&] { return !recorder_.requests.empty(); }, 5s));
  PrlListEntry request;
  {
    // The library may still add entries from its callback, so the entry is copied under the mutex
    // and used after the release.
    std::lock_guard<std::mutex> lock(recorder_.mutex);
    request = recorder_.requests.front();
  }
  EXPECT_EQ(PrlUtil::parseParleyId(request.ownerId), "client@obgw.test");
  client->acceptRequest(request);
  // Subscribed now, the client is told the gateway's presence.
  const std::string roster =
      remote.ask("<iq type='get' id='r1'><query xmlns='jabber:iq:roster'/></iq>", "r1");
  // The acceptance travels over the gateway's connection, so this pause gives the server time to
  // update the roster before it is asked again.
  remote.runUntil([] { return false; }, 300ms);
  const std::string again = remote.ask("<iq type='get' id='r2'><query xmlns='jabber:iq:roster'/></iq>", "r2");
  // "to" means that the client receives the gateway's presence but not the reverse. The first
  // roster is printed only to help explain a failure.
  EXPECT_NE(again.find("subscription=\"to\""), std::string::npos) << roster << again;
}

TEST_F(XmppPresenceTest, SessionEndReasons) {
  // Standby: our own sign-out.
  {
    // The inner block destroys this client before the next one signs in with the same resource,
    // which would otherwise be a conflict already.
    auto client = signIn(server_.options());
    ASSERT_NE(session_, nullptr);
    EXPECT_EQ(client->signOutForStandby(), kPrlOk);
    ASSERT_TRUE(recorder_.waitFor([&] { return !recorder_.endReasons.empty(); }, 5s));
    // Compared as a whole list, so a second report of the same end would fail too.
    EXPECT_EQ(recorder_.endReasons, std::vector<int>{kPrlSessionEndStandby});
    // The session pointer can still be used after the sign-out, but it no longer leads to a
    // service.
    EXPECT_EQ(session_->getService(), nullptr);
    // Signing in again works with the same client.
    EXPECT_EQ(client->signIn(gatewayId(), kPassword, 0), kPrlOk);
    // Opened for recorder_ again and then cleared, so the check after the block would see any
    // reason reported by destroying a client that is signed in.
    EXPECT_NE(client->openSession(gatewayId(), &recorder_), nullptr);
    recorder_.endReasons.clear();
  }
  // Destruction is silent.
  EXPECT_TRUE(recorder_.endReasons.empty());

  // Conflict: the same account and resource signs in elsewhere.
  auto client = signIn(server_.options());
  ASSERT_NE(session_, nullptr);
  {
    TestXmppClient twin;
    // Binding the same full ID makes the server end the older session, which is the gateway's.
    ASSERT_TRUE(twin.connect(server_, gatewayId() + "/" + kAppGuid, kPassword));
    ASSERT_TRUE(recorder_.waitFor([&] { return !recorder_.endReasons.empty(); }, 5s));
    EXPECT_EQ(recorder_.endReasons, std::vector<int>{kPrlSessionEndConflict});
  }
}

TEST_F(XmppPresenceTest, ServerKilledEndsTheSessionWithANetworkError) {
  auto client = signIn(server_.options());
  ASSERT_NE(session_, nullptr);
  const auto killed = Clock::now();
  // The kernel closes the dead server's connections, so the client sees the connection end without
  // a closing stream tag.
  kill(server_.pid, SIGKILL);
  ASSERT_TRUE(recorder_.waitFor([&] { return !recorder_.endReasons.empty(); }, 5s));
  EXPECT_EQ(recorder_.endReasons, std::vector<int>{kPrlSessionEndNetworkError});
  EXPECT_LT(Clock::now() - killed, 5s);
  PrlString address;
  // The client itself has gone back to signed out by the time the reason is recorded, not just the
  // session.
  EXPECT_EQ(client->getOwnId(address), kPrlNotSignedIn);
}

TEST_F(XmppPresenceTest, SilentServerIsNoticedByPings) {
  PrlClientOptions options = server_.options();
  // The silence should be noticed after about 500 ms until a ping plus 1000 ms without an answer,
  // far inside the 10 seconds allowed below. While the server is stopped, its kernel still
  // acknowledges data, so TCP alone reports no error.
  options.pingIntervalMs = 500;
  options.pingTimeoutMs = 1000;
  auto client = signIn(options);
  ASSERT_NE(session_, nullptr);
  // Stopped, the server keeps the connection open and answers nothing.
  kill(server_.pid, SIGSTOP);
  ASSERT_TRUE(recorder_.waitFor([&] { return !recorder_.endReasons.empty(); }, 10s));
  EXPECT_EQ(recorder_.endReasons, std::vector<int>{kPrlSessionEndNetworkError});
  // Continued before the client is destroyed at the end of the test, so that its server can
  // respond again.
  kill(server_.pid, SIGCONT);
}

// What the gateway does after a network error: sign in again from inside
// onSessionEnded, until the server is back.
TEST_F(XmppPresenceTest, SignsInAgainFromInsideTheSessionEndCallback) {
  // Declared ahead of the client in this test and so destroyed after it, since the client may call
  // it until its own end.
  struct Relogin : PrlSessionListener {
    PrlClient* client = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> reasons;
    int attempts = 0;
    bool back = false;
    void onSessionEnded(int reason, int /*detail*/) override {
      {
        // Held only for the new entry. The test thread waits on the same mutex for the reason and
        // could not go on if the lock lasted through the retries.
        std::lock_guard<std::mutex> lock(mutex);
        reasons.push_back(reason);
      }
      changed.notify_all();
      // Stays inside the callback for up to 120 tries, which is 30 seconds of pauses plus the time
      // of the sign-ins, so the library must be able to sign in while this callback has not
      // returned.
      for (int i = 0; i < 120; ++i) {
        std::this_thread::sleep_for(250ms);
        const int result = client->signIn(gatewayId(), kPassword, 0);
        // Taken after signIn returns, so a slow attempt does not block the test thread.
        std::lock_guard<std::mutex> lock(mutex);
        ++attempts;
        if (result == kPrlOk && client->openSession(gatewayId(), this)) {
          back = true;
          break;
        }
      }
      changed.notify_all();
    }
  } relogin;
  int error = -1;
  auto client = PrlClient::createPrlClient(kAppGuid, server_.options(), error);
  ASSERT_NE(client, nullptr);
  relogin.client = client.get();
  ASSERT_EQ(client->setTimeout(2000), kPrlOk);
  ASSERT_EQ(client->signIn(gatewayId(), kPassword, 0), kPrlOk);
  ASSERT_NE(client->openSession(gatewayId(), &relogin), nullptr);

  kill(server_.pid, SIGKILL);
  std::unique_lock<std::mutex> lock(relogin.mutex);
  ASSERT_TRUE(relogin.changed.wait_for(lock, 5s, [&] { return !relogin.reasons.empty(); }));
  // Released for the restart; the callback needs this mutex to count each attempt and would
  // otherwise stand still.
  lock.unlock();
  // With a try every 250 ms, one second without a server leaves room for several failed attempts,
  // which the check for more than one relies on.
  std::this_thread::sleep_for(1s);
  // Uses the same port and folder, so the client's unchanged options and the account still fit.
  ASSERT_EQ(server_.restart(), "");
  ASSERT_EQ(server_.failure, "");
  lock.lock();
  ASSERT_TRUE(relogin.changed.wait_for(lock, 20s, [&] { return relogin.back; }));
  EXPECT_GT(relogin.attempts, 1);  // the first tries found no server
  // One entry only: the failed attempts return their error from signIn and are not reported as
  // further session ends.
  EXPECT_EQ(relogin.reasons, std::vector<int>{kPrlSessionEndNetworkError});
  lock.unlock();

  // Asked for again from the test thread, to show that the session made inside the callback is
  // fully usable, service included.
  PrlSession* session = client->openSession(gatewayId(), &relogin);
  ASSERT_NE(session, nullptr);
  ASSERT_NE(session->getService(), nullptr);
  PrlString address;
  int detail = 0;
  EXPECT_EQ(session->getService()->getExternalAddress(address, detail), kPrlOk);
  EXPECT_EQ(address, "127.0.0.1");
}

// The remote client's side: found by its bare ID, the gateway is asked at
// the resource that announces our namespace.
TEST_F(XmppPresenceTest, RemoteClientFindsTheGatewayAndAsksForItsAddress) {
  auto client = signIn(server_.options());
  ASSERT_NE(session_, nullptr);
  PrlService* service = session_->getService();
  ASSERT_NE(service, nullptr);
  PrlProvider* provider = service->registerProvider(kPrlGatewayProvider, &recorder_);
  ASSERT_NE(provider, nullptr);
  ASSERT_NE(session_->registerListListener(&recorder_, 0), nullptr);
  // Accepts each subscription request as it arrives. A remote client that knows only the bare ID
  // needs the gateway's presence to learn the resource it has to ask.
  recorder_.acceptRequests = [&](const PrlList& list) {
    for (const PrlListEntry& entry : list) {
      client->acceptRequest(entry);
    }
  };
  // The handler below reads this by reference. The test changes it only between two calls, when no
  // request is under way.
  std::string status;
  recorder_.answerRequest = [&](const PrlAddressRequest& request) {
    if (status.empty()) {
      provider->replyWithData(request.requester, request.requestId, "5A3F00", request.context);
    } else {
      provider->replyWithStatus(request.requester, request.requestId, status);
    }
  };
  ASSERT_EQ(service->setupProvider(kPrlGatewayProvider, {"1"}), 0);
  PrlString own;
  ASSERT_EQ(client->getOwnId(own), kPrlOk);

  XmppAddressAnswer answer;
  ASSERT_EQ(
      AskGatewayAddress(server_.options(), "client@obgw.test", kClientPassword, gatewayId(), 10000, answer),
      kPrlOk);
  EXPECT_EQ(answer.data, "5A3F00");
  EXPECT_EQ(answer.status, "");
  // The call was given the bare account, so a full ID here shows that the resource was found
  // through presence.
  EXPECT_EQ(answer.gateway, own);

  // The same answer object is used again, so the empty data checked below also shows that the
  // earlier result was cleared. This time the full ID is given and nothing has to be looked up.
  status = "Status_DisallowedByConsole";
  ASSERT_EQ(AskGatewayAddress(server_.options(), "client@obgw.test", kClientPassword, own, 10000, answer),
            kPrlOk);
  EXPECT_EQ(answer.data, "");
  EXPECT_EQ(answer.status, "Status_DisallowedByConsole");

  // A failed sign-in of the asking side comes back as the call's own result, with the same code
  // that signIn gives.
  EXPECT_EQ(AskGatewayAddress(server_.options(), "client@obgw.test", "wrong", gatewayId(), 10000, answer),
            kPrlNotAuthorized);
  // An account that announces no gateway: nobody to ask.
  EXPECT_EQ(
      AskGatewayAddress(server_.options(), "gw@obgw.test/other", kPassword, "client@obgw.test", 1500, answer),
      kPrlTimeout);
  // A resource that is no gateway: the server says so.
  EXPECT_EQ(AskGatewayAddress(server_.options(), "client@obgw.test", kClientPassword,
                              gatewayId() + "/nothing", 10000, answer),
            kPrlServerRefused);
}

}  // namespace
}  // namespace obgw
