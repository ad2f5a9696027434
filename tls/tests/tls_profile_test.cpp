// What a client of the gateway can negotiate: protocol versions and suites,
// ALPN, resumption by ticket; and the limits of the handshake. An in-process
// OpenSSL client on one end of a socket pair, the channel on the other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/objects.h>
#include <openssl/ssl.h>

#include "testsupport/temp_system_root.h"
#include "tls/server_credentials.h"
#include "tls/tls_channel.h"

namespace obgw {
namespace {

struct ClientOptions {
  int maxVersion = 0;  // 0: the library's highest
  const char* ciphers = nullptr;
  // ALPN list in wire form; empty for none.
  std::string alpn;
  // Groups offered, and the client's whole profile set by itself (not by
  // the machine's OpenSSL configuration): TLS 1.2 up to maxVersion, RSA
  // signatures, ciphers or the TLS 1.3 suite.
  const char* groups = nullptr;
  const char* suite = nullptr;
};

struct Outcome {
  bool serverStarted = false;
  bool clientConnected = false;
  bool reused = false;
  std::string serverAlpn;
  std::string cipher;
  std::string group;
  std::string failure;
};

using SessionPtr = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

class TlsProfileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { root_.emplace("tlsprofile"); }
  static void TearDownTestSuite() { root_.reset(); }

  // One connection: the client handshakes (offering session when given),
  // reads one byte the server writes (so that TLS 1.3 tickets arrive) and
  // leaves its session in *next.
  static Outcome Connect(const ClientOptions& options, SSL_SESSION* session, SessionPtr* next) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Outcome outcome;
    std::thread client([&] {
      SSL_CTX* context = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
      // Tickets asked for whatever the machine's configuration says.
      SSL_CTX_clear_options(context, SSL_OP_NO_TICKET);
      if (options.maxVersion != 0) {
        SSL_CTX_set_max_proto_version(context, options.maxVersion);
        SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
        SSL_CTX_set_security_level(context, 0);
      }
      if (options.ciphers != nullptr) {
        SSL_CTX_set_cipher_list(context, options.ciphers);
      }
      if (options.groups != nullptr) {
        SSL_CTX_set_max_proto_version(context, options.maxVersion);
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set_security_level(context, 1);
        SSL_CTX_set1_groups_list(context, options.groups);
        SSL_CTX_set1_sigalgs_list(context, "RSA-PSS+SHA256:RSA+SHA256");
        SSL_CTX_set_ciphersuites(context,
                                 options.suite != nullptr ? options.suite : "TLS_AES_128_GCM_SHA256");
      }
      SSL* ssl = SSL_new(context);
      if (!options.alpn.empty()) {
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(options.alpn.data()),
                            static_cast<unsigned>(options.alpn.size()));
      }
      if (session != nullptr) {
        SSL_set_session(ssl, session);
      }
      SSL_set_fd(ssl, pair[1]);
      if (SSL_connect(ssl) == 1) {
        outcome.clientConnected = true;
        char byte = 0;
        (void)SSL_read(ssl, &byte, 1);
        outcome.reused = SSL_session_reused(ssl) == 1;
        outcome.cipher = SSL_get_cipher_name(ssl);
        const char* group = OBJ_nid2sn(SSL_get_negotiated_group(ssl) & ~TLSEXT_nid_unknown);
        outcome.group = group != nullptr ? group : "";
        if (next != nullptr) {
          next->reset(SSL_get1_session(ssl));
        }
        // A session left without a close notification is not offered again.
        (void)SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      SSL_CTX_free(context);
      ::shutdown(pair[1], SHUT_RDWR);
    });
    TlsChannel channel;
    if (channel.Credentials().Acquire("gwprofile") == SEC_E_OK) {
      channel.LimitHandshake(std::chrono::steady_clock::now() + std::chrono::seconds(20), 65536);
      outcome.serverStarted = channel.Start(pair[0], nullptr, 0);
      outcome.failure = channel.HandshakeFailure();
      if (outcome.serverStarted) {
        outcome.serverAlpn = channel.NegotiatedProtocol();
        (void)channel.Write("x", 1);
      }
    } else {
      outcome.failure = "no server credentials";
    }
    if (!outcome.serverStarted) {
      ::shutdown(pair[0], SHUT_RDWR);
    }
    client.join();
    channel.Close();
    ::close(pair[1]);
    return outcome;
  }

  static inline std::optional<testsupport::TempSystemRoot> root_;
};

