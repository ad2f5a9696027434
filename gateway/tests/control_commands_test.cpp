/*
 * Drives handleControlRequest() with whole POST bodies over a fake connection and checks the
 * answers, the connection state, the warnings, the audit lines and the session table. Each
 * Connection has its own GatewayState, while sessions, login throttle and registered clients are
 * shared through one GatewayContext, so several Connections act as several clients of one gateway.
 * A login takes two posts on the same Connection: Login1 identifies the client and returns a
 * nonce, and Login2 proves the secrets over that nonce. Time and random bytes come from fakes, so
 * a session lapses only when a test moves the clock.
 */
#include "gateway/control_commands.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/status_board.h"
#include "gateway/control_hex.h"
#include "gateway/control_message.h"
#include "gateway/gateway_context.h"
#include "gateway/login_throttle.h"
#include "gateway/session_table.h"
#include "gateway/tests/fake_control_connection.h"
#include "platform/devices/device_list.h"
#include "registration/obpsdb.h"
#include "testsupport/map_config.h"
#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

namespace fs = std::filesystem;
using testing::FakeControlConnection;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Above 2'147'483'647, so times handled as signed 32-bit numbers would turn negative and show up
// here. It leaves 294'967'295 seconds before the unsigned value wraps, far more than the tests
// add.
constexpr std::uint32_t Start = 4'000'000'000;

class FakeClock : public SessionTable::Clock {
 public:
  std::uint32_t now() override { return time; }
  std::uint32_t time = Start;
};

// Counts upwards and wraps from 255 to 0, so a run can be repeated exactly while short draws in a
// row still differ: a first draw of 16 bytes gives 0 to 15, the next 16 to 31.
class CountingRandom : public SessionTable::RandomSource {
 public:
  bool fill(std::uint8_t* bytes, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) {
      bytes[i] = static_cast<std::uint8_t>(next++);
    }
    return true;
  }
  int next = 0;
};

// A device library in two calls: one with a null buffer to learn the size, one to fill a buffer of
// that size. The settings are static because the factory makes a new object each time and a test
// never holds it.
class FakeDeviceList : public DeviceListMaker {
 public:
  int GetLocalDeviceList(char* buffer, int* length) override {
    if (fail) {
      return 0;
    }
    // The size includes the terminating zero, so a text of 5 characters reports 6. A reportedSize
    // of 0 or more is given in its place.
    if (buffer == nullptr) {
      *length = reportedSize >= 0 ? reportedSize : static_cast<int>(text.size() + 1);
      return 1;
    }
    // A buffer without room for the text and its zero is refused, not filled in part.
    if (failFill || static_cast<std::size_t>(*length) < text.size() + 1) {
      return 0;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 1;
  }
  static inline std::string text;
  static inline bool fail = false;
  static inline bool failFill = false;
  // Negative means the true size of the text.
  static inline int reportedSize = -1;
};

// The buffer has room for the largest digest of the library; size says how much was used, which
// for MD5 is 16 bytes and so 32 hex digits.
std::string Md5Hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr), 1);
  return controlHexEncode(digest, size);
}

