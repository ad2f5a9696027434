/*
 * Tests the server side of TlsChannel over real sockets. Most tests launch a Python client through
 * a pipe, accept its loopback connection, read its first record and hand socket and bytes to the
 * channel; they then compare what the channel returns with the JSON text the client prints. The
 * last two use socket pairs and need no client. The client's output is read until the client ends,
 * so a test first does whatever its scenario waits for. A temporary system root is shared by the
 * tests of a suite.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "platform/os/cert_store.h"
#include "testsupport/temp_system_root.h"
#include "tls/server_credentials.h"
#include "tls/tls_channel.h"

namespace obgw {
namespace {

// Without OBGW_SOURCE_DIR the path is relative, so the tests must then run from the top of the
// source tree.
std::string ClientScript() {
  const char* source = std::getenv("OBGW_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/tls/tests/tls_client.py";
}

// Bytes waiting in the socket's receive queue, without taking them.
bool SocketHasBytes(int fd) {
  char byte = 0;
  // An empty queue (-1) and a closed peer (0) both count as no bytes.
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Loops because a stream socket may deliver less than asked for. End of stream, an error or the
// socket's receive time-out gives false, and the bytes taken until then are gone from the socket.
bool ReceiveExactly(int fd, std::uint8_t* buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::recv(fd, buffer + done, length - done, 0);
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The Python client of tls_client.py, run against a loopback listener; the
// server side is the test's thread.
class TlsChannelTest : public ::testing::Test {
 protected:
  // TlsVersionTest inherits this pair, so the root is built anew when that suite runs.
  static void SetUpTestSuite() { root_.emplace("tlschannel"); }
  static void TearDownTestSuite() { root_.reset(); }

  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one and parallel runs don't collide;
    // getsockname below reads back which one it was.
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  void TearDown() override {
    // Still set only when the test ended before ClientResult, for instance at a failed assertion.
    // pclose then waits for the client to end.
    if (client_ != nullptr) {
      ::pclose(client_);
    }
    ::close(listener_);
  }

  // Starts the client and accepts its connection (with a receive time-out,
  // so that a broken exchange fails instead of hanging).
  int StartClient(const std::string& scenario, const std::string& version = "1.3") {
    const std::string command = "python3 " + ClientScript() + " --port " + std::to_string(port_) +
                                " --scenario " + scenario + " --tls " + version;
    client_ = ::popen(command.c_str(), "r");
    if (client_ == nullptr) {
      return -1;
    }
    pollfd entry{listener_, POLLIN, 0};
    // accept has no time limit of its own here; a client that never connects, say because Python
    // did not start, ends the wait after 20 seconds.
    if (::poll(&entry, 1, 20000) != 1) {
      return -1;
    }
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
  }

  // What the connection does before the channel exists: reads the client
  // hello's record (its header only, when asked).
  static std::vector<std::uint8_t> ReadHello(int fd, bool headerOnly) {
    // A TLS record header has 5 bytes: type, two of version, two of length. An empty result means
    // the read failed.
    std::vector<std::uint8_t> bytes(5);
    if (!ReceiveExactly(fd, bytes.data(), 5)) {
      return {};
    }
    if (!headerOnly) {
      // The length is big-endian: bytes 0x02 0x00 give 2 * 256 + 0 = 512, so the whole record
      // takes 517 bytes.
      const std::size_t length = (static_cast<std::size_t>(bytes[3]) << 8) | bytes[4];
      bytes.resize(5 + length);
      if (!ReceiveExactly(fd, bytes.data() + 5, length)) {
        return {};
      }
    }
    return bytes;
  }

  // The client's JSON line once it has ended.
  std::string ClientResult() {
    std::string output;
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    // Blocks until the client closes its output, so the server's part of the exchange must be
    // finished before this call.
    while ((n = std::fread(chunk.data(), 1, chunk.size(), client_)) > 0) {
      output.append(chunk.data(), n);
    }
    ::pclose(client_);
    // Keeps TearDown from closing the same pipe a second time.
    client_ = nullptr;
    return output;
  }

  // Channel with acquired credentials, started from the hello already read.
  bool StartChannel(TlsChannel& channel, int fd, bool headerOnly = false) {
    // Credentials come first: Start refuses a channel that has none.
    if (channel.Credentials().Acquire("gwtest") != SEC_E_OK) {
      return false;
    }
    const std::vector<std::uint8_t> hello = ReadHello(fd, headerOnly);
    // The hello has already been taken out of the socket, so the channel can get these bytes only
    // from this call.
    return !hello.empty() && channel.Start(fd, hello.data(), static_cast<std::int32_t>(hello.size()));
  }

  static std::string ServedId(TlsChannel& channel) {
    // The certificate is borrowed from the context and must not be freed here. Tests compare its
    // id with the peer certificate the client reports.
    return CertificateId(SSL_CTX_get0_certificate(channel.Credentials().CredentialsHandle()));
  }

  static inline std::optional<testsupport::TempSystemRoot> root_;
  int listener_ = -1;
  int port_ = 0;
  FILE* client_ = nullptr;
};

TEST_F(TlsChannelTest, DataBehindTheFinishedMessageIsReadFirst) {
  const int fd = StartClient("early");
  ASSERT_GE(fd, 0);
  TlsChannel channel;
  ASSERT_TRUE(channel.IsSecure());
  ASSERT_TRUE(StartChannel(channel, fd));
  // The handshake took the data's record with its last receive; it is
  // decrypted from what the channel holds.
  EXPECT_FALSE(SocketHasBytes(fd));
  char buffer[100] = {};
  ASSERT_EQ(channel.Read(buffer, sizeof buffer), 10);
  EXPECT_EQ(std::string(buffer, 10), "early-ping");
  EXPECT_TRUE(channel.Write("pong", 4));
  const std::string result = ClientResult();
  EXPECT_NE(result.find("\"reply\": \"pong\""), std::string::npos) << result;
  EXPECT_NE(result.find("TLSv1.3"), std::string::npos) << result;
  EXPECT_TRUE(channel.Close());
}

TEST_F(TlsChannelTest, HelloArrivingInPiecesIsCollected) {
  const int fd = StartClient("pieces");
  ASSERT_GE(fd, 0);
  TlsChannel channel;
  // The channel gets only the 5 header bytes and has to receive the record's body from the socket
  // itself.
  ASSERT_TRUE(StartChannel(channel, fd, /*headerOnly=*/true));
  char buffer[100] = {};
  ASSERT_EQ(channel.Read(buffer, sizeof buffer), 12);
  EXPECT_EQ(std::string(buffer, 12), "after-pieces");
  EXPECT_TRUE(channel.Write("done", 4));
  const std::string result = ClientResult();
  EXPECT_NE(result.find("\"reply\": \"done\""), std::string::npos) << result;
  channel.Close();
}