TEST_F(TlsProfileTest, ModernSuitesOnlyAndHttp11ByAlpn) {
  const std::string h2AndHttp11("\x02h2\x08http/1.1", 12);
  const std::string h2Only("\x02h2", 3);
  const struct {
    const char* name;
    ClientOptions options;
    bool served;
    const char* alpn;
    const char* failure;  // a part of the reason, when refused
  } cases[] = {
      {"TLS 1.3, library defaults", {}, true, "", nullptr},
      {"h2 and http/1.1 offered", {0, nullptr, h2AndHttp11}, true, "http/1.1", nullptr},
      {"h2 alone offered: no ALPN", {0, nullptr, h2Only}, true, "", nullptr},
      {"TLS 1.2 ECDHE with AES-GCM", {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", ""}, true, "", nullptr},
      {"TLS 1.2 ECDHE with ChaCha20", {TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", ""}, true, "", nullptr},
      {"TLS 1.2 RSA key exchange", {TLS1_2_VERSION, "AES128-SHA", ""}, false, "", "no shared cipher"},
      {"TLS 1.2 RSA key exchange, GCM",
       {TLS1_2_VERSION, "AES128-GCM-SHA256", ""},
       false,
       "",
       "no shared cipher"},
      {"TLS 1.2 ECDHE with CBC",
       {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256", ""},
       false,
       "",
       "no shared cipher"},
      {"TLS 1.1", {TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", ""}, false, "", "unsupported protocol"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Connect(c.options, nullptr, nullptr);
    EXPECT_EQ(outcome.serverStarted, c.served) << c.name << ": " << outcome.failure;
    EXPECT_EQ(outcome.clientConnected, c.served) << c.name;
    if (c.served) {
      EXPECT_EQ(outcome.serverAlpn, c.alpn) << c.name;
      EXPECT_TRUE(outcome.failure.empty()) << c.name;
    } else {
      EXPECT_NE(outcome.failure.find(c.failure), std::string::npos) << c.name << ": " << outcome.failure;
    }
  }
}

// TLS 1.3 clients use each ticket once, so a resumed connection must carry a
// fresh ticket or the client's next connection is a full handshake.
TEST_F(TlsProfileTest, AReturningClientResumesByTicket) {
  const auto ticket = [](const SessionPtr& s) {
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    SSL_SESSION_get0_ticket(s.get(), &data, &length);
    return std::string(reinterpret_cast<const char*>(data), length);
  };
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    const ClientOptions options{version, nullptr, ""};
    SessionPtr session(nullptr, SSL_SESSION_free);
    const Outcome first = Connect(options, nullptr, &session);
    ASSERT_TRUE(first.serverStarted) << first.failure;
    EXPECT_FALSE(first.reused);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(SSL_SESSION_has_ticket(session.get()), 1) << version;

    SessionPtr again(nullptr, SSL_SESSION_free);
    const Outcome second = Connect(options, session.get(), &again);
    ASSERT_TRUE(second.serverStarted) << second.failure;
    EXPECT_TRUE(second.reused) << version;
    ASSERT_NE(again, nullptr);
    if (version == TLS1_3_VERSION) {
      EXPECT_NE(ticket(again), ticket(session)) << "no fresh ticket after a resumed TLS 1.3 handshake";
    }

    const Outcome third = Connect(options, again.get(), nullptr);
    ASSERT_TRUE(third.serverStarted) << third.failure;
    EXPECT_TRUE(third.reused) << version;
  }
}

// The ticket after a TLS 1.3 handshake and the answer a connection holds go
// out together when they can, but never wait while the client waits: the
// ticket leaves as soon as a read finds nothing from the client, and a held
// answer leaves with the close notification.
TEST_F(TlsProfileTest, HeldTicketAndAnswerReachTheClient) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  static std::atomic<bool> ticketCame{false};
  ticketCame = false;
  std::promise<void> answerHeld;
  std::string answer;
  bool ticketWhileSilent = false;
  bool closeNotified = false;
  std::thread client([&] {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT);
    SSL_CTX_sess_set_new_cb(context, [](SSL*, SSL_SESSION*) {
      ticketCame = true;
      return 0;
    });
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, pair[1]);
    if (SSL_connect(ssl) == 1) {
      // Silent until the ticket has come (at most 10 s).
      const int flags = ::fcntl(pair[1], F_GETFL);
      (void)::fcntl(pair[1], F_SETFL, flags | O_NONBLOCK);
      char byte = 0;
      pollfd readable{pair[1], POLLIN, 0};
      while (!ticketCame && ::poll(&readable, 1, 10000) == 1) {
        (void)SSL_read(ssl, &byte, 1);
      }
      (void)::fcntl(pair[1], F_SETFL, flags);
      ticketWhileSilent = ticketCame;
      (void)SSL_write(ssl, "go", 2);
      answerHeld.get_future().wait();
      char buffer[64];
      int count = 0;
      while ((count = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(count));
      }
      closeNotified = SSL_get_error(ssl, count) == SSL_ERROR_ZERO_RETURN;
    }
    SSL_free(ssl);
    SSL_CTX_free(context);
  });
  TlsChannel channel;
  ASSERT_EQ(channel.Credentials().Acquire("gwprofile"), SEC_E_OK);
  channel.LimitHandshake(std::chrono::steady_clock::now() + std::chrono::seconds(20), 65536);
  const bool started = channel.Start(pair[0], nullptr, 0);
  char request[8] = {};
  const std::int32_t read = started ? channel.Read(request, sizeof request) : -1;
  if (started) {
    channel.HoldWrites(true);
    EXPECT_TRUE(channel.Write("answer", 6));
    char byte = 0;
    EXPECT_LT(::recv(pair[1], &byte, 1, MSG_PEEK | MSG_DONTWAIT), 0) << "the held answer went out alone";
  }
  answerHeld.set_value();
  EXPECT_TRUE(channel.Close());
  client.join();
  ::close(pair[1]);
  ASSERT_TRUE(started) << channel.HandshakeFailure();
  EXPECT_TRUE(ticketWhileSilent) << "the held ticket did not reach a client that waited for it";
  EXPECT_EQ(read, 2);
  EXPECT_EQ(answer, "answer");
  EXPECT_TRUE(closeNotified);
}

// A machine's OpenSSL configuration applies its system_default section to
// every context a program makes. One that narrows everything it can must
// leave the gateway's profile as it is: run again in a process of its own
// that reads such a configuration.
constexpr const char* kNarrowingConfiguration = R"(openssl_conf = narrow_init
[narrow_init]
ssl_conf = narrow_ssl
[narrow_ssl]
system_default = narrow
[narrow]
MaxProtocol = TLSv1.2
Groups = P-521
Ciphersuites = TLS_AES_256_GCM_SHA384
CipherString = AES128-SHA:@SECLEVEL=3
SignatureAlgorithms = ECDSA+SHA256
Options = -SessionTicket
)";

TEST_F(TlsProfileTest, AMachinesOpenSslConfigurationLeavesTheProfileAsItIs) {
  if (std::getenv("OBGW_NARROWED_CHILD") == nullptr) {
    const std::string configuration = root_->path() + "/narrowing.cnf";
    std::ofstream(configuration) << kNarrowingConfiguration;
    std::vector<std::string> environment{"OPENSSL_CONF=" + configuration, "OBGW_NARROWED_CHILD=1"};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::strncmp(*variable, "OPENSSL_CONF=", 13) != 0) {
        environment.emplace_back(*variable);
      }
    }
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& variable : environment) {
      envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=TlsProfileTest.AMachinesOpenSslConfigurationLeavesTheProfileAsItIs";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the run under the narrowing configuration failed";
    return;
  }
  // The configuration did take effect on this process's contexts.
  SSL_CTX* probe = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(probe, nullptr);
  ASSERT_EQ(SSL_CTX_get_max_proto_version(probe), TLS1_2_VERSION) << "OPENSSL_CONF was not read";
  SSL_CTX_free(probe);

  const struct {
    const char* name;
    ClientOptions options;
    bool served;
    const char* cipher;
  } cases[] = {
      {"TLS 1.3 with X25519", {0, nullptr, "", "X25519", nullptr}, true, "TLS_AES_128_GCM_SHA256"},
      {"TLS 1.3 with P-256 and ChaCha20",
       {0, nullptr, "", "prime256v1", "TLS_CHACHA20_POLY1305_SHA256"},
       true,
       "TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS 1.2 ECDHE with AES-GCM",
       {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "", "X25519", nullptr},
       true,
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS 1.2 RSA key exchange", {TLS1_2_VERSION, "AES128-SHA", "", "X25519", nullptr}, false, ""},
  };
  for (const auto& c : cases) {
    SessionPtr session(nullptr, SSL_SESSION_free);
    const Outcome first = Connect(c.options, nullptr, &session);
    EXPECT_EQ(first.serverStarted, c.served) << c.name << ": " << first.failure;
    if (!c.served || !first.serverStarted) {
      continue;
    }
    EXPECT_EQ(first.cipher, c.cipher) << c.name;
    EXPECT_EQ(first.group, c.options.groups) << c.name;
    const Outcome again = Connect(c.options, session.get(), nullptr);
    EXPECT_TRUE(again.reused) << c.name << ": no resumption by ticket";
  }
}

TEST_F(TlsProfileTest, HandshakeEndsAtItsDeadlineWhenTheClientGoesQuiet) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  TlsChannel channel;
  ASSERT_EQ(channel.Credentials().Acquire("gwprofile"), SEC_E_OK);
  // A header that promises 512 bytes, and no more: without the deadline the
  // socket (which has no receive limit) would hold the thread for ever.
  const std::uint8_t header[] = {0x16, 0x03, 0x01, 0x02, 0x00};
  channel.LimitHandshake(std::chrono::steady_clock::now() + std::chrono::milliseconds(200), 65536);
  EXPECT_FALSE(channel.Start(pair[0], header, sizeof header));
  EXPECT_EQ(channel.HandshakeFailure(), "not finished within the first-read time limit");
  channel.Close();

  // The client closing mid-handshake is named too.
  int other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  ::shutdown(other[1], SHUT_WR);
  TlsChannel closed;
  ASSERT_EQ(closed.Credentials().Acquire("gwprofile"), SEC_E_OK);
  closed.LimitHandshake(std::chrono::steady_clock::now() + std::chrono::seconds(20), 65536);
  EXPECT_FALSE(closed.Start(other[0], header, sizeof header));
  EXPECT_EQ(closed.HandshakeFailure(), "the client closed the connection during the handshake");
  closed.Close();
  ::close(pair[1]);
  ::close(other[1]);
}

}  // namespace
}  // namespace obgw