// Joins the parts in the order given, with the tail last. The order counts, because the results
// are hashed: client secret, server secret, then the nonce if there is one.
std::vector<std::uint8_t> Join(std::initializer_list<const SessionSecret*> parts,
                               const std::vector<std::uint8_t>& tail = {}) {
  std::vector<std::uint8_t> out;
  for (const SessionSecret* part : parts) {
    out.insert(out.end(), part->begin(), part->end());
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// A registered client as the remote side knows it: both secrets in network
// byte order (as obgwctl hands them out).
struct Client {
  SessionSecret server{};
  SessionSecret client{};
  // What Login1 identifies the client by: the hash of 32 bytes, client secret first. It equals a
  // proof over an empty nonce.
  std::string digest() const { return Md5Hex(Join({&client, &server})); }
};

// One client connection with its gateway state.
struct Connection {
  // The state refers to the context, so a Connection must be made after the MakeContext() call
  // whose context it is to use.
  explicit Connection(GatewayContext& context) : state(context) {}
  FakeControlConnection net;
  GatewayState state;
};

// One response taken apart by PostBody(). The field values are already unescaped.
struct Answer {
  std::string statusLine;
  std::string startLine;
  std::string result;
  std::string method;  // "(none)" without a Method line
  std::map<std::string, std::string> fields;
  bool closed = false;
  std::vector<std::string> warnings;
  // Tells a missing field from an empty one: "(absent)" for the first, "" for the second.
  std::string field(const std::string& name) const {
    const auto found = fields.find(name);
    return found == fields.end() ? "(absent)" : found->second;
  }
};

class ControlCommandsTest : public ::testing::Test {
 protected:
  // First: the root outlives every member that writes under it.
  testsupport::TempSystemRoot root_{"control", "sysroot"};

  // The machine identity is written before any client is registered, because the entries of the
  // database can be read only with it.
  void SetUp() override {
    fs::create_directories(root_.folder() + "/identity/etc");
    std::ofstream(root_.folder() + "/identity/etc/machine-id") << "0123456789abcdef0123456789abcdef\n";
    ObpsdbOptions options;
    options.identityRoot = root_.folder() + "/identity";
    options.lockWaitMs = 50;
    options.readDataPath = [](std::string*) { return false; };
    database_ = std::make_unique<Obpsdb>(options);
    // The seeds lie far enough apart that no secrets overlap: alice has 0x10 to 0x1f and 0x30 to
    // 0x3f, bob 0x40 to 0x4f and 0x60 to 0x6f.
    alice = Register("alice", 0x10);
    bob = Register("bob", 0x40);
    MakeContext();
    FakeDeviceList::text = "http://127.0.0.1:8200/rootDesc.xml\tMusic\n";
    // These are static and would otherwise carry over from the test that ran before.
    FakeDeviceList::fail = FakeDeviceList::failFill = false;
    FakeDeviceList::reportedSize = -1;
    DeviceListMaker::SetFactory([] { return std::make_unique<FakeDeviceList>(); });
  }
  // The factory outlives the fixture too, so the fake is taken out again.
  void TearDown() override { DeviceListMaker::SetFactory({}); }

  // The context of the test's connections; made again when a test changes
  // the database.
  void MakeContext() {
    // A new context starts with an empty session table and its own throttle, so sessions made
    // earlier are gone and the throttle has to be set again below.
    context_ = std::make_unique<GatewayContext>(config_, *database_, board_, nullptr,
                                                GatewayContextSources{&clock, &random, {}});
    // Off unless a test is about it: the other tests fail logins at will.
    context_->throttle().configure({0, 60, 300});
  }
  SessionTable& table() { return context_->sessions(); }

  // Adds a client with secrets made from the seed: the server's 16 bytes count up from seed, the
  // client's from seed + 0x20. The same name and seed therefore give the same secrets again, which
  // a test can use to bring a removed client back.
  Client Register(const std::string& name, std::uint8_t seed) {
    SessionSecret serverGuid{};
    SessionSecret clientGuid{};
    for (std::size_t i = 0; i < serverGuid.size(); ++i) {
      serverGuid[i] = static_cast<std::uint8_t>(seed + i);
      clientGuid[i] = static_cast<std::uint8_t>(seed + 0x20 + i);
    }
    EXPECT_EQ(database_->AddClient(name, serverGuid.data(), clientGuid.data()), 0u);
    Client client;
    // The database takes the GUIDs in their stored layout, while digests are computed over network
    // byte order. Hashing the stored bytes instead would identify nobody.
    GuidToNetworkOrder(serverGuid.data(), client.server.data());
    GuidToNetworkOrder(clientGuid.data(), client.client.data());
    return client;
  }

  // Values go into the body as they are, without escaping, so a value with a line break would
  // become further lines.
  Answer Post(Connection& connection, const std::string& method, const Fields& fields = {},
              const std::string& startLine = "Request RMAP/1.0") {
    std::string body = startLine + "\r\nMethod:" + method + "\r\n";
    for (const auto& [name, value] : fields) {
      body.append(name).append(":").append(value).append("\r\n");
    }
    return PostBody(connection, body);
  }

  // Empty headers stand for the usual two. A request that is to have none at all has to be given
  // to the fake connection directly.
  Answer PostBody(Connection& connection, const std::string& body,
                  std::map<std::string, std::string> headers = {}) {
    if (headers.empty()) {
      headers = {{"Content-Length", std::to_string(body.size())}, {"Content-Type", "application/x-cmtp"}};
    }
    connection.net.request(headers, body);
    // Cleared so that the answer has the warnings of this request alone. The audit lines are left
    // to add up over the connection's requests.
    connection.net.warnings.clear();
    handleControlRequest(connection.net, connection.state);
    Answer answer;
    answer.closed = !connection.net.keepAlive;
    answer.warnings = connection.net.warnings;
    const std::string& sent = connection.net.sent;
    const std::size_t headEnd = sent.find("\r\n\r\n");
    EXPECT_NE(headEnd, std::string::npos);
    answer.statusLine = sent.substr(0, sent.find("\r\n"));
    std::size_t pos = headEnd + 4;
    answer.method = "(none)";
    // The position of a line counts as well as its name: Result is taken only from the second line
    // and Method only from the third. Elsewhere they end up among the fields and the expected
    // value is missing, so a changed order fails the tests.
    for (int line = 0; pos < sent.size(); ++line) {
      const std::size_t end = sent.find("\r\n", pos);
      const std::string text = sent.substr(pos, end - pos);
      pos = end + 2;
      if (line == 0) {
        answer.startLine = text;
      } else if (text.rfind("Result:", 0) == 0 && line == 1) {
        answer.result = text.substr(7);
      } else if (text.rfind("Method:", 0) == 0 && line == 2) {
        answer.method = text.substr(7);
      } else if (!text.empty()) {
        const std::size_t colon = text.find(':');
        const std::string value = text.substr(colon + 1);
        answer.fields[text.substr(0, colon)] = unescapeControlValue(value.data(), value.size());
      }
    }
    return answer;
  }

  // Login1 as a client does it; checks ServerAuth against the client's
  // own computation when the answer is 200.
  Answer Login1(Connection& connection, const Client& client, const std::string& sessionId = "",
                const std::string& nonce = "00112233445566778899aabbccddeeff") {
    Answer answer =
        Post(connection, "Login1", {{"Digest", client.digest()}, {"SessionID", sessionId}, {"Nonce", nonce}});
    if (answer.result == "200") {
      std::vector<std::uint8_t> nonceBytes;
      EXPECT_TRUE(controlHexDecode(nonce.c_str(), nonceBytes));
      // The server proves that it knows both secrets by hashing them with the nonce the client
      // chose, so an answer recorded for another nonce would not match.
      EXPECT_EQ(answer.field("ServerAuth"), Md5Hex(Join({&client.client, &client.server}, nonceBytes)));
    }
    return answer;
  }
  // The counterpart of ServerAuth: the same two secrets, followed by the server's 16-byte nonce,
  // 48 bytes in all. It holds for that one challenge.
  std::string ClientProof(const Client& client, const std::string& serverNonce) {
    std::vector<std::uint8_t> nonce;
    EXPECT_TRUE(controlHexDecode(serverNonce.c_str(), nonce));
    EXPECT_EQ(nonce.size(), 16u);
    return Md5Hex(Join({&client.client, &client.server}, nonce));
  }
  // Both steps on one connection, as Login2 relies on the state that Login1 left there. Returns
  // the answer to the second step; an empty sessionId asks for a new session on a fresh
  // connection.
  Answer Login(Connection& connection, const Client& client, const std::string& sessionId = "") {
    const Answer first = Login1(connection, client, sessionId);
    EXPECT_EQ(first.result, "200");
    return Post(connection, "Login2", {{"ClientAuth", ClientProof(client, first.field("Nonce"))}});
  }

  FakeClock clock;
  CountingRandom random;
  Client alice;
  Client bob;
  std::unique_ptr<Obpsdb> database_;
  testsupport::MapConfig config_;
  StatusBoard board_;
  std::unique_ptr<GatewayContext> context_;
};

const char kUnregistered[] = "Login attempted from unregistered host: 127.0.0.1";
const char kAlreadyLoggedIn[] = "Login attempted from already logined host: 127.0.0.1";
const char kTableFull[] = "Exceeds the limits of maximum number of clients login from host: 127.0.0.1";
const char kBadClientAuth[] = "Invalid client authentication attempted from host: 127.0.0.1";
const char kIllegalPost[] = "Illegal POST * attempted from host: 127.0.0.1";

using Warnings = std::vector<std::string>;

TEST_F(ControlCommandsTest, WholeRound) {
  Connection c{*context_};
  const Answer id = Post(c, "GetMachineID");
  EXPECT_EQ(id.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(id.startLine, "Response RMAP/1.0");
  EXPECT_EQ(id.result, "200");
  EXPECT_EQ(id.method, "GetMachineID");
  SessionSecret stored{};
  SessionSecret network{};
  ASSERT_EQ(database_->GetMachineId(stored.data()), 0u);
  // The answer shows the identity in network byte order, so the stored bytes are converted before
  // they are compared.
  GuidToNetworkOrder(stored.data(), network.data());
  EXPECT_EQ(id.field("MachineID"), controlHexEncode(network.data(), network.size()));
  EXPECT_EQ(id.field("MachineID").find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(id.closed);

  const Answer first = Login1(c, alice);
  EXPECT_EQ(first.result, "200");
  // 16 bytes as hex digits.
  EXPECT_EQ(first.field("Nonce").size(), 32u);
  EXPECT_EQ(c.state.loginState, LoginState::Challenged);
  // The first step leaves the secrets of the identified client in the state, in network byte
  // order. Login2 carries only a proof and no digest, so this is how the client is known there.
  EXPECT_EQ(c.state.clientSecret, alice.client);
  EXPECT_EQ(c.state.serverSecret, alice.server);

  const Answer second = Post(c, "Login2", {{"ClientAuth", ClientProof(alice, first.field("Nonce"))}});
  EXPECT_EQ(second.result, "200");
  EXPECT_EQ(second.field("Timeout"), "60");
  const std::string sessionId = second.field("SessionID");
  EXPECT_EQ(sessionId.size(), SessionTable::SessionIdLength);
  EXPECT_EQ(sessionId, c.state.sessionId.c_str());
  EXPECT_EQ(c.state.loginState, LoginState::LoggedIn);
  EXPECT_TRUE(table().isSessionValid(SharedString(sessionId.c_str())));

  // ExtendSession moves the lapse time forward by the timeout from now.
  clock.time += 50;
  const Answer extended = Post(c, "ExtendSession");
  EXPECT_EQ(extended.result, "200");
  EXPECT_EQ(extended.field("Timeout"), "60");
  // Now 109 seconds after the login: past the first lapse time at 60, and one second before the
  // one that ExtendSession set at 50 + 60 = 110.
  clock.time += 59;
  EXPECT_TRUE(table().isSessionValid(SharedString(sessionId.c_str())));

  const Answer devices = Post(c, "GetDeviceList");
  EXPECT_EQ(devices.result, "200");
  EXPECT_EQ(devices.field("DeviceList"), FakeDeviceList::text);

  const Answer out = Post(c, "Logout");
  EXPECT_EQ(out.result, "200");
  // Logout answers with no field at all, and the connection stays open.
  EXPECT_TRUE(out.fields.empty());
  EXPECT_FALSE(out.closed);
  EXPECT_EQ(c.state.loginState, LoginState::LoggedOut);
  EXPECT_FALSE(table().isSessionValid(SharedString(sessionId.c_str())));
  // The connection keeps the removed ID: an empty SessionID value resumes it.
  const Answer again = Login1(c, alice, "");
  EXPECT_EQ(again.result, "704");
  EXPECT_TRUE(again.closed);
}

TEST_F(ControlCommandsTest, UnidentifiedClientsGet702BeforeAnythingElse) {
  const std::string good = alice.digest();
  struct Case {
    std::string digest;
    std::string nonce;
  };
  // One digit short, one too many, and one that is not hex: a digest that cannot be read gets the
  // same answer and the same warning as a well-formed one that no client has.
  const Case cases[] = {
      {good.substr(0, 31), ""},          {good + "0", ""},
      {good.substr(0, 31) + "g", ""},    {std::string(32, '0'), ""},  // well formed, nobody's
      {std::string(32, '0'), "not hex"},                              // unregistered wins over a bad nonce
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    Connection connection{*context_};
    const Answer answer =
        Post(connection, "Login1", {{"Digest", c.digest}, {"SessionID", ""}, {"Nonce", c.nonce}});
    EXPECT_EQ(answer.result, "702");
    EXPECT_EQ(answer.method, "Login1");
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.warnings, Warnings{kUnregistered});
    EXPECT_EQ(connection.state.loginState, LoginState::LoggedOut);
  }

  // Either case of hex digits identifies the client.
  std::string upper = bob.digest();
  for (char& ch : upper) {
    // toupper is undefined for negative values, which a plain char can have, hence the cast to
    // unsigned char.
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  Connection connection{*context_};
  const Answer answer = Post(connection, "Login1", {{"Digest", upper}, {"SessionID", ""}, {"Nonce", ""}});
  EXPECT_EQ(answer.result, "200");
  // An empty nonce makes the proof the identification digest.
  EXPECT_EQ(answer.field("ServerAuth"), bob.digest());
}

TEST_F(ControlCommandsTest, RepeatedFailedLoginsAreRefusedWithoutDigestWorkPerAddress) {
  // The first value is the number of failures that the three attempts below use up: two at Login1
  // and one at Login2.
  context_->throttle().configure({3, 60, 300});
  // Failures of either step count.
  for (const char digit : {'0', '1'}) {
    // A new connection for each attempt: the failures are counted by address, so reconnecting does
    // not start the count again.
    Connection c{*context_};
    const Answer answer =
        Post(c, "Login1", {{"Digest", std::string(32, digit)}, {"SessionID", ""}, {"Nonce", ""}});
    EXPECT_EQ(answer.result, "702");
    EXPECT_EQ(answer.warnings, Warnings{kUnregistered});
  }
  Connection wrongProof{*context_};
  // A first step that succeeds does not clear the count. Otherwise the wrong proof after it would
  // be the first failure and not the third.
  EXPECT_EQ(Login1(wrongProof, alice).result, "200");
  const Answer proof = Post(wrongProof, "Login2", {{"ClientAuth", std::string(32, '0')}});
  EXPECT_EQ(proof.result, "705");
  EXPECT_EQ(proof.warnings, Warnings{kBadClientAuth});

  // Now even the right secrets are refused as unregistered, each time a
  // little later, and only the first refusal adds a line.
  const char kRefused[] = "Login refused: too many failed logins from host: 127.0.0.1";
  const Warnings lines[] = {{kRefused}, {}, {}};
  std::vector<std::int32_t> holds;
  for (const Warnings& expected : lines) {
    Connection c{*context_};
    const Answer answer = Login1(c, alice);
    EXPECT_EQ(answer.result, "702");
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.warnings, expected);
    EXPECT_EQ(c.state.loginState, LoginState::LoggedOut);
    // Gathers the delays of all three connections, as each of them is held back once.
    holds.insert(holds.end(), c.net.holds.begin(), c.net.holds.end());
  }
  // The delay doubles with each refusal, also across connections.
  EXPECT_EQ(holds, (std::vector<std::int32_t>{250, 500, 1000}));

  // A client that leaves while held back gets nothing written.
  Connection gone{*context_};
  gone.net.clientLeft = true;
  // Posted by hand because PostBody() expects a response head, and here nothing may be written.
  const std::string body =
      "Request RMAP/1.0\r\nMethod:Login1\r\nDigest:" + alice.digest() + "\r\nSessionID:\r\nNonce:\r\n";
  gone.net.request({{"Content-Length", std::to_string(body.size())}, {"Content-Type", "application/x-cmtp"}},
                   body);
  handleControlRequest(gone.net, gone.state);
  EXPECT_EQ(gone.net.sent, "");
  EXPECT_FALSE(gone.net.keepAlive);

  // Another address is not affected, and its success forgets nothing of
  // the first one's.
  Connection other{*context_};
  other.net.address = "192.0.2.7";
  EXPECT_EQ(Login(other, alice).result, "200");
  // Bob has not failed once, yet he is refused: the count belongs to the address, whichever client
  // logs in from it.
  Connection still{*context_};
  EXPECT_EQ(Login1(still, bob).result, "702");
}

TEST_F(ControlCommandsTest, DatabaseFailures) {
  // Without a machine identity nothing in the database can be read.
  fs::remove(root_.folder() + "/identity/etc/machine-id");
  Connection c{*context_};
  const Answer id = Post(c, "GetMachineID");
  EXPECT_EQ(id.result, "708");
  EXPECT_TRUE(id.closed);
  Connection d{*context_};
  // A login cannot tell an unreadable database from an unknown client, so it is refused as
  // unregistered. GetMachineID has its own result for the failure.
  const Answer login = Login1(d, alice);
  EXPECT_EQ(login.result, "702");
  EXPECT_EQ(login.warnings, Warnings{kUnregistered});
}

// Logins find the registered clients in memory once the file was decoded,
// yet a client added or removed, or a whole file renamed into place, counts
// from the next login on.
TEST_F(ControlCommandsTest, RegistrationChangesCountAtTheNextLogin) {
  ObpsdbOptions options;
  options.identityRoot = root_.folder() + "/identity";
  options.lockWaitMs = 50;
  options.readDataPath = [](std::string*) { return false; };
  options.settleMs = 0;  // keeps what it decoded at once: these writes all change the size
  database_ = std::make_unique<Obpsdb>(options);
  // The context was made with the former database object, so it has to be made anew for the one
  // just opened.
  MakeContext();
  const std::string path = database_->FilePath();
  const auto fileText = [&path] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const auto renameIntoPlace = [&path](const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the text is complete on
    // disk before the rename puts it in place.
    std::ofstream(path + ".new") << text;
    fs::rename(path + ".new", path);
  };

  Connection first{*context_};
  EXPECT_EQ(Login(first, alice).result, "200");
  // Taken before carol is added, so it holds alice and bob. Putting it back later removes carol
  // without a call to the database object.
  const std::string withoutCarol = fileText();
  const Client carol = Register("carol", 0x70);
  Connection added{*context_};
  EXPECT_EQ(Login(added, carol).result, "200");
  // Ends carol's session. While it lived, her next login without a session ID would be refused
  // with 706 whatever the database says.
  EXPECT_EQ(Post(added, "Logout").result, "200");

  ASSERT_EQ(database_->RemoveClient("carol"), 0u);
  Connection removed{*context_};
  EXPECT_EQ(Login1(removed, carol).result, "702");
  Connection others{*context_};
  EXPECT_EQ(Login(others, bob).result, "200");

  // The same seed gives the same secrets as before, so carol and back are interchangeable in the
  // logins below.
  const Client back = Register("carol", 0x70);
  const std::string withCarol = fileText();
  Connection again{*context_};
  EXPECT_EQ(Login(again, back).result, "200");
  EXPECT_EQ(Post(again, "Logout").result, "200");
  renameIntoPlace(withoutCarol);
  Connection replaced{*context_};
  EXPECT_EQ(Login1(replaced, carol).result, "702");
  renameIntoPlace(withCarol);
  Connection restored{*context_};
  EXPECT_EQ(Login(restored, carol).result, "200");
}

// A session lasts only while its client's entry (both secrets) is in the
// database.
TEST_F(ControlCommandsTest, SessionsOfClientsNoLongerRegisteredAreEnded) {
  Connection a{*context_};
  Connection b{*context_};
  const std::string aliceSession = Login(a, alice).field("SessionID");
  const std::string bobSession = Login(b, bob).field("SessionID");
  // While both entries exist there is nothing to end. This has to hold first, or the single
  // session ended below would prove little.
  EXPECT_TRUE(EndRevokedSessions(table(), *database_).empty());

  ASSERT_EQ(database_->RemoveClient("alice"), 0u);
  std::vector<SessionOwner> ended = EndRevokedSessions(table(), *database_);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].clientName, "alice");
  EXPECT_EQ(ended[0].sessionId, aliceSession);
  EXPECT_FALSE(table().isSessionValid(SharedString(aliceSession.c_str())));
  EXPECT_TRUE(table().isSessionValid(SharedString(bobSession.c_str())));
  // Told once: the session is gone.
  EXPECT_TRUE(EndRevokedSessions(table(), *database_).empty());

  // The same name registered again holds new secrets: the old session was
  // the old entry's.
  ASSERT_EQ(database_->RemoveClient("bob"), 0u);
  (void)Register("bob", 0x90);
  // Bob's new secrets start at 0x90 and 0xb0, while his session was opened with those from 0x40
  // and 0x60. A comparison by name would have kept the session.
  ended = EndRevokedSessions(table(), *database_);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].sessionId, bobSession);
  EXPECT_EQ(table().sessionCount(), 0);
}

