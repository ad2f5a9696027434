// A load client for the benchmarks: TLS connections to obgw (logged in with
// the Login1/Login2 exchange, resumed logins after the first of each
// registered client) or to any HTTPS server, kept alive and driven from a few
// threads, each with an epoll loop over its share, so that every connection
// has one request in flight at all times. Prints one JSON line: requests/s,
// latency percentiles, bytes, and the client's own CPU use, so that a reader
// can see whether the client or the server is the limit. Before it, once the
// set-up is done and the measured time begins, {"measuring": true}.
//
//   load_client --port P [--host H] [--credentials F ...] [--connections N] [--threads T]
//               [--seconds S] [--warmup S] [--path /small] [--target-port U]
//               [--download /big] [--downloads K] [--hold S]
//
// Without --credentials no login is made (a plain TLS server such as nginx).
// --download adds one connection that fetches that path over and over (or K
// times, when only it runs: --connections 0). --hold makes one GET on each
// connection, prints {"held": N} and keeps them all open and idle S seconds
// (for the memory of idle connections).

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/obgw_client/gateway_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using obgw::client::Credentials;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::vector<std::string> credentialFiles;
  int connections = 1;
  int threads = 2;
  double seconds = 5;
  double warmup = 1;
  std::string path = "/small";
  int targetPort = 0;
  std::string download;
  int downloads = 0;
  double hold = 0;
};