// Both protocol versions serve the SHA-1 signed certificate, and the rest of
// a record is handed out without another receive.
class TlsVersionTest : public TlsChannelTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TlsVersionTest, RestOfARecordComesFromTheChannel) {
  const int fd = StartClient("split", GetParam());
  ASSERT_GE(fd, 0);
  TlsChannel channel;
  ASSERT_TRUE(StartChannel(channel, fd));
  std::vector<std::uint8_t> received(1000);
  ASSERT_EQ(channel.Read(received.data(), 10), 10);
  // The client now waits for our reply, so nothing more can arrive.
  pollfd entry{fd, POLLIN, 0};
  // A socket that stays silent for 200 ms shows that the remaining 990 bytes are already in the
  // channel.
  ASSERT_EQ(::poll(&entry, 1, 200), 0);
  // Asking for more than is left returns the 990 bytes at hand instead of waiting for 5000.
  ASSERT_EQ(channel.Read(received.data() + 10, 5000), 990);
  for (std::size_t i = 0; i < received.size(); ++i) {
    // The pattern restarts every 251 bytes (index 250 holds 250, index 251 holds 0). That is out
    // of step with power-of-two block sizes, so a shifted or repeated block shows up.
    ASSERT_EQ(received[i], i % 251) << i;
  }
  // An empty write succeeds and must leave no trace in the client's reply, which is checked below.
  EXPECT_TRUE(channel.Write("", 0));
  EXPECT_TRUE(channel.Write("ok..", 4));
  const std::string result = ClientResult();
  EXPECT_NE(result.find("\"reply\": \"ok..\""), std::string::npos) << result;
  EXPECT_NE(result.find(std::string("TLSv") + GetParam()), std::string::npos) << result;
  EXPECT_NE(result.find("\"peer\": \"" + ServedId(channel) + "\""), std::string::npos) << result;
  channel.Close();
}

// The value serves both as the client's --tls argument and as the version text expected in its
// result.
INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest, ::testing::Values("1.2", "1.3"));

