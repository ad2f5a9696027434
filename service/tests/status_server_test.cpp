// The status socket: who may connect, what a reader gets, and what is left
// behind; a gateway that is gone must not keep the next one from answering,
// and one that still answers must not be taken over.
#include "service/status_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "service/metrics_server.h"
#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

class StatusServerTest : public ::testing::Test {
 protected:
  // A fresh root for each test, in place before the test body asks for StatusSocketPath.
  testsupport::TempSystemRoot root_{"status"};

  static bool Exists(const std::string& path) {
    struct stat info {};
    // lstat does not follow links, so a dangling link still counts as present; a failure of any
    // kind reads as absent.
    return ::lstat(path.c_str(), &info) == 0;
  }
};

TEST_F(StatusServerTest, AnswersEachReaderWithAFreshDocumentThenRemovesItsSocket) {
  const std::string path = StatusSocketPath("Gw");
  EXPECT_EQ(path, root_.path() + "/run/Gw.sock");
  // Atomic because the callback runs while the test thread is blocked in ReadStatusDocument;
  // declared before the server, so the captured counter outlives it.
  std::atomic<int> asked{0};
  StatusServer server;
  std::string error;
  ASSERT_TRUE(server.Start(
      path, [&asked] { return "{\"asked\":" + std::to_string(++asked) + "}\n"; }, error))
      << error;

  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask keeps the setuid, setgid and sticky bits too, so one of those set would also fail the
  // comparison.
  EXPECT_EQ(info.st_mode & 07777, 0660U);
  ASSERT_EQ(::stat((root_.path() + "/run").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750U);

  // The callback counts up before it formats: the first reader gets 1 and the second 2. A document
  // built once and kept would answer 1 twice.
  for (const char* expected : {"{\"asked\":1}\n", "{\"asked\":2}\n"}) {
    std::string document;
    ASSERT_TRUE(ReadStatusDocument(path, document, error)) << error;
    EXPECT_EQ(document, expected);
  }

  server.Stop();
  EXPECT_FALSE(Exists(path));
  std::string document;
  EXPECT_FALSE(ReadStatusDocument(path, document, error));
  // ENOENT tells a removed socket file from one left without a listener, which would give
  // ECONNREFUSED; errno is checked before another call can change it.
  EXPECT_EQ(errno, ENOENT);
  server.Stop();  // a second stop does nothing
}

TEST_F(StatusServerTest, ReplacesTheSocketOfAGoneGatewayButNotOneThatAnswers) {
  const std::string path = StatusSocketPath("Gw");
  std::string error;
  {
    // A socket bound and never listened on: what a killed gateway leaves.
    ASSERT_TRUE(std::filesystem::create_directories(root_.path() + "/run"));
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (void)std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // bind creates the file and closing the descriptor does not remove it, so the path remains
    // with nobody behind it.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    std::string document;
    EXPECT_FALSE(ReadStatusDocument(path, document, error));
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  StatusServer first;
  // The stale file is still there, and a plain bind on an existing path fails with EADDRINUSE, so
  // success here means Start cleared it first.
  ASSERT_TRUE(first.Start(
      path, [] { return std::string("first"); }, error))
      << error;

  StatusServer second;
  EXPECT_FALSE(second.Start(
      path, [] { return std::string("second"); }, error));
  EXPECT_NE(error.find("another running gateway"), std::string::npos) << error;
  std::string document;
  ASSERT_TRUE(ReadStatusDocument(path, document, error)) << error;
  EXPECT_EQ(document, "first");
  second.Stop();  // must not remove the first one's socket
  EXPECT_TRUE(Exists(path));
}

TEST_F(StatusServerTest, ARequestLineGoesToTheCommandWithTheAskersUid) {
  const std::string path = StatusSocketPath("Gw");
  StatusServer server;
  std::string seen;
  // A start value that the callback has to overwrite for the comparison with getuid to hold.
  uid_t seenUid = 12345;
  server.SetCommand([&](const std::string& request, uid_t uid) {
    seen = request;
    seenUid = uid;
    return std::string("{\"done\":true}");
  });
  std::string error;
  ASSERT_TRUE(server.Start(
      path, [] { return std::string("{\"document\":1}"); }, error))
      << error;

  std::string answer;
  ASSERT_TRUE(AskStatusServer(path, "end-sessions all", answer, error)) << error;
  EXPECT_EQ(answer, "{\"done\":true}");
  EXPECT_EQ(seen, "end-sessions all");
  EXPECT_EQ(seenUid, ::getuid());
  // A reader of the document is not taken for a request.
  ASSERT_TRUE(ReadStatusDocument(path, answer, error)) << error;
  EXPECT_EQ(answer, "{\"document\":1}");

  // A reader that sends nothing and keeps its side open still gets the
  // document, after the short wait for a request.
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The extra byte takes the terminating zero along.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::string quiet;
  char buffer[256];
  ssize_t n = 0;
  // The document may come in pieces, so reading goes on until the server closes its side (0); an
  // error also ends the loop and then shows as a text mismatch.
  while ((n = ::recv(socket, buffer, sizeof buffer, 0)) > 0) {
    quiet.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(socket);
  EXPECT_EQ(quiet, "{\"document\":1}");
  // Still the earlier request: the silent connection was not passed to the command as an empty
  // one.
  EXPECT_EQ(seen, "end-sessions all");
}

TEST_F(StatusServerTest, LeavesAPathThatIsNoSocketAlone) {
  const std::string path = StatusSocketPath("Gw");
  ASSERT_TRUE(std::filesystem::create_directories(root_.path() + "/run"));
  // The temporary stream closes at the end of this statement, so the file is complete before Start
  // looks at the path.
  std::ofstream(path) << "not a socket";
  StatusServer server;
  std::string error;
  EXPECT_FALSE(server.Start(
      path, [] { return std::string(); }, error));
  EXPECT_NE(error.find("no socket"), std::string::npos) << error;
  EXPECT_TRUE(Exists(path));
}

TEST(MetricsAddress, OnlyLoopbackWithAPort) {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string error;
  for (const char* good : {"127.0.0.1:9464", "127.5.6.7:1", "[::1]:65535"}) {
    EXPECT_TRUE(ParseMetricsAddress(good, address, length, error)) << good << ": " << error;
  }
  ASSERT_TRUE(ParseMetricsAddress("[::1]:9464", address, length, error));
  EXPECT_EQ(address.ss_family, AF_INET6);
  EXPECT_EQ(length, sizeof(sockaddr_in6));
  for (const char* bad : {"0.0.0.0:9464", "192.168.1.2:80", "128.0.0.1:80", "[::]:80", "[2001:db8::1]:80",
                          "[::ffff:127.0.0.1]:80", "::1:80", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536",
                          "127.0.0.1:-1", "127.0.0.1:80x", "localhost:80", "[::1]80", ""}) {
    // Cleared on each pass, so that the message of the previous address cannot satisfy the check
    // below.
    error.clear();
    EXPECT_FALSE(ParseMetricsAddress(bad, address, length, error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

}  // namespace
}  // namespace obgw
