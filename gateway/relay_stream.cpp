#include "gateway/relay_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/text.h"

namespace obgw {

void TargetStream::end() {
  releaseInbound();
  head_.discard();
  if (connected()) {
    Close();
  }
}

void TargetStream::releaseIdleBuffer() {
  if (!hasBuffered()) {
    releaseInbound();
  }
}

void TargetStream::releaseInbound() {
  inbound_.reset();
  inboundCapacity_ = 0;
  inboundStart_ = 0;
  inboundEnd_ = 0;
}

bool TargetStream::idle() {
  if (hasBuffered() || IsInterrupted()) {
    return false;
  }
  pollfd watched{Handle(), POLLIN | POLLRDHUP, 0};
  int ready = 0;
  do {
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

std::int32_t TargetStream::receiveSome(void* buffer, std::int32_t maximum) {
  if (buffer == nullptr || maximum < 1) {
    return 0;
  }
  if (hasBuffered()) {
    const std::int32_t count = std::min(maximum, inboundEnd_ - inboundStart_);
    std::memcpy(buffer, inbound_.get() + inboundStart_, static_cast<std::size_t>(count));
    inboundStart_ += count;
    return count;
  }
  // Straight into the caller's buffer: a body is copied once, not twice.
  return receiveOnce(buffer, maximum);
}

void TargetStream::makeInbound(std::int32_t size) {
  if (inbound_ == nullptr || inboundCapacity_ < size) {
    // Not cleared: only received bytes are ever read from it.
    inbound_.reset(new char[static_cast<std::size_t>(size)]);
    inboundCapacity_ = size;
  }
}

std::int32_t TargetStream::receiveInbound() {
  makeInbound(PieceSize);
  inboundStart_ = 0;
  inboundEnd_ = 0;
  const std::int32_t count = receiveOnce(inbound_.get(), PieceSize);
  if (count > 0) {
    inboundEnd_ = count;
  }
  return count;
}

std::int32_t TargetStream::receiveOnce(void* buffer, std::int32_t maximum, bool ready) {
  const auto failed = [this](Stop why) {
    stop_ = why;
    error_ = LastSocketError();
    return -1;
  };
  // Bytes already there need no wait, as most receives of a body find.
  if (ready) {
    ssize_t got = 0;
    do {
      got = ::recv(Handle(), buffer, static_cast<std::size_t>(maximum), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      return static_cast<std::int32_t>(got);
    }
    if (got == 0) {
      stop_ = Stop::Closed;
      return 0;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ReportSocketFailure("recv");
      return failed(Stop::Failed);
    }
  }
  using Clock = std::chrono::steady_clock;
  const std::int32_t seconds = waitSeconds_;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  // The other socket is watched for its end only; what its peer sends
  // meanwhile waits for the next request.
  pollfd watched[2] = {{Handle(), POLLIN, 0}, {watched_, POLLRDHUP, 0}};
  const nfds_t count = watched[1].fd >= 0 ? 2 : 1;
  for (;;) {
    int wait = -1;
    if (seconds > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(std::max<std::int64_t>(left, 0));
    }
    const int polled = ::poll(watched, count, wait);
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled == 0) {
      SetLastSocketError(ETIMEDOUT);
      return failed(Stop::TimedOut);
    }
    if (polled > 0 && count == 2 && watched[1].revents != 0 && (watched[0].revents & POLLIN) == 0) {
      SetLastSocketError(ECONNABORTED);
      return failed(Stop::ClientGone);
    }
    // Bytes, the target's end, or a failure that the receive reports.
    const std::int32_t got = Receive(buffer, maximum, 0);
    if (got == 0) {
      stop_ = Stop::Closed;
    } else if (got < 0) {
      return failed(Stop::Failed);
    }
    return got;
  }
}

bool TargetStream::readHead() {
  while (!head_.isComplete()) {
    if (hasBuffered()) {
      // What followed an interim head: the start of the next one.
      head_.append(inbound_.get() + inboundStart_, static_cast<std::uint32_t>(inboundEnd_ - inboundStart_));
      inboundStart_ = inboundEnd_ = 0;
      continue;
    }
    if (head_.length > MaxHeadLength) {
      stop_ = Stop::TooLong;
      return false;
    }
    char* free = head_.reserve(static_cast<std::uint32_t>(PieceSize));
    // The answer to a request just sent is seldom there yet: straight to the wait.
    const std::int32_t count = receiveOnce(free, PieceSize, false);
    if (count <= 0) {
      return false;
    }
    head_.commit(static_cast<std::uint32_t>(count));
  }
  // Body bytes that came with the head go to the buffer; they are fewer than
  // one receive, so they fit.
  const std::uint32_t extra = head_.length - head_.headEnd;
  if (extra > 0) {
    // Often the whole of a small body: a buffer of just its size.
    makeInbound(static_cast<std::int32_t>(extra));
    std::memcpy(inbound_.get(), head_.data.get() + head_.headEnd, extra);
    inboundStart_ = 0;
    inboundEnd_ = static_cast<std::int32_t>(extra);
    head_.bodyPosition = head_.length;
  }
  return true;
}

const char* TargetStream::headBytes(std::int32_t& length) const {
  length = static_cast<std::int32_t>(head_.headEnd);
  return head_.data.get();
}

bool TargetStream::header(const char* name, SharedString& out) const {
  return findHeaderField(head_.data.get(), head_.headEnd, name, out);
}

void TargetStream::dropHeaderField(const char* name) {
  char* data = head_.data.get();
  const std::size_t nameLength = std::strlen(name);
  std::uint32_t start = findLineEnd(data, 0, head_.headEnd) + 2;
  while (start + 2 < head_.headEnd) {
    const std::uint32_t next = findLineEnd(data, start, head_.headEnd) + 2;
    if (next - start > nameLength && data[start + nameLength] == ':' &&
        equalsIgnoringCase(data + start, name, nameLength)) {
      // The rest of the buffer (its two zero bytes too) moves up over the line.
      const std::uint32_t removed = next - start;
      std::memmove(data + start, data + next, head_.length + 2 - next);
      head_.length -= removed;
      head_.headEnd -= removed;
      if (head_.bodyPosition != 0) {
        head_.bodyPosition -= removed;
      }
    } else {
      start = next;
    }
  }
}

bool TargetStream::readLine(std::string& line) {
  line.clear();
  bool sawCr = false;
  for (;;) {
    if (!hasBuffered() && receiveInbound() <= 0) {
      return false;
    }
    const char* bytes = inbound_.get();
    for (std::int32_t i = inboundStart_; i < inboundEnd_; ++i) {
      if (bytes[i] == '\n' && sawCr) {
        line.append(bytes + inboundStart_, static_cast<std::size_t>(i + 1 - inboundStart_));
        inboundStart_ = i + 1;
        return true;
      }
      sawCr = sawCr || bytes[i] == '\r';
    }
    line.append(bytes + inboundStart_, static_cast<std::size_t>(inboundEnd_ - inboundStart_));
    inboundStart_ = inboundEnd_;
    // Longer than any chunk-size or trailer line a server writes.
    if (line.size() > MaxLineLength) {
      stop_ = Stop::TooLong;
      return false;
    }
  }
}

bool TargetStream::readExact(void* buffer, std::int32_t count) {
  auto* bytes = static_cast<char*>(buffer);
  std::int32_t got = 0;
  while (got < count) {
    const std::int32_t n = receiveSome(bytes + got, count - got);
    if (n <= 0) {
      return false;
    }
    got += n;
  }
  return true;
}

}  // namespace obgw
