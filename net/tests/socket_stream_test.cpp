/*
 * Exercises the socket wrapper and its pending buffer on real descriptors: local socket pairs for
 * plain data, and loopback TCP where a reset or a connect is needed. A failed call leaves its
 * error for LastError and, unless it is a reset, a line for the diagnostic output, which
 * DiagnosticCapture collects. Attach hands a descriptor over to the stream; the helper that held
 * it is then set to -1 so that it is closed once. Cases that need a peer working at the same time
 * run it on a thread and join before reading its results.
 */
#include "net/socket_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace obgw {
namespace {

// Collects what ReportSocketFailure hands to the diagnostic output.
class DiagnosticCapture {
 public:
  // Setting an output returns the one before it, which the destructor puts back. The callback
  // holds this, so the object must not be copied and the hook must not outlive it.
  DiagnosticCapture() {
    previous_ = SetSocketDiagnosticOutput([this](const char* title, const char* message) {
      lines_.push_back(std::string(title) + ": " + message);
    });
  }
  ~DiagnosticCapture() { SetSocketDiagnosticOutput(previous_); }
  DiagnosticCapture(const DiagnosticCapture&) = delete;
  DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  SocketDiagnosticOutput previous_;
  std::vector<std::string> lines_;
};

// Two connected ends, closed on destruction unless they are -1. A test that gives an end away has
// to set it to -1, since a second close could hit an unrelated descriptor that got the same
// number.
struct SocketPair {
  int a = -1;
  int b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) {
      ::close(a);
    }
    if (b >= 0) {
      ::close(b);
    }
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
};

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listening loopback socket on a free port.
struct LoopbackListener {
  SocketStream stream;
  sockaddr_in address{};
  LoopbackListener() {
    EXPECT_TRUE(stream.Create(AF_INET, SOCK_STREAM, 0, SD_BOTH));
    address = Loopback(0);
    EXPECT_EQ(0, ::bind(stream.Handle(), reinterpret_cast<sockaddr*>(&address), sizeof address));
    socklen_t size = sizeof address;
    // Binding to port 0 lets the system choose a free port. Reading the address back fills in that
    // port, which the clients need to connect.
    EXPECT_EQ(0, ::getsockname(stream.Handle(), reinterpret_cast<sockaddr*>(&address), &size));
    EXPECT_TRUE(stream.Listen(-1));
  }
  ~LoopbackListener() { stream.Close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
};

TEST(PendingBufferTest, KeepsWhatDoesNotFitAndHandsItOutInOrder) {
  PendingBuffer pending;
  const std::uint8_t ten[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  std::uint8_t out[16] = {};
  std::uint8_t* cursor = out;
  std::int32_t room = 4;
  // Put copies what fits, moves cursor and room along, and keeps the rest: of 10 bytes with room
  // for 4, 4 go out and 6 stay pending.
  EXPECT_EQ(4, pending.Put(ten, 10, cursor, room));
  EXPECT_EQ(out + 4, cursor);
  EXPECT_EQ(0, room);
  EXPECT_EQ(0, std::memcmp(out, "0123", 4));
  EXPECT_EQ(6, pending.Available());

  std::uint8_t taken[8] = {};
  EXPECT_EQ(4, pending.Take(taken, 4));
  EXPECT_EQ(0, std::memcmp(taken, "4567", 4));
  // Asking for more than is left gives what there is: 2 bytes of the 4 wanted.
  EXPECT_EQ(2, pending.Take(taken, 4));
  EXPECT_EQ(0, std::memcmp(taken, "89", 2));
  EXPECT_EQ(0, pending.Available());
  EXPECT_EQ(0, pending.Take(taken, 4));

  // Nothing, or no room at all: nothing copied, nothing or everything kept.
  room = 4;
  // A null source counts as nothing even with a length of 3, so no bytes are kept for it and the
  // room stays at 4.
  EXPECT_EQ(0, pending.Put(nullptr, 3, cursor, room));
  EXPECT_EQ(0, pending.Put(ten, 0, cursor, room));
  EXPECT_EQ(4, room);
  EXPECT_EQ(0, pending.Available());
}

TEST(PendingBufferTest, NewBytesGoBehindThoseStillPending) {
  PendingBuffer pending;
  std::uint8_t* cursor = nullptr;
  std::int32_t room = 0;
  const std::uint8_t first[] = {'a', 'b', 'c', 'd'};
  // With no room the cursor is not written through, so it may be null; all 4 bytes become pending.
  EXPECT_EQ(0, pending.Put(first, 4, cursor, room));
  std::uint8_t taken[8] = {};
  EXPECT_EQ(2, pending.Take(taken, 2));  // "cd" still pending

  const std::uint8_t more[] = {'x', 'y', 'z'};
  EXPECT_EQ(0, pending.Put(more, 3, cursor, room));
  // Two bytes left over plus three new ones. The "ab" already taken must not come back when the
  // buffer makes space.
  EXPECT_EQ(5, pending.Available());
  EXPECT_EQ(5, pending.Take(taken, sizeof taken));
  EXPECT_EQ(0, std::memcmp(taken, "cdxyz", 5));
  EXPECT_EQ(0, pending.Available());
}

TEST(SocketStreamTest, NewStreamHasNoSocketAndCloseCallsNothing) {
  DiagnosticCapture capture;
  SocketStream stream;
  EXPECT_FALSE(stream.IsSecure());
  EXPECT_EQ(INVALID_SOCKET, stream.Handle());
  EXPECT_EQ(SD_BOTH, stream.ShutdownModeValue());
  // The error is cleared first, so a close attempted on the invalid handle would show up below.
  SetLastSocketError(0);
  EXPECT_TRUE(stream.Close());
  EXPECT_EQ(0, LastSocketError());
  EXPECT_TRUE(capture.lines().empty());
}

TEST(SocketStreamTest, SendAllOfNothingReturnsTheLengthWithoutACall) {
  DiagnosticCapture capture;
  SocketStream stream;  // no socket: any real call would fail and be reported
  SetLastSocketError(0);
  EXPECT_EQ(0, stream.SendAll("x", 0));
  // The length comes back even when it is negative, so a caller that compares the result with the
  // length sees success.
  EXPECT_EQ(-3, stream.SendAll("x", -3));
  EXPECT_TRUE(stream.Write("x", 0));
  iovec* none = nullptr;
  std::uint32_t count = 0;
  EXPECT_EQ(0, stream.SendBuffers(none, count, 0));
  EXPECT_EQ(0, LastSocketError());
  EXPECT_TRUE(capture.lines().empty());
}

// Counts the calls that arrive through the virtual Close, which shows that Attach lets go of its
// old socket by way of the override.
class CountingStream : public SocketStream {
 public:
  bool Close() override {
    ++closes;
    return SocketStream::Close();
  }
  int closes = 0;
};

TEST(SocketStreamTest, AttachClosesTheSocketHeldBefore) {
  SocketPair first;
  SocketPair second;
  CountingStream stream;
  stream.Attach(first.a);
  // The first Attach finds no socket held, so there is nothing to close.
  EXPECT_EQ(0, stream.closes);
  stream.Attach(second.a);
  first.a = -1;  // closed by Attach
  EXPECT_EQ(1, stream.closes);
  EXPECT_EQ(second.a, stream.Handle());
  char byte;
  // A return of 0 means end of stream. If the old socket were still open, this receive would block
  // instead.
  EXPECT_EQ(0, ::recv(first.b, &byte, 1, 0));  // the old peer sees the end
  EXPECT_TRUE(stream.Close());
  second.a = -1;
  EXPECT_EQ(INVALID_SOCKET, stream.Handle());
}

TEST(SocketStreamTest, LastErrorPrefersAStoredMappingError) {
  SocketStream stream;
  // This failure leaves a socket error behind, which the rest of the test needs in order to see it
  // covered and uncovered again.
  EXPECT_FALSE(stream.Listen(5));  // no socket: EBADF
  EXPECT_EQ(static_cast<std::uint32_t>(EBADF), stream.LastError());

  stream.SetMappingError(0x40000003);
  // While a mapping error is stored, LastError gives the general code and TakeError the value
  // itself. Taking it also clears it, so the second TakeError gives 0 and EBADF shows through
  // again.
  EXPECT_EQ(ERROR_SERVICE_SPECIFIC_ERROR, stream.LastError());
  EXPECT_EQ(0x40000003U, stream.TakeError());
  EXPECT_EQ(0U, stream.TakeError());
  EXPECT_EQ(static_cast<std::uint32_t>(EBADF), stream.LastError());
}

TEST(SocketStreamTest, LastSocketErrorBelongsToTheCallingThread) {
  errno = EBADF;
  ReportSocketFailure("send");
  // Starts at -1 so that the 0 expected from the new thread can't be mistaken for a value that was
  // not written.
  int other = -1;
  std::thread([&other] { other = LastSocketError(); }).join();
  EXPECT_EQ(0, other);
  EXPECT_EQ(EBADF, LastSocketError());
}

TEST(SocketStreamTest, FailureHookIsSilentOnlyForAReset) {
  DiagnosticCapture capture;
  errno = ECONNRESET;
  ReportSocketFailure("recv");
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(ECONNRESET, LastSocketError());
  // Reporting must leave errno as it was, because the code after a failed call may still read it.
  EXPECT_EQ(ECONNRESET, errno);

  errno = ENOTCONN;
  ReportSocketFailure("shutdown");
  ASSERT_EQ(1U, capture.lines().size());
  EXPECT_EQ("Error: shutdown failed! Error: " + std::to_string(ENOTCONN), capture.lines()[0]);
  EXPECT_EQ(ENOTCONN, errno);
}

TEST(SocketStreamTest, PeerResetIsReportedSilently) {
  DiagnosticCapture capture;
  LoopbackListener listener;
  SocketStream client;
  ASSERT_TRUE(client.Create(AF_INET, SOCK_STREAM, 0, SD_RECEIVE));
  ASSERT_TRUE(client.Connect(listener.address));
  sockaddr_in peer{};
  int handle = -1;
  ASSERT_TRUE(listener.stream.Accept(peer, handle));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), peer.sin_addr.s_addr);

