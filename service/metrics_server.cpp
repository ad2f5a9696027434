/*
 * Answers plain HTTP requests for the gateway's counters, liveness and readiness from one
 * background thread. Start binds the listening socket, makes the wake eventfd, stores the two
 * callbacks and only then starts the thread, which runs Serve; Serve passes a connected client to
 * Answer, which reads one request head and sends at most one response. Descriptors and callbacks
 * are shared with that thread without a lock, so Start stops a former thread before it touches
 * them. The callbacks run on the server's thread, not on the one that called Start.
 */
#include "service/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/metrics_address.h"
#include "service/status_server.h"

namespace obgw {

namespace {

// A client that stops reading or writing must not hold the one thread long.
constexpr int kTimeoutSeconds = 2;
// Tested before each read, not after it: a head of exactly 8192 bytes still gets one more recv, so
// up to 10240 bytes can be held.
constexpr std::size_t kHeadLimit = 8192;

// Loops because send may take only part of the text. An error or a send timeout drops the rest in
// silence, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, which would end the process.
void SendAll(int socket, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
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

// Content-Length counts the body even when withBody is false, as a HEAD answer needs. The status
// must begin with its three-digit code, because the Allow line depends on it.
std::string Response(const char* status, const char* type, const std::string& body, bool withBody) {
  std::string out = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  if (std::strncmp(status, "405", 3) == 0) {
    out += "Allow: GET, HEAD\r\n";
  }
  out += "\r\n";
  if (withBody) {
    out += body;
  }
  return out;
}

}  // namespace

bool MetricsServer::Start(const std::string& text, Metrics metrics, Ready ready, std::string& error) {
  Stop();
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!ParseMetricsAddress(text, address, length, error)) {
    return false;
  }
  listening_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listening_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int on = 1;
  (void)::setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address.ss_family == AF_INET6) {
    (void)::setsockopt(listening_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(listening_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(listening_, 16) != 0) {
    error = "cannot listen on " + text + ": " + std::strerror(errno);
    // The reason is put into error first, since the calls made while stopping can change errno.
    Stop();
    return false;
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) {
    error = std::string("eventfd: ") + std::strerror(errno);
    Stop();
    return false;
  }
  metrics_ = std::move(metrics);
  ready_ = std::move(ready);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void MetricsServer::Stop() { StopAcceptThread(thread_, listening_, wake_); }

void MetricsServer::Serve() {
  AcceptUntilWoken(listening_, wake_, [this](int client) {
    const timeval limit{kTimeoutSeconds, 0};
    (void)::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    (void)::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Answer(client);
  });
}

void MetricsServer::Answer(int client) {
  std::string head;
  char buffer[2048];
  // The whole head is searched after each read, so an ending split over two reads is still found.
  // Two bare line feeds end it too.
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    if (head.size() > kHeadLimit) {
      SendAll(client, Response("431 Request Header Fields Too Large", "text/plain", "too large\n", true));
      return;
    }
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t methodEnd = head.find(' ');
  // Both spaces must lie on the first line: "GET /metrics HTTP/1.1" gives 3 and 12, while a line
  // without a version has its second space after the line feed or nowhere and gets a 400.
  const std::size_t targetEnd = methodEnd == std::string::npos ? methodEnd : head.find(' ', methodEnd + 1);
  if (targetEnd == std::string::npos || head.find('\n') < targetEnd) {
    SendAll(client, Response("400 Bad Request", "text/plain", "bad request\n", true));
    return;
  }
  const std::string method = head.substr(0, methodEnd);
  std::string target = head.substr(methodEnd + 1, targetEnd - methodEnd - 1);
  // Drops the query; without a "?" find gives npos and the target stays whole.
  target = target.substr(0, target.find('?'));
  const bool withBody = method != "HEAD";
  if (method != "GET" && method != "HEAD") {
    SendAll(client, Response("405 Method Not Allowed", "text/plain", "only GET and HEAD\n", true));
  } else if (target == "/metrics") {
    SendAll(client, Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", metrics_(), withBody));
  } else if (target == "/healthz") {
    SendAll(client, Response("200 OK", "text/plain", "ok\n", withBody));
  } else if (target == "/readyz") {
    // The condition below runs before either response is built, so why is filled by the time the
    // 503 body uses it.
    std::string why;
    SendAll(client, ready_(why) ? Response("200 OK", "text/plain", "ready\n", withBody)
                                : Response("503 Service Unavailable", "text/plain", why + "\n", withBody));
  } else {
    SendAll(client,
            Response("404 Not Found", "text/plain", "not found: /metrics, /healthz, /readyz\n", withBody));
  }
}

}  // namespace obgw