TEST_F(TlsChannelTest, OperatorCertificateIsServedInsteadOfTheOwnOne) {
  // Ours exists first; the operator's is added later with the name in
  // another letter case.
  ASSERT_EQ(ServerCredentials().Acquire("gwtest"), SEC_E_OK);
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr certificate(X509_new());
  X509_set_version(certificate.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 42);
  // Differs from the acquired name "gwtest" in letter case and by the domain behind it, and is
  // still expected to be chosen.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("GwTest.home.example"), -1, -1, 0);
  // Issuer equals subject: the certificate is self-signed.
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
  // Starts a minute in the past, so that it is valid at once; it ends a day (86400 seconds) from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
  // Has to precede signing, because the signature covers the public key.
  X509_set_pubkey(certificate.get(), key.get());
  // X509_sign returns the signature's size, and 0 on failure.
  ASSERT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);
  const std::string container = NewKeyContainerName();
  // The store entry refers to the private key by this container name, so the key is stored before
  // the certificate is added.
  ASSERT_TRUE(CreateKeyContainer(container, key.get()));
  CertStore store;
  ASSERT_TRUE(store.Open(kServerCertificateStore, true));
  std::string id;
  ASSERT_TRUE(store.Add(certificate.get(), container, &id));

  const int fd = StartClient("split");
  ASSERT_GE(fd, 0);
  TlsChannel channel;
  const bool started = StartChannel(channel, fd);
  // Done before the assertion on started, which would leave the function and keep the certificate
  // in the store. The running channel goes on with the one it has loaded.
  store.Remove(id);  // the other tests of this suite serve our own again
  ASSERT_TRUE(started);
  std::vector<std::uint8_t> received(1000);
  ASSERT_EQ(channel.Read(received.data(), 1000), 1000);
  EXPECT_TRUE(channel.Write("ok..", 4));
  const std::string result = ClientResult();
  EXPECT_NE(result.find("\"peer\": \"" + id + "\""), std::string::npos) << result;
  channel.Close();
}

TEST_F(TlsChannelTest, LargeWriteGoesOutAsSeveralFullRecords) {
  const int fd = StartClient("bulk");
  ASSERT_GE(fd, 0);
  TlsChannel channel;
  ASSERT_TRUE(StartChannel(channel, fd));
  char go[8] = {};
  ASSERT_EQ(channel.Read(go, sizeof go), 2);
  // 102400 = 6 * 16384 + 4096, which gives the record counts checked at the end.
  std::vector<std::uint8_t> data(102400);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i % 251);
  }
  ASSERT_TRUE(channel.Write(data.data(), static_cast<std::int32_t>(data.size())));
  const std::string result = ClientResult();
  EXPECT_NE(result.find("\"intact\": true"), std::string::npos) << result;
  // Six records of 16384 bytes of data (plus the record's own overhead) and
  // one of the remaining 4096; the session tickets are the small ones.
  const std::size_t list = result.find("\"records\": [");
  ASSERT_NE(list, std::string::npos) << result;
  int full = 0;
  int rest = 0;
  // Skips the 12 characters of the key and bracket, then walks the numbers. With "[16401, 4113]"
  // the first pass counts a full record, moves to the comma and 2 further to the next number; the
  // second counts the rest and stops at the bracket.
  for (std::size_t at = list + 12; at < result.size() && result[at] != ']';) {
    const long length = std::strtol(result.c_str() + at, nullptr, 10);
    EXPECT_LE(length, 16384 + 256);
    // A full record is longer than its 16384 bytes of data because header and authentication tag
    // are added.
    full += length > 16384 ? 1 : 0;
    rest += length > 4096 && length < 4096 + 256 ? 1 : 0;
    at = result.find_first_of(",]", at);
    at += result[at] == ',' ? 2 : 0;
  }
  EXPECT_EQ(full, 6) << result;
  EXPECT_EQ(rest, 1) << result;
  channel.Close();
}

