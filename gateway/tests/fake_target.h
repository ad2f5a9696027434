// A stand-in for a media server in the relay's tests, on a loopback port.
#pragma once

#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/loopback.h"

namespace obgw::testing {

// A local HTTP server: reads each request's head and Content-Length body,
// keeps them, and answers with the canned bytes of its number (the last ones
// again once they are used up). A connection serves request after request
// unless the mode says otherwise.
class FakeTarget {
 public:
  enum class Mode {
    KeepServing,
    // Closes each connection after its first answer.
    CloseAfterAnswer,
    // Closes a connection, unanswered, when its second request comes: a
    // server that dropped an idle connection just as it was used again.
    DropSecond,
  };

  explicit FakeTarget(std::string response, bool closeAfter = false)
      : FakeTarget(std::vector<std::string>{std::move(response)},
                   closeAfter ? Mode::CloseAfterAnswer : Mode::KeepServing) {}
  FakeTarget(std::vector<std::string> responses, Mode mode) : responses_(std::move(responses)), mode_(mode) {
    listener_ = testsupport::ListenOnLoopback(port_);
    acceptor_ = std::thread([this] { acceptAll(); });
  }
  ~FakeTarget() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      const std::lock_guard<std::mutex> guard(lock_);
      for (const int fd : open_) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    for (auto& thread : servers_) {
      thread.join();
    }
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    const std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  int accepted() const { return accepted_; }
  int closed() const { return closed_; }

 private:
  void acceptAll() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        return;
      }
      ++accepted_;
      const std::lock_guard<std::mutex> guard(lock_);
      open_.push_back(fd);
      servers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string pending;
    char piece[4096];
    for (int onConnection = 1;; ++onConnection) {
      std::size_t want = std::string::npos;
      while (want == std::string::npos || pending.size() < want) {
        const std::size_t end = pending.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          std::size_t length = 0;
          const std::size_t at = pending.find("Content-Length: ");
          if (at != std::string::npos && at < end) {
            length = std::stoul(pending.substr(at + 16));
          }
          want = end + 4 + length;
          continue;
        }
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n <= 0) {
          finish(fd);
          return;
        }
        pending.append(piece, static_cast<std::size_t>(n));
      }
      const std::string request = pending.substr(0, want);
      pending.erase(0, want);
      std::string response;
      {
        const std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(request);
        if (mode_ == Mode::DropSecond && onConnection == 2) {
          break;
        }
        response = responses_[std::min(requests_.size(), responses_.size()) - 1];
      }
      testsupport::SendAll(fd, response);
      if (mode_ == Mode::CloseAfterAnswer) {
        break;
      }
    }
    finish(fd);
  }

  void finish(int fd) {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      open_.erase(std::find(open_.begin(), open_.end(), fd));
    }
    ::close(fd);
    ++closed_;
  }

  std::vector<std::string> responses_;
  Mode mode_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> servers_;
  std::vector<int> open_;
  std::vector<std::string> requests_;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
};

}  // namespace obgw::testing