TEST_F(ControlCommandsTest, ADatabaseThatCannotBeReadEndsNoSession) {
  Connection a{*context_};
  const std::string session = Login(a, alice).field("SessionID");
  // Without the machine identity no entry can be read: no client is known
  // to be gone.
  fs::remove(root_.folder() + "/identity/etc/machine-id");
  // A database that cannot be read must not be taken for one without clients, or a passing fault
  // would log everyone out.
  EXPECT_TRUE(EndRevokedSessions(table(), *database_).empty());
  // Damaged: the checks refuse it.
  std::ofstream(database_->FilePath(), std::ios::app) << "[cut";
  EXPECT_TRUE(EndRevokedSessions(table(), *database_).empty());
  EXPECT_TRUE(table().isSessionValid(SharedString(session.c_str())));
}

TEST_F(ControlCommandsTest, NewAndResumedLogins) {
  Connection first{*context_};
  const std::string id = Login(first, alice).field("SessionID");
  ASSERT_EQ(id.size(), SessionTable::SessionIdLength);

  // A second new login of the same client, while its session lives.
  Connection second{*context_};
  // The first connection is still open, but it is the live session in the table that counts here.
  const Answer again = Login1(second, alice);
  EXPECT_EQ(again.result, "706");
  EXPECT_TRUE(again.closed);
  EXPECT_EQ(again.warnings, Warnings{kAlreadyLoggedIn});

  // Resumed with the live session's ID: the same session, renewed.
  Connection resumed{*context_};
  // The session would lapse at 60. The resumed login at 30 moves that to 90, so it is still live
  // at 89, where it is checked below.
  clock.time += 30;
  const Answer kept = Login(resumed, alice, id);
  EXPECT_EQ(kept.result, "200");
  EXPECT_EQ(kept.field("SessionID"), id);
  clock.time += 59;
  EXPECT_TRUE(table().isSessionValid(SharedString(id.c_str())));

  // Resumed with an ID that is not the client's.
  Connection wrong{*context_};
  std::string other = id;
  // Changes one of the hex digits, whichever it was, and leaves the last character alone, so the
  // ID still names the same slot. The whole ID has to match, not just the slot.
  other[10] = other[10] == 'f' ? 'e' : 'f';
  const Answer refused = Login1(wrong, alice, other);
  EXPECT_EQ(refused.result, "703");
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(refused.warnings.empty());

  // The session lapses: ExtendSession refuses, a resumed login finds none.
  clock.time += 61;
  // At 150 seconds, past the lapse time of 90. The connection still counts as logged in, so it is
  // the session table that refuses.
  const Answer lapsed = Post(resumed, "ExtendSession");
  EXPECT_EQ(lapsed.result, "707");
  EXPECT_TRUE(lapsed.closed);
  Connection late{*context_};
  // 704 because the client has no session left; with a live session under another ID the answer
  // was 703.
  const Answer gone = Login1(late, alice, id);
  EXPECT_EQ(gone.result, "704");
  EXPECT_TRUE(gone.closed);
  // A new login succeeds again.
  Connection fresh{*context_};
  EXPECT_EQ(Login(fresh, alice).result, "200");
}