  SocketStream server;
  server.Attach(handle);
  sockaddr_in seen{};
  ASSERT_TRUE(server.PeerAddress(seen));
  // Both ports are in network order, so they compare directly. A match shows that PeerAddress
  // describes the client that Accept reported.
  EXPECT_EQ(peer.sin_port, seen.sin_port);

  // An abortive close of the client resets the connection (its shutdown
  // mode sends nothing before the reset).
  linger abort{1, 0};
  // Lingering switched on with a time of 0 makes close send a reset in place of the normal end, so
  // the server's read fails with ECONNRESET and does not return 0.
  ASSERT_EQ(0, ::setsockopt(client.Handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort));
  EXPECT_TRUE(client.Close());
  char buffer[16];
  EXPECT_EQ(-1, server.Read(buffer, sizeof buffer));
  EXPECT_EQ(static_cast<std::uint32_t>(ECONNRESET), server.LastError());
  EXPECT_TRUE(capture.lines().empty());
  server.Close();
}

TEST(SocketStreamTest, WritingToAVanishedPeerFailsWithoutASignal) {
  struct sigaction current {};
  ASSERT_EQ(0, ::sigaction(SIGPIPE, nullptr, &current));
  EXPECT_EQ(SIG_IGN, current.sa_handler);  // the start-up ran before main

  // Even with the default action back, no send may raise SIGPIPE.
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  // Under the default action a raised SIGPIPE would end the whole test program, so getting past
  // the three sends below is itself the check.
  ASSERT_EQ(0, ::sigaction(SIGPIPE, &fatal, nullptr));
  SocketPair pair;
  SocketStream stream;
  stream.Attach(pair.a);
  pair.a = -1;
  ::close(pair.b);
  pair.b = -1;
  EXPECT_FALSE(stream.Write("hello", 5));
  EXPECT_EQ(static_cast<std::uint32_t>(EPIPE), stream.LastError());
  char text[] = "x";
  iovec one{text, 1};
  iovec* buffers = &one;
  std::uint32_t count = 1;
  EXPECT_EQ(-1, stream.SendBuffers(buffers, count, 0));
  // Nothing was sent, so the array still describes the whole piece.
  EXPECT_EQ(1U, count);
  EXPECT_EQ(-1, stream.Send("x", 1, 0));
  // The disposition found at the start is put back, since it holds for the whole process and later
  // tests depend on it.
  ASSERT_EQ(0, ::sigaction(SIGPIPE, &current, nullptr));
  stream.Close();
}

