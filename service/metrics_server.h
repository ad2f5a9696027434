// The optional HTTP answer of the running gateway for a monitoring system
// on this PC ("MetricsAddress"): /metrics (the counters of obgwctl metrics),
// /healthz (the process answers) and /readyz (it serves clients). Plain HTTP
// on a loopback address only, one thread, one request per connection:
// nothing in it is for the network, and nothing in it is secret.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <string>
#include <thread>

#include "config/metrics_address.h"

namespace obgw {

class MetricsServer {
 public:
  using Metrics = std::function<std::string()>;
  // True when ready; else why not, in words, in why.
  using Ready = std::function<bool(std::string& why)>;

  MetricsServer() = default;
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  ~MetricsServer() { Stop(); }

  // Listens on text (ParseMetricsAddress) and answers from its own thread.
  // False with the reason in error.
  bool Start(const std::string& text, Metrics metrics, Ready ready, std::string& error);
  void Stop();

 private:
  void Serve();
  void Answer(int client);

  Metrics metrics_;
  Ready ready_;
  int listening_ = -1;
  int wake_ = -1;  // an eventfd that ends the poll
  std::thread thread_;
};

}  // namespace obgw