TEST_F(ControlCommandsTest, ResumedLoginWhoseSessionEndsBeforeTheSecondStepGets707) {
  // Logged out from another connection, or lapsed, between the two steps: no
  // 200 for a session that is gone, and the connection is not logged in.
  for (const bool lapse : {false, true}) {
    // Each round ends alice's session, by logout or by lapse, so the next round can log her in
    // anew.
    Connection owner{*context_};
    const std::string id = Login(owner, alice).field("SessionID");
    Connection resumed{*context_};
    const Answer challenged = Login1(resumed, alice, id);
    ASSERT_EQ(challenged.result, "200");
    if (lapse) {
      // Exactly the timeout: a session is live 59 seconds after its last renewal and gone at 60.
      clock.time += 60;
    } else {
      ASSERT_EQ(Post(owner, "Logout").result, "200");
    }
    // The proof is right, so the refusal can come only from the session. What Login1 found may
    // have changed since, and Login2 has to look again.
    const Answer late =
        Post(resumed, "Login2", {{"ClientAuth", ClientProof(alice, challenged.field("Nonce"))}});
    EXPECT_EQ(late.result, "707") << lapse;
    EXPECT_EQ(late.field("SessionID"), "(absent)") << lapse;
    EXPECT_TRUE(late.closed) << lapse;
    EXPECT_NE(resumed.state.loginState, LoginState::LoggedIn) << lapse;
    EXPECT_TRUE(resumed.net.audits.empty()) << lapse;
    EXPECT_FALSE(table().isSessionValid(SharedString(id.c_str()))) << lapse;
  }
}

