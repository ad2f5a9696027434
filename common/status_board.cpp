/*
 * Collects what other code reports and hands out copies of it. Facts, the ended-connection table
 * and the login codes are changed and read under lock_, while the plain counters and the relayed
 * status classes are atomics that need no lock. Readers get copies, so they can format an answer
 * without holding up the threads that report. Both tables are bounded: one by a fixed number of
 * addresses, the other by accepting only three-digit codes.
 */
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
  // The mapping time starts afresh with each bind, and the earlier refresh time is dropped because
  // it belonged to the previous mapping.
  facts_.mappedAt = router ? std::time(nullptr) : 0;
  facts_.refreshedAt = 0;
  if (firewall != nullptr) {
    facts_.firewallAddresses = *firewall;
    // An empty list means no opening, so the port goes to 0 with it; a null list leaves both
    // fields alone.
    facts_.firewallPort = firewall->empty() ? 0 : port;
  }
}

// Resets only what the listener owned. The router protocol, presence and address request facts
// stay as they were.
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
  // A success leaves the last error and its time in place, so an earlier failure can still be
  // shown while signed in.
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
  // A std::string cannot be built from null, so an absent answer is stored as "".
  facts_.addressRequestAnswer = answer != nullptr ? answer : "";
}

void StatusBoard::noteEndedToMakeRoom(const std::string& address) {
  const std::lock_guard<std::mutex> guard(lock_);
  // Counted before the table is touched, so the total stays right when an entry is later replaced.
  ++endedTotal_;
  const auto found = std::find_if(endedByAddress_.begin(), endedByAddress_.end(),
                                  [&address](const AddressCount& entry) { return entry.address == address; });
  if (found != endedByAddress_.end()) {
    ++found->count;
  } else if (endedByAddress_.size() < kEndedAddressesKept) {
    endedByAddress_.push_back({address, 1});
  } else {
    // The newcomer starts at 1 and the replaced address loses its count. Among equal counts
    // min_element picks the first, so a run of one-time addresses keeps reusing the same slot and
    // leaves higher counts alone.
    auto fewest =
        std::min_element(endedByAddress_.begin(), endedByAddress_.end(),
                         [](const AddressCount& a, const AddressCount& b) { return a.count < b.count; });
    *fewest = {address, 1};
  }
}

std::uint64_t StatusBoard::endedToMakeRoom(std::vector<AddressCount>& byAddress) {
  const std::lock_guard<std::mutex> guard(lock_);
  byAddress = endedByAddress_;
  // Only the caller's copy is sorted; the board keeps its own order. The stable sort leaves
  // addresses with equal counts in table order.
  std::stable_sort(byAddress.begin(), byAddress.end(),
                   [](const AddressCount& a, const AddressCount& b) { return a.count > b.count; });
  return endedTotal_;
}

StatusBoard::Facts StatusBoard::facts() {
  const std::lock_guard<std::mutex> guard(lock_);
  return facts_;
}

void StatusBoard::noteLoginResult(const std::string& code) {
  // Only the protocol's own codes: a board never grows by what a peer sends.
  if (code.size() != 3 ||
      !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return;
  }
  const std::lock_guard<std::mutex> guard(lock_);
  // The vector is kept sorted by code, so the search yields either the entry or the place to
  // insert it. With "200" and "705" stored, "702" goes between them.
  auto found =
      std::lower_bound(loginResults_.begin(), loginResults_.end(), code,
                       [](const CodeCount& entry, const std::string& key) { return entry.code < key; });
  if (found == loginResults_.end() || found->code != code) {
    found = loginResults_.insert(found, CodeCount{code, 0});
  }
  ++found->count;
}

std::vector<StatusBoard::CodeCount> StatusBoard::loginResults() {
  const std::lock_guard<std::mutex> guard(lock_);
  return loginResults_;
}

void StatusBoard::noteRelayedStatus(int status) {
  // The range check also keeps the index within the five slots: 206 / 100 - 1 is 1, and 599 gives
  // 4.
  if (status >= 100 && status <= 599) {
    relayedClass_[status / 100 - 1].fetch_add(1, std::memory_order_relaxed);
  }
}

// Each class is read on its own, so answers relayed meanwhile may show in one class and not yet in
// another.
std::vector<std::uint64_t> StatusBoard::relayedByClass() {
  std::vector<std::uint64_t> out;
  for (const std::atomic<std::uint64_t>& count : relayedClass_) {
    out.push_back(count.load(std::memory_order_relaxed));
  }
  return out;
}

// The atomics are cleared one by one before the lock is taken, so this is no single step: a thread
// that reports during a reset may leave its count behind.
void StatusBoard::reset() {
  loginsSucceeded = 0;
  loginsFailed = 0;
  connectionsAccepted = 0;
  refusedNoRoom = 0;
  refusedByPolicy = 0;
  refusedClearText = 0;
  tlsHandshakes = 0;
  tlsHandshakeFailures = 0;
  throttledAddresses = 0;
  eventsWritten = 0;
  eventsDropped = 0;
  for (std::atomic<std::uint64_t>& count : relayedClass_) {
    count = 0;
  }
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
  loginResults_.clear();
}

// The first call creates the board; initialization of a local static runs once even when several
// threads arrive together.
StatusBoard& TheStatusBoard() {
  // Never destroyed: connection threads may note after exit has begun.
  static auto* const board = new StatusBoard;
  return *board;
}

}  // namespace obgw