TEST_F(TlsChannelTest, ClientCloseNotificationIsAnswered) {
  const int fd = StartClient("client-close");
  ASSERT_GE(fd, 0);
  TlsChannel channel;
  ASSERT_TRUE(StartChannel(channel, fd));
  char buffer[16] = {};
  ASSERT_EQ(channel.Read(buffer, sizeof buffer), 3);
  // Zero means the client's close notification was read, not that data is pending.
  EXPECT_EQ(channel.Read(buffer, sizeof buffer), 0);
  // The session is over: nothing more to read or write.
  EXPECT_EQ(channel.Read(buffer, sizeof buffer), 0);
  EXPECT_FALSE(channel.Write("late", 4));
  EXPECT_FALSE(channel.Close()) << "no notification of ours is left to send";
  // The socket is given up even though Close returned false.
  EXPECT_EQ(channel.Handle(), INVALID_SOCKET);
  // Read only after Close, since the client can see the end of the stream only once the socket is
  // closed.
  const std::string result = ClientResult();
  EXPECT_NE(result.find("\"answered\": true"), std::string::npos) << result;
  EXPECT_NE(result.find("\"eof\": true"), std::string::npos) << result;
}

TEST_F(TlsChannelTest, CloseSendsNotificationThenClosesTheSocket) {
  const int fd = StartClient("server-close");
  ASSERT_GE(fd, 0);
  TlsChannel channel;
  ASSERT_TRUE(StartChannel(channel, fd));
  char buffer[16] = {};
  ASSERT_EQ(channel.Read(buffer, sizeof buffer), 8);
  EXPECT_TRUE(channel.Close());
  EXPECT_EQ(channel.Handle(), INVALID_SOCKET);
  // Follows Close for the same reason: both the notification and the end of stream come from it.
  const std::string result = ClientResult();
  EXPECT_NE(result.find("\"close_notify\": true"), std::string::npos) << result;
  EXPECT_NE(result.find("\"eof\": true"), std::string::npos) << result;
}

TEST_F(TlsChannelTest, CloseAfterTheClientVanishedStillClosesTheSocket) {
  const int fd = StartClient("vanish");
  ASSERT_GE(fd, 0);
  TlsChannel channel;
  ASSERT_TRUE(StartChannel(channel, fd));
  char buffer[16] = {};
  ASSERT_EQ(channel.Read(buffer, sizeof buffer), 4);
  ASSERT_TRUE(channel.Write("ack", 3));
  const std::string result = ClientResult();  // the client has reset the connection
  ASSERT_NE(result.find("\"reply\": \"ack\""), std::string::npos) << result;
  // The result is left unchecked, because the peer is gone and only the release of the socket
  // matters here.
  channel.Close();
  EXPECT_EQ(channel.Handle(), INVALID_SOCKET);
  // Asks the kernel about the old descriptor number: EBADF proves that it was really closed and
  // not merely forgotten by the channel.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(TlsChannelTest, StartRefusesOversizedInputAndMissingCredentials) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // One byte more than the channel's receive buffer can hold.
  std::vector<std::uint8_t> tooMuch(TlsChannel::kReceiveBufferSize + 1, 0x16);
  TlsChannel oversized;
  ASSERT_EQ(oversized.Credentials().Acquire("gwtest"), SEC_E_OK);
  EXPECT_FALSE(oversized.Start(pair[0], tooMuch.data(), static_cast<std::int32_t>(tooMuch.size())));
  char buffer[4];
  // After a refused start, reading yields 0 and writing fails, as on a finished session.
  EXPECT_EQ(oversized.Read(buffer, sizeof buffer), 0);
  EXPECT_FALSE(oversized.Write("x", 1));
  oversized.Close();

  TlsChannel unacquired;
  EXPECT_FALSE(unacquired.Start(pair[1], nullptr, 0));
  unacquired.Close();
}

TEST_F(TlsChannelTest, GarbageInsteadOfAHelloFailsTheHandshake) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  TlsChannel channel;
  // The record itself is complete (length 4, all present), but the hello inside declares a length
  // of 0 and so lacks its fields. The handshake therefore fails on the content instead of waiting
  // for more bytes.
  ASSERT_EQ(channel.Credentials().Acquire("gwtest"), SEC_E_OK);
  // A handshake record whose client hello is cut short.
  const std::uint8_t hello[] = {0x16, 0x03, 0x01, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00};
  EXPECT_FALSE(channel.Start(pair[0], hello, sizeof hello));
  // The peer is told why: an alert record (type 21).
  std::uint8_t alert[7] = {};
  // 5 bytes of record header plus the alert's level and description. No waiting is needed, as the
  // alert is sent before Start returns.
  ASSERT_EQ(::recv(pair[1], alert, sizeof alert, MSG_DONTWAIT), 7);
  EXPECT_EQ(alert[0], 21);
  channel.Close();
  ::close(pair[1]);
}

}  // namespace
}  // namespace obgw