TEST_F(ControlCommandsTest, LoginsAndLogoutsAreAuditedWithTheClientsName) {
  Connection first{*context_};
  const std::string id = Login(first, bob).field("SessionID");
  Connection second{*context_};
  // Logging in with the ID of a live session is audited as "resumed" under the same ID, so the
  // trail shows one session used by two connections.
  EXPECT_EQ(Login(second, bob, id).result, "200");
  EXPECT_EQ(Post(second, "Logout").result, "200");
  // Refusals are no logins.
  Connection refused{*context_};
  EXPECT_EQ(Login1(refused, bob, id).result, "704");
  // The logout went through the second connection and is audited there. The first one's list ends
  // with its login, although its session is gone.
  EXPECT_EQ(first.net.audits, (std::vector<std::string>{"login bob " + id}));
  EXPECT_EQ(second.net.audits, (std::vector<std::string>{"resumed bob " + id, "logout bob " + id}));
  EXPECT_TRUE(refused.net.audits.empty());

  // The session table names the holder until the session ends.
  Connection third{*context_};
  const SharedString next(Login(third, alice).field("SessionID").c_str());
  SessionOwner owner;
  ASSERT_TRUE(table().sessionOwner(next, owner));
  EXPECT_EQ(owner.clientName, "alice");
  EXPECT_EQ(owner.address, "127.0.0.1");
  EXPECT_EQ(owner.sessionId, next.c_str());
}