[[noreturn]] void Fail(const std::string& what) {
  (void)std::fprintf(stderr, "load_client: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

double CpuSeconds() {
  rusage usage{};
  (void)::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The request of one GET, as obgw's relay reads its target from Host.
std::string GetRequest(const Options& options, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(options.targetPort) + "\r\n\r\n";
}

struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  bool download = false;
  // The request being sent, and how the answer stands.
  std::string request;
  bool sending = false;
  bool inBody = false;
  std::string head;
  std::int64_t remaining = 0;
  std::int64_t bodyBytes = 0;
  Clock::time_point sent;
  bool done = false;
  bool failed = false;
};

int ConnectTcp(const Options& options) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    Fail("socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(options.port));
  if (::inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1) {
    Fail("not an IPv4 address: " + options.host);
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    Fail("connect: " + std::string(std::strerror(errno)));
  }
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Blocking helpers for the set-up, before the connection joins a loop.
void WriteAll(SSL* ssl, const std::string& data) {
  if (SSL_write(ssl, data.data(), static_cast<int>(data.size())) <= 0) {
    Fail("TLS write during set-up");
  }
}

// One response with a Content-Length, read whole (set-up only).
std::string ReadResponseBody(SSL* ssl) {
  std::string data;
  char buffer[16384];
  std::size_t headEnd = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::string head = data.substr(0, headEnd);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        const std::size_t at = head.find("\ncontent-length:");
        if (at == std::string::npos) {
          Fail("a set-up answer without Content-Length");
        }
        length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
        headEnd += 4;
      }
    }
    if (headEnd != std::string::npos && data.size() >= headEnd + length) {
      return data.substr(headEnd, length);
    }
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) {
      Fail("the server closed during set-up");
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

std::map<std::string, std::string> Control(SSL* ssl, const std::string& method,
                                           const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body = "Request RMAP/1.0\r\nMethod:" + method + "\r\n";
  for (const auto& [name, value] : fields) {
    body.append(name).append(":").append(value).append("\r\n");
  }
  body += "\r\n";
  WriteAll(ssl, "POST * HTTP/1.1\r\nHost: gw\r\nContent-Type: application/x-cmtp\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  return obgw::client::ParseControlBody(ReadResponseBody(ssl));
}

std::string Hex(const std::string& bytes) {
  return obgw::client::ToHex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Login1/Login2; answers the session, resumed when session is not empty.
std::string Login(SSL* ssl, const Credentials& who, const std::string& session) {
  const std::string client(who.clientSecret.begin(), who.clientSecret.end());
  const std::string server(who.serverSecret.begin(), who.serverSecret.end());
  std::string nonce(16, '\0');
  for (char& c : nonce) {
    c = static_cast<char>(std::rand());
  }
  auto first = Control(
      ssl, "Login1",
      {{"Digest", Hex(obgw::client::Md5({client, server}))}, {"SessionID", session}, {"Nonce", Hex(nonce)}});
  if (first["Result"] != "200") {
    Fail("Login1 answered " + first["Result"]);
  }
  if (first["ServerAuth"] != Hex(obgw::client::Md5({client, server, nonce}))) {
    Fail("Login1: the server's proof does not match");
  }
  std::string serverNonce;
  if (!obgw::client::FromHex(first["Nonce"], serverNonce)) {
    Fail("Login1: no nonce");
  }
  auto second =
      Control(ssl, "Login2", {{"ClientAuth", Hex(obgw::client::Md5({client, server, serverNonce}))}});
  if (second["Result"] != "200") {
    Fail("Login2 answered " + second["Result"]);
  }
  // The session is named in the answer to Login2.
  return second["SessionID"].empty() ? session : second["SessionID"];
}

struct ThreadResult {
  std::vector<std::uint32_t> latencyMicros;  // of small GETs completed in the measured time
  std::int64_t downloadBytes = 0;
  std::int64_t downloadsDone = 0;
  std::int64_t errors = 0;
};

class Loop {
 public:
  Loop(const Options& options, std::vector<Connection*> connections, Clock::time_point measureFrom,
       Clock::time_point until)
      : options_(options), connections_(std::move(connections)), measureFrom_(measureFrom), until_(until) {}

  void Run(ThreadResult& result) {
    const int epoll = ::epoll_create1(0);
    for (Connection* c : connections_) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = c;
      (void)::epoll_ctl(epoll, EPOLL_CTL_ADD, c->fd, &event);
      Send(*c, epoll, result);
    }
    std::size_t open = connections_.size();
    std::vector<epoll_event> events(std::max<std::size_t>(connections_.size(), 1));
    while (open > 0) {
      const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < ready; ++i) {
        auto* c = static_cast<Connection*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (c->done) {
          continue;
        }
        if (c->sending) {
          Send(*c, epoll, result);
        } else {
          Receive(*c, epoll, result);
        }
      }
      open = static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                    [](const Connection* c) { return !c->done; }));
      if (Clock::now() > until_ + std::chrono::seconds(30)) {
        break;  // a connection stuck past the end: counted as errors
      }
    }
    for (Connection* c : connections_) {
      if (!c->done) {
        ++result.errors;
        c->failed = true;
      }
    }
    ::close(epoll);
  }

 private:
  void Fail(Connection& c, int epoll, ThreadResult& result) {
    ++result.errors;
    c.failed = true;
    Finish(c, epoll);
  }

  void Finish(Connection& c, int epoll) {
    c.done = true;
    (void)::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
  }

  void Send(Connection& c, int epoll, ThreadResult& result) {
    if (!c.sending) {
      c.request = GetRequest(options_, c.download ? options_.download : options_.path);
      c.sent = Clock::now();
      c.sending = true;
    }
    ERR_clear_error();
    const int n = SSL_write(c.ssl, c.request.data(), static_cast<int>(c.request.size()));
    if (n > 0) {
      c.sending = false;
      c.inBody = false;
      c.head.clear();
      c.bodyBytes = 0;
      Watch(c, epoll, EPOLLIN);
      return;
    }
    const int error = SSL_get_error(c.ssl, n);
    if (error == SSL_ERROR_WANT_WRITE) {
      Watch(c, epoll, EPOLLOUT);
    } else if (error == SSL_ERROR_WANT_READ) {
      Watch(c, epoll, EPOLLIN);
    } else {
      Fail(c, epoll, result);
    }
  }

  static void Watch(Connection& c, int epoll, std::uint32_t what) {
    epoll_event event{};
    event.events = what;
    event.data.ptr = &c;
    (void)::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &event);
  }

  void Receive(Connection& c, int epoll, ThreadResult& result) {
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(c.ssl, buffer_, sizeof buffer_);
      if (n <= 0) {
        const int error = SSL_get_error(c.ssl, n);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
          Fail(c, epoll, result);
        }
        return;
      }
      std::int64_t body = n;
      if (!c.inBody) {
        c.head.append(buffer_, static_cast<std::size_t>(n));
        const std::size_t end = c.head.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (c.head.size() > 65536) {
            Fail(c, epoll, result);
            return;
          }
          continue;
        }
        if (c.head.compare(0, 9, "HTTP/1.1 ") != 0 || c.head.compare(9, 3, "200") != 0) {
          // Not the answer asked for: the figure would be meaningless.
          Fail(c, epoll, result);
          return;
        }
        std::string lower = c.head.substr(0, end);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        const std::size_t at = lower.find("\ncontent-length:");
        if (at == std::string::npos) {
          Fail(c, epoll, result);
          return;
        }
        c.remaining = std::strtoll(lower.c_str() + at + 16, nullptr, 10);
        c.inBody = true;
        body = static_cast<std::int64_t>(c.head.size() - (end + 4));
      }
      c.remaining -= body;
      c.bodyBytes += body;
      if (c.download) {
        // Counted as they come, so that a download longer than the measured
        // time still gives its rate; a download alone is measured whole.
        const auto now = Clock::now();
        if (now >= measureFrom_ && now <= until_) {
          result.downloadBytes += body;
        }
      }
      if (c.remaining > 0) {
        continue;
      }
      if (c.remaining < 0) {
        Fail(c, epoll, result);  // more than the length: not HTTP as asked
        return;
      }
      Completed(c, result);
      const auto now = Clock::now();
      const bool downloadsOver =
          c.download && options_.downloads > 0 && result.downloadsDone >= options_.downloads;
      if (now >= until_ || downloadsOver) {
        Finish(c, epoll);
        return;
      }
      Send(c, epoll, result);
      return;
    }
  }

  void Completed(Connection& c, ThreadResult& result) {
    const auto now = Clock::now();
    if (c.download) {
      ++result.downloadsDone;
      return;
    }
    if (c.sent >= measureFrom_ && now <= until_) {
      result.latencyMicros.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(now - c.sent).count()));
    }
  }

  const Options& options_;
  std::vector<Connection*> connections_;
  Clock::time_point measureFrom_;
  Clock::time_point until_;
  char buffer_[65536];
};

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) {
      Fail("no value after " + name);
    }
    const std::string value = argv[++i];
    if (name == "--host") {
      options.host = value;
    } else if (name == "--port") {
      options.port = std::atoi(value.c_str());
    } else if (name == "--credentials") {
      options.credentialFiles.push_back(value);
    } else if (name == "--connections") {
      options.connections = std::atoi(value.c_str());
    } else if (name == "--threads") {
      options.threads = std::max(1, std::atoi(value.c_str()));
    } else if (name == "--seconds") {
      options.seconds = std::atof(value.c_str());
    } else if (name == "--warmup") {
      options.warmup = std::atof(value.c_str());
    } else if (name == "--path") {
      options.path = value;
    } else if (name == "--target-port") {
      options.targetPort = std::atoi(value.c_str());
    } else if (name == "--download") {
      options.download = value;
    } else if (name == "--hold") {
      options.hold = std::atof(value.c_str());
    } else if (name == "--downloads") {
      options.downloads = std::atoi(value.c_str());
    } else {
      Fail("unknown option " + name);
    }
  }
  if (options.port <= 0 || options.targetPort <= 0) {
    Fail("--port and --target-port are required");
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  std::vector<Credentials> members;
  for (const std::string& file : options.credentialFiles) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    Credentials credentials;
    std::string error;
    if (!obgw::client::ParseCredentials(text.str(), credentials, error)) {
      Fail(file + ": " += error);
    }
    members.push_back(credentials);
  }
  std::srand(static_cast<unsigned>(::getpid()));

  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    Fail("SSL_CTX_new");
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);

  // Set-up: every connection handshaken and logged in before the clock runs.
  const bool onlyDownload = options.connections == 0 && !options.download.empty();
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<std::string> sessions(members.size());
  const int total = options.connections + (options.download.empty() ? 0 : 1);
  for (int i = 0; i < total; ++i) {
    auto c = std::make_unique<Connection>();
    c->fd = ConnectTcp(options);
    c->ssl = SSL_new(context);
    SSL_set_fd(c->ssl, c->fd);
    if (SSL_connect(c->ssl) != 1) {
      Fail("TLS handshake of connection " + std::to_string(i));
    }
    if (!members.empty()) {
      const std::size_t who = static_cast<std::size_t>(i) % members.size();
      sessions[who] = Login(c->ssl, members[who], sessions[who]);
    }
    if (options.hold > 0) {
      WriteAll(c->ssl, GetRequest(options, options.path));
      (void)ReadResponseBody(c->ssl);
    }
    (void)::fcntl(c->fd, F_SETFL, ::fcntl(c->fd, F_GETFL) | O_NONBLOCK);
    c->download = !options.download.empty() && i == total - 1;
    connections.push_back(std::move(c));
  }

  if (options.hold > 0) {
    (void)std::printf("{\"held\": %zu}\n", connections.size());
    (void)std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(options.hold));
    return 0;
  }

  const auto start = Clock::now();
  const auto seconds = [](double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
  };
  const Clock::time_point measureFrom = onlyDownload ? start : start + seconds(options.warmup);
  const Clock::time_point until =
      onlyDownload ? start + std::chrono::hours(1) : measureFrom + seconds(options.seconds);
  const int threads = std::min(options.threads, std::max(total, 1));
  std::vector<std::vector<Connection*>> shares(static_cast<std::size_t>(threads));
  for (std::size_t i = 0; i < connections.size(); ++i) {
    shares[i % shares.size()].push_back(connections[i].get());
  }
  std::vector<ThreadResult> results(shares.size());
  std::atomic<double> cpuAtMeasure{0};
  std::thread sampler([&] {
    std::this_thread::sleep_until(measureFrom);
    cpuAtMeasure = CpuSeconds();
    // For whoever measures the server over the same time (set-up excluded).
    (void)std::printf("{\"measuring\": true}\n");
    (void)std::fflush(stdout);
  });
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < shares.size(); ++t) {
    workers.emplace_back([&, t] { Loop(options, shares[t], measureFrom, until).Run(results[t]); });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  const auto ended = Clock::now();
  sampler.join();
  const double cpu = CpuSeconds() - cpuAtMeasure;

  std::vector<std::uint32_t> latencies;
  std::int64_t downloadBytes = 0;
  std::int64_t downloadsDone = 0;
  std::int64_t errors = 0;
  for (const ThreadResult& r : results) {
    latencies.insert(latencies.end(), r.latencyMicros.begin(), r.latencyMicros.end());
    downloadBytes += r.downloadBytes;
    downloadsDone += r.downloadsDone;
    errors += r.errors;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double p) -> double {
    if (latencies.empty()) {
      return 0;
    }
    const auto at = static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1));
    return latencies[at] / 1000.0;
  };
  // Measured time: the set window, or (for a download alone) until it ended.
  const double measured = std::chrono::duration<double>((onlyDownload ? ended : until) - measureFrom).count();
  const double wall = std::chrono::duration<double>(ended - measureFrom).count();
  std::printf(
      "{\"connections\": %d, \"threads\": %d, \"seconds\": %.3f, \"requests\": %zu, \"requests_per_s\": "
      "%.1f, "
      "\"p50_ms\": %.3f, \"p99_ms\": %.3f, \"download_bytes\": %lld, \"downloads\": %lld, "
      "\"download_mb_per_s\": %.1f, \"client_cpu\": %.3f, \"errors\": %lld}\n",
      options.connections, threads, measured, latencies.size(),
      static_cast<double>(latencies.size()) / measured, percentile(0.50), percentile(0.99),
      static_cast<long long>(downloadBytes), static_cast<long long>(downloadsDone),
      static_cast<double>(downloadBytes) / (1024.0 * 1024.0) / measured, wall > 0 ? cpu / wall : 0.0,
      static_cast<long long>(errors));

  // The sessions end with the run, so that the next run's logins are not
  // refused as those of clients already logged in.
  for (std::size_t who = 0; who < members.size() && who < connections.size(); ++who) {
    Connection& c = *connections[who];
    if (c.done && !c.failed) {
      (void)::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) & ~O_NONBLOCK);
      (void)Control(c.ssl, "Logout", {});
    }
  }
  for (auto& c : connections) {
    SSL_free(c->ssl);
    ::close(c->fd);
  }
  SSL_CTX_free(context);
  return errors == 0 ? 0 : 2;
}
