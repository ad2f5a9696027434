#include "common/status_board.h"

#include <algorithm>

namespace obgw {

void StatusBoard::noteBound(const std::string& address, std::uint16_t port, bool router,
                            const std::vector<std::string>* firewall) {
  const std::lock_guard<std::mutex> guard(lock_);
  facts_.listening = true;
  facts_.boundAddress = address;
  facts_.port = port;
  facts_.routerMapped = router;
  facts_.mappedAt = router ? std::time(nullptr) : 0;
  facts_.refreshedAt = 0;
  if (firewall != nullptr) {
    facts_.firewallAddresses = *firewall;
    facts_.firewallPort = firewall->empty() ? 0 : port;
  }
}

void StatusBoard::noteClosed(bool keepFirewall) {
  const std::lock_guard<std::mutex> guard(lock_);
  facts_.listening = false;
  facts_.boundAddress.clear();
  facts_.port = 0;
  facts_.routerMapped = false;
  facts_.mappedAt = 0;
  facts_.refreshedAt = 0;
  if (!keepFirewall) {
    facts_.firewallAddresses.clear();
    facts_.firewallPort = 0;
  }
}

void StatusBoard::noteRouterRefreshed() {
  const std::lock_guard<std::mutex> guard(lock_);
  facts_.refreshedAt = std::time(nullptr);
}

void StatusBoard::noteRouterProtocol(const std::string& protocol) {
  const std::lock_guard<std::mutex> guard(lock_);
  facts_.routerProtocol = protocol;
}

void StatusBoard::notePresenceSignIn(std::int64_t result) {
  const std::lock_guard<std::mutex> guard(lock_);
  facts_.presenceSignedIn = result == 0;
  if (result != 0) {
    facts_.presenceLastError = result;
    facts_.presenceErrorAt = std::time(nullptr);
  }
}

void StatusBoard::notePresenceSignedOut(std::int64_t reason) {
  const std::lock_guard<std::mutex> guard(lock_);
  facts_.presenceSignedIn = false;
  if (reason != 0) {
    facts_.presenceLastError = reason;
    facts_.presenceErrorAt = std::time(nullptr);
  }
}

void StatusBoard::noteAddressRequest(const char* answer) {
  const std::lock_guard<std::mutex> guard(lock_);
  facts_.addressRequestAt = std::time(nullptr);
  facts_.addressRequestAnswer = answer != nullptr ? answer : "";
}

void StatusBoard::noteEndedToMakeRoom(const std::string& address) {
  const std::lock_guard<std::mutex> guard(lock_);
  ++endedTotal_;
  const auto found = std::find_if(endedByAddress_.begin(), endedByAddress_.end(),
                                  [&address](const AddressCount& entry) { return entry.address == address; });
  if (found != endedByAddress_.end()) {
    ++found->count;
  } else if (endedByAddress_.size() < kEndedAddressesKept) {
    endedByAddress_.push_back({address, 1});
  } else {
    auto fewest =
        std::min_element(endedByAddress_.begin(), endedByAddress_.end(),
                         [](const AddressCount& a, const AddressCount& b) { return a.count < b.count; });
    *fewest = {address, 1};
  }
}

std::uint64_t StatusBoard::endedToMakeRoom(std::vector<AddressCount>& byAddress) {
  const std::lock_guard<std::mutex> guard(lock_);
  byAddress = endedByAddress_;
  std::stable_sort(byAddress.begin(), byAddress.end(),
                   [](const AddressCount& a, const AddressCount& b) { return a.count > b.count; });
  return endedTotal_;
}

StatusBoard::Facts StatusBoard::facts() {
  const std::lock_guard<std::mutex> guard(lock_);
  return facts_;
}

void StatusBoard::reset() {
  loginsSucceeded = 0;
  loginsFailed = 0;
  relayedRequests = 0;
  relayedBytes = 0;
  relaysInProgress = 0;
  openConnections = 0;
  routerFound = false;
  presenceEnabled = false;
  const std::lock_guard<std::mutex> guard(lock_);
  facts_ = Facts{};
  endedTotal_ = 0;
  endedByAddress_.clear();
}

StatusBoard& TheStatusBoard() {
  // Never destroyed: connection threads may note after exit has begun.
  static auto* const board = new StatusBoard;
  return *board;
}

}  // namespace obgw