TEST_F(ControlCommandsTest, FullTableRefusesAtEitherStep) {
  table().setMaxClients(1);
  Connection a{*context_};
  ASSERT_EQ(Login(a, alice).result, "200");
  Connection b{*context_};
  // Bob has no session and alice holds the only place, so he is turned away before a challenge is
  // made.
  const Answer refused = Login1(b, bob);
  EXPECT_EQ(refused.result, "700");
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.warnings, Warnings{kTableFull});

  // The table fills between the two steps of bob's login.
  ASSERT_EQ(Post(a, "Logout").result, "200");
  Connection c{*context_};
  const Answer challenged = Login1(c, bob);
  ASSERT_EQ(challenged.result, "200");
  Connection d{*context_};
  ASSERT_EQ(Login(d, alice).result, "200");
  // Login1 reserves no place: bob passed it while the table was empty, then alice took the single
  // place. Creating the session at the second step is what fails, in spite of a correct proof.
  const Answer late = Post(c, "Login2", {{"ClientAuth", ClientProof(bob, challenged.field("Nonce"))}});
  EXPECT_EQ(late.result, "700");
  EXPECT_TRUE(late.closed);
  EXPECT_EQ(late.warnings, Warnings{kTableFull});
}

TEST_F(ControlCommandsTest, SecondStepRules) {
  // Login2 on a fresh connection.
  Connection fresh{*context_};
  // There is no challenge to answer yet, so the state is refused before the proof is looked at.
  const Answer early = Post(fresh, "Login2", {{"ClientAuth", std::string(32, '0')}});
  EXPECT_EQ(early.result, "701");
  EXPECT_TRUE(early.closed);

  // Without ClientAuth: 604 and the connection stays open for another try.
  Connection c{*context_};
  const Answer first = Login1(c, alice);
  ASSERT_EQ(first.result, "200");
  const Answer missing = Post(c, "Login2");
  EXPECT_EQ(missing.result, "604");
  EXPECT_FALSE(missing.closed);
  EXPECT_EQ(c.state.loginState, LoginState::Challenged);
  const std::string proof = ClientProof(alice, first.field("Nonce"));
  // The proof over the nonce of the first step is still accepted, so the request without
  // ClientAuth did not use up the challenge.
  EXPECT_EQ(Post(c, "Login2", {{"ClientAuth", proof}}).result, "200");

  // A wrong proof, and the right one in upper case, are both refused.
  std::string upper = proof;
  for (char& ch : upper) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  // An empty ClientAuth counts as a wrong proof and gets 705, while a missing line got 604 above.
  // Upper case is refused too, unlike in the Digest of Login1.
  for (const std::string& wrong : {std::string(32, '0'), upper, std::string(), proof + "0"}) {
    SCOPED_TRACE(wrong);
    Connection other{*context_};
    // Bob, because alice now has a live session and would get 706. A refused proof creates none,
    // so each round can start with a new challenge.
    const Answer challenge = Login1(other, bob);
    ASSERT_EQ(challenge.result, "200");
    const Answer refused = Post(other, "Login2", {{"ClientAuth", wrong}});
    EXPECT_EQ(refused.result, "705");
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.warnings, Warnings{kBadClientAuth});
    EXPECT_EQ(other.state.loginState, LoginState::Challenged);
  }
}