TEST(SocketStreamTest, SendBuffersAdvancesTheArrayPastPartialSends) {
  SocketPair pair;
  // A small send buffer makes sure that the 300000-byte body cannot go out in one piece.
  int small = 4096;
  ASSERT_EQ(0, ::setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  SocketStream stream;
  stream.Attach(pair.a);
  pair.a = -1;

  // Header, an empty piece, a body far larger than the socket holds, trailer, empty.
  std::string header = "HEAD";
  std::string body(300000, '\0');
  // The letters repeat every 26 bytes, so bytes that are lost, doubled or out of order show up in
  // the comparison.
  for (size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>('a' + i % 26);
  }
  std::string trailer = "TAIL";
  std::vector<iovec> pieces = {{header.data(), header.size()},
                               {nullptr, 0},
                               {body.data(), body.size()},
                               {trailer.data(), trailer.size()},
                               {nullptr, 0}};
  const std::string expected = header + body + trailer;

  // Without waiting, only part fits: the array shows exactly what is left.
  iovec* buffers = pieces.data();
  std::uint32_t count = static_cast<std::uint32_t>(pieces.size());
  EXPECT_EQ(-1, stream.SendBuffers(buffers, count, MSG_DONTWAIT));
  EXPECT_EQ(static_cast<std::uint32_t>(EAGAIN), stream.LastError());
  ASSERT_GT(count, 0U);
  // The end of the array stays put while its start moves forward. If 4004 bytes had gone out, the
  // header would be passed, buffers would point at the body with 296000 bytes left, and count
  // would be 3.
  EXPECT_EQ(pieces.data() + pieces.size(), buffers + count);
  size_t left = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    left += buffers[i].iov_len;
  }
  ASSERT_GT(left, 0U);
  ASSERT_LT(left, expected.size());
  const size_t sentSoFar = expected.size() - left;
  std::string unsent;
  for (std::uint32_t i = 0; i < count; ++i) {
    unsent.append(static_cast<const char*>(buffers[i].iov_base), buffers[i].iov_len);
  }
  EXPECT_TRUE(unsent == expected.substr(sentSoFar)) << "the array starts at the first unsent byte";

  // A slow reader drains while the rest goes out in several sends.
  std::string received;
  // The reader has to run alongside the send: the socket can't hold the rest, so a blocking send
  // without it would not finish. It alone touches received until the join.
  std::thread reader([&] {
    char chunk[1000];
    ssize_t n;
    while ((n = ::recv(pair.b, chunk, sizeof chunk, 0)) > 0) {
      received.append(chunk, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  const std::int32_t rest = stream.SendBuffers(buffers, count, 0);
  // The result counts the bytes of this call, not those that went out in the first attempt.
  EXPECT_EQ(static_cast<std::int32_t>(left), rest);
  EXPECT_EQ(0U, count);
  // Closing first gives the reader its end of stream; joining before that would wait for ever.
  stream.Close();
  reader.join();
  EXPECT_TRUE(received == expected);
}

// Reads a limit back from the socket itself in whole seconds; 0 means no limit is set.
std::int64_t LimitOn(int socket, int option) {
  timeval value{};
  socklen_t size = sizeof value;
  EXPECT_EQ(0, ::getsockopt(socket, SOL_SOCKET, option, &value, &size));
  return value.tv_sec;
}

// A limit goes on the socket when a call waits, not before: calls that find
// the socket ready leave whatever it carries (here a limit it came with, as
// an accepted socket inherits the listening socket's), a call that waits
// waits under the limit asked for.
TEST(SocketStreamTest, WaitLimitsGoOnTheSocketOnlyWhenACallWaits) {
  SocketPair pair;
  const timeval inherited{7, 0};
  ASSERT_EQ(0, ::setsockopt(pair.a, SOL_SOCKET, SO_RCVTIMEO, &inherited, sizeof inherited));
  int small = 4096;
  ASSERT_EQ(0, ::setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
  SocketStream stream;
  stream.Attach(pair.a);
  // The stream owns the descriptor from here on; the number is kept just for looking at its
  // options.
  const int socket = pair.a;
  pair.a = -1;
  stream.LimitReceives(1);
  stream.LimitSends(1);

  ASSERT_EQ(2, ::send(pair.b, "hi", 2, 0));
  char got[8];
  EXPECT_EQ(2, stream.Receive(got, sizeof got, 0));
  EXPECT_EQ(2, stream.Send("ok", 2, 0));
  // Both calls could finish at once, so the 7 seconds it came with are untouched and the send side
  // still has no limit.
  EXPECT_EQ(7, LimitOn(socket, SO_RCVTIMEO));
  EXPECT_EQ(0, LimitOn(socket, SO_SNDTIMEO));

  // Nothing to read and a peer that reads nothing: both calls wait, under
  // their limits, and fail.
  EXPECT_EQ(-1, stream.Receive(got, sizeof got, 0));
  EXPECT_EQ(static_cast<std::uint32_t>(EAGAIN), stream.LastError());
  EXPECT_EQ(1, LimitOn(socket, SO_RCVTIMEO));
  // A mebibyte is more than the socket takes with nobody reading. Some of it goes out, then the
  // wait runs into its limit and SendAll fails as a whole.
  const std::string lots(1 << 20, 'x');
  EXPECT_EQ(-1, stream.SendAll(lots.data(), static_cast<std::int32_t>(lots.size())));
  EXPECT_EQ(static_cast<std::uint32_t>(EAGAIN), stream.LastError());
  EXPECT_EQ(1, LimitOn(socket, SO_SNDTIMEO));

  // Another socket attached: its limits are its own until a call waits.
  SocketPair next;
  stream.Attach(next.a);
  next.a = -1;
  // The one-second limit asked for earlier still holds after Attach, but the new socket doesn't
  // carry it yet. The stream has to set it again, or this receive would wait without end.
  EXPECT_EQ(-1, stream.Receive(got, sizeof got, 0));
  EXPECT_EQ(1, LimitOn(stream.Handle(), SO_RCVTIMEO));
  stream.Close();
}

TEST(SocketStreamTest, InterruptWakesABlockedReceiveAndStopsLaterConnects) {
  LoopbackListener listener;
  SocketStream client;
  ASSERT_TRUE(client.Create(AF_INET, SOCK_STREAM, 0, SD_BOTH));
  ASSERT_TRUE(client.Connect(listener.address));
  sockaddr_in peer{};
  int handle = -1;
  ASSERT_TRUE(listener.stream.Accept(peer, handle));
  SocketStream server;
  server.Attach(handle);

  // A time of zero makes the wait a mere look: nothing has arrived, so it returns 0 at once.
  timeval none{0, 0};
  EXPECT_EQ(0, client.WaitReadable(&none));
  // 99 is more than the 8-byte buffer can give, so it can't pass for a result of Read.
  std::int32_t got = 99;
  std::thread blocked([&] {
    char buffer[8];
    got = client.Read(buffer, sizeof buffer);
  });
  // Gives the thread time to enter the receive, so that the interrupt meets a call that is already
  // blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.Interrupt();
  blocked.join();
  // An interrupted read looks like the end of the stream, not like an error; IsInterrupted is what
  // tells the two apart.
  EXPECT_EQ(0, got);
  EXPECT_TRUE(client.IsInterrupted());

  // A new socket does not lift the interruption. Connect still refuses with ECANCELED, so a thread
  // that was about to reconnect is stopped as well.
  ASSERT_TRUE(client.Create(AF_INET, SOCK_STREAM, 0, SD_BOTH));
  EXPECT_FALSE(client.Connect(listener.address));
  EXPECT_EQ(static_cast<std::uint32_t>(ECANCELED), client.LastError());
  client.Close();
  server.Close();
}

TEST(SocketStreamTest, WaitReadableSeesData) {
  SocketPair pair;
  SocketStream stream;
  stream.Attach(pair.a);
  pair.a = -1;
  timeval zero{0, 0};
  EXPECT_EQ(0, stream.WaitReadable(&zero));
  ASSERT_EQ(3, ::send(pair.b, "abc", 3, 0));
  // A null time waits without limit, which returns here because the three bytes are already there.
  EXPECT_EQ(1, stream.WaitReadable(nullptr));
  char buffer[8];
  EXPECT_EQ(3, stream.Read(buffer, sizeof buffer));
  stream.Close();
  EXPECT_EQ(-1, stream.WaitReadable(nullptr)) << "no socket is an error, not a wait for ever";
  EXPECT_EQ(static_cast<std::uint32_t>(EBADF), stream.LastError());
}

}  // namespace
}  // namespace obgw
