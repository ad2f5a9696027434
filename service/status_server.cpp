#include "service/status_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/os/system_root.h"

namespace obgw {

namespace {

// A reader that stops reading must not hold the answering thread.
constexpr int kSendTimeoutSeconds = 2;
constexpr int kReadTimeoutSeconds = 10;
// How long the server waits for a request line: a reader of the document
// closes its sending side at once, one of old sends nothing.
constexpr int kRequestWaitMilliseconds = 200;
constexpr std::size_t kRequestLimit = 512;

// The request line a client sent, "" when it sent none (the document).
std::string ReadRequest(int client) {
  std::string request;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMilliseconds);
  while (request.size() < kRequestLimit) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    pollfd readable{client, POLLIN, 0};
    if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) {
      return "";
    }
    char buffer[256];
    const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) {
      return "";
    }
    request.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = request.find('\n');
    if (end != std::string::npos) {
      return request.substr(0, end);
    }
  }
  return "";
}

// The path needs room for its terminating null: with the 108 bytes Linux gives sun_path, 107
// characters fit and 108 are refused.
bool MakeAddress(const std::string& path, sockaddr_un& address, std::string& error) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = "the socket path \"" + path + "\" is empty or too long for a UNIX socket";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string SystemError(const char* what, int code) { return std::string(what) + ": " + std::strerror(code); }

// True when something accepts connections at address.
bool Answers(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    return false;
  }
  // A socket file whose owner is gone refuses the connection, which is how Start tells a leftover
  // from a running server.
  const bool answered = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return answered;
}

void SendAll(int socket, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a client that has already gone into an error return; without it the
    // SIGPIPE would by default end the process.
    const ssize_t n = ::send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string StatusSocketFolder() { return SystemRoot() + "/run"; }

std::string StatusSocketPath(const std::string& serviceName) {
  return StatusSocketFolder() + "/" + serviceName + ".sock";
}

bool StatusServer::Start(const std::string& path, Document document, std::string& error) {
  // Assigning to a thread that is still joinable would terminate the process, so an earlier run of
  // this object is ended first.
  Stop();
  sockaddr_un address{};
  if (!MakeAddress(path, address, error)) {
    return false;
  }
  // Service names are file names already (letters, digits, "_-.:").
  if (SystemPath("run", true, 0750).empty()) {
    error = SystemError(("cannot create " + StatusSocketFolder()).c_str(), errno);
    return false;
  }
  // lstat does not follow links, so a symbolic link at the path is refused even when it points to
  // a socket.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      error = path + " exists and is no socket";
      return false;
    }
    if (Answers(address)) {
      error = path + " is answered by another running gateway";
      return false;
    }
    (void)::unlink(path.c_str());
  }
  listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listening_ < 0) {
    error = SystemError("socket", errno);
    return false;
  }
  if (::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = SystemError(("bind " + path).c_str(), errno);
    ::close(listening_);
    listening_ = -1;
    return false;
  }
  // From here on Stop removes the file, also after the failures below. A failed bind leaves path_
  // empty, so the file found there stays.
  path_ = path;
  // Connecting needs write permission on the socket file: owner and group.
  if (::chmod(path.c_str(), 0660) != 0 || ::listen(listening_, 8) != 0) {
    error = SystemError(("listen on " + path).c_str(), errno);
    Stop();
    return false;
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) {
    error = SystemError("eventfd", errno);
    Stop();
    return false;
  }
  // Set before the thread starts, because Serve reads it without a lock.
  document_ = std::move(document);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void StatusServer::Stop() {
  StopAcceptThread(thread_, listening_, wake_);
  if (!path_.empty()) {
    (void)::unlink(path_.c_str());
    path_.clear();
  }
}

void StopAcceptThread(std::thread& thread, int& listening, int& wake) {
  if (thread.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    thread.join();
  }
  if (listening >= 0) {
    ::close(listening);
    listening = -1;
  }
  if (wake >= 0) {
    ::close(wake);
    wake = -1;
  }
}

void AcceptUntilWoken(int listening, int wake, const std::function<void(int client)>& answer) {
  for (;;) {
    pollfd watched[2] = {{listening, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (watched[1].revents != 0) {
      return;
    }
    if ((watched[0].revents & POLLIN) == 0) {
      continue;
    }
    const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    answer(client);
    ::close(client);
  }
}

void StatusServer::Serve() {
  AcceptUntilWoken(listening_, wake_, [this](int client) {
    const timeval limit{kSendTimeoutSeconds, 0};
    (void)::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string request;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (command_ && ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
      request = ReadRequest(client);
    }
    SendAll(client, request.empty() ? document_() : command_(request, peer.uid));
  });
}

bool ReadStatusDocument(const std::string& path, std::string& document, std::string& error) {
  return AskStatusServer(path, "", document, error);
}

bool AskStatusServer(const std::string& path, const std::string& request, std::string& document,
                     std::string& error) {
  sockaddr_un address{};
  if (!MakeAddress(path, address, error)) {
    errno = ENAMETOOLONG;
    return false;
  }
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    const int code = errno;
    error = SystemError("socket", code);
    errno = code;
    return false;
  }
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    error = std::strerror(code);
    ::close(socket);
    errno = code;
    return false;
  }
  const timeval limit{kReadTimeoutSeconds, 0};
  (void)::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (!request.empty()) {
    SendAll(socket, request + "\n");
  }
  // Nothing more to say: the server answers at once.
  (void)::shutdown(socket, SHUT_WR);
  document.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int code = errno;
      error = code == EAGAIN ? std::string("the gateway did not answer in time") : std::strerror(code);
      ::close(socket);
      errno = code;
      return false;
    }
    if (n == 0) {
      break;
    }
    document.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(socket);
  return true;
}

}  // namespace obgw