TEST_F(ControlCommandsTest, StateAndFieldRules) {
  // Commands of the logged-in state on a fresh connection.
  for (const char* method : {"ExtendSession", "GetDeviceList", "Logout"}) {
    Connection c{*context_};
    const Answer answer = Post(c, method);
    EXPECT_EQ(answer.result, "701") << method;
    EXPECT_TRUE(answer.closed);
  }
  // GetMachineID and Login1 after a complete login.
  Connection c{*context_};
  ASSERT_EQ(Login(c, alice).result, "200");
  EXPECT_EQ(Post(c, "GetMachineID").result, "701");
  Connection d{*context_};
  ASSERT_EQ(Login1(d, bob).result, "200");
  // A connection that has been challenged cannot ask for a second challenge; Login1 is open only
  // to one that is logged out.
  EXPECT_EQ(Login1(d, bob).result, "701");

  // A missing SessionID line; a nonce that is not hex (after identification).
  Connection e{*context_};
  // Alice is logged in through c, so a look at the session table would give 706. The missing line
  // is noticed before that.
  const Answer noSession = Post(e, "Login1", {{"Digest", alice.digest()}, {"Nonce", ""}});
  EXPECT_EQ(noSession.result, "604");
  EXPECT_TRUE(noSession.closed);
  Connection f{*context_};
  const Answer badNonce = Login1(f, bob, "", "12x4");
  EXPECT_EQ(badNonce.result, "604");
  EXPECT_TRUE(badNonce.closed);
  EXPECT_TRUE(badNonce.warnings.empty());
  // An odd-length nonce ends in a byte whose low nibble is 0.
  Connection g{*context_};
  // "abc" is read as the bytes ab and c0, and Login1() checks the server's proof over those two
  // bytes.
  EXPECT_EQ(Login1(g, bob, "", "abc").result, "200");
}

TEST_F(ControlCommandsTest, FrameRefusals) {
  struct Case {
    std::string body;
    const char* result;
    const char* method;
    // Whether the refusal is reported as an illegal POST. That happens for a body that is no
    // control frame at all (602), not for a wrong version or an unknown method.
    bool event;
  };
  // Names are compared exactly: lower case is another protocol or method, and the space after
  // "Method:" is part of the name, which the answer repeats as it came. A version without a minor
  // number gets 600, while none at all gets 602 and an answer without a Method line.
  const Case cases[] = {
      {"Request rmap/1.0\r\nMethod:GetMachineID\r\n", "600", "GetMachineID", false},
      {"Request RMAP/2.0\r\nMethod:GetMachineID\r\n", "600", "GetMachineID", false},
      {"Request RMAP/1\r\nMethod:GetMachineID\r\n", "600", "GetMachineID", false},
      {"Request RMAP/1.0\r\nMethod:getmachineid\r\n", "603", "getmachineid", false},
      {"Request RMAP/1.0\r\nMethod: GetMachineID\r\n", "603", " GetMachineID", false},
      {"Request RMAP\r\nMethod:GetMachineID\r\n", "602", "(none)", true},
      {"Hello", "602", "(none)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Connection connection{*context_};
    const Answer answer = PostBody(connection, c.body);
    EXPECT_EQ(answer.startLine, "Response RMAP/1.0");
    EXPECT_EQ(answer.result, c.result);
    EXPECT_EQ(answer.method, c.method);
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.warnings, c.event ? Warnings{kIllegalPost} : Warnings{});
  }

  // Any 1.x version is served, and answered as 1.0.
  Connection later{*context_};
  // The lines of this body end in a bare line feed, which is accepted as well as the usual pair.
  const Answer v17 = PostBody(later, "Request RMAP/1.7\nMethod:GetMachineID\n");
  EXPECT_EQ(v17.result, "200");
  EXPECT_EQ(v17.startLine, "Response RMAP/1.0");

  // Refused at the HTTP level: only the event, no control answer.
  Connection refused{*context_};
  // No Content-Length is given. Posted directly, since there is no control answer for PostBody()
  // to take apart.
  refused.net.request({{"Content-Type", "application/x-cmtp"}}, "");
  handleControlRequest(refused.net, refused.state);
  // 29 characters are the status code and reason phrase with the space behind them; what follows
  // is left unchecked.
  EXPECT_EQ(refused.net.sent.substr(0, 29), "HTTP/1.1 411 Length Required ");
  EXPECT_EQ(refused.net.warnings, Warnings{kIllegalPost});
  EXPECT_FALSE(refused.net.keepAlive);
}

TEST_F(ControlCommandsTest, DeviceListFailuresGiveAnEmptyListAndLongListsGoWhole) {
  Connection c{*context_};
  ASSERT_EQ(Login(c, alice).result, "200");
  // Each failure below still has to give 200 on an open connection, so that a client can ask again
  // on the same one.
  auto listed = [&] {
    const Answer answer = Post(c, "GetDeviceList");
    EXPECT_EQ(answer.result, "200");
    EXPECT_FALSE(answer.closed);
    return answer.field("DeviceList");
  };
  FakeDeviceList::fail = true;
  EXPECT_EQ(listed(), "");
  FakeDeviceList::fail = false;
  // Room for the terminating zero alone, which is how an empty list reports itself, although the
  // text is longer.
  FakeDeviceList::reportedSize = 1;
  EXPECT_EQ(listed(), "");
  FakeDeviceList::reportedSize = -1;
  // The size query succeeds here and the second call fails, so a size already known must not lead
  // to an answer with unfilled bytes.
  FakeDeviceList::failFill = true;
  EXPECT_EQ(listed(), "");
  FakeDeviceList::failFill = false;

  std::string many;
  // At least 6000 characters, with a tab, a backslash and a line feed in each entry. The answer is
  // made of lines, so the comparison holds only if these are escaped on the way out and nothing is
  // cut off.
  for (int i = 0; many.size() < 6000; ++i) {
    many +=
        "http://127.0.0.1:" + std::to_string(8000 + i) + "/desc.xml\tServer \\ " + std::to_string(i) + "\n";
  }
  FakeDeviceList::text = many;
  EXPECT_EQ(listed(), many);

  // A factory that makes no object counts as one more failure and gives an empty list.
  DeviceListMaker::SetFactory([] { return std::unique_ptr<DeviceListMaker>(); });
  EXPECT_EQ(listed(), "");

  // A lapsed session gets 707 before the library is asked.
  clock.time += 61;
  // The factory still makes nothing, which alone would give 200 with an empty list, so 707 can
  // come only from the check of the session.
  const Answer lapsed = Post(c, "GetDeviceList");
  EXPECT_EQ(lapsed.result, "707");
  EXPECT_TRUE(lapsed.closed);
}

}  // namespace
}  // namespace obgw
