/*
 * Keeps the open connections in a mutex-guarded vector in the order they were added and picks one
 * to interrupt when a new client needs room. The choice is a pure function over a snapshot of
 * candidates, whose indexes match the vector's, so the snapshot, the choice and the interrupt
 * happen under one hold of the lock. An interrupted entry stays, marked as ending, until Remove
 * takes it off.
 */
#include "net/connection_roster.h"

#include <algorithm>
#include <unordered_map>

#include "net/socket_address.h"

namespace obgw {

RoomChoice ChooseConnectionToEnd(const std::vector<RoomCandidate>& candidates, std::string_view newGroup,
                                 std::int32_t perAddress, bool roomNeeded) {
  struct Tally {
    std::int32_t held = 0;
    std::ptrdiff_t oldest = -1;
  };
  std::unordered_map<std::string_view, Tally> tallies;
  for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(candidates.size()); ++i) {
    const RoomCandidate& candidate = candidates[static_cast<std::size_t>(i)];
    if (candidate.loggedIn || candidate.ending) {
      continue;
    }
    Tally& tally = tallies[candidate.group];
    // Candidates come oldest first, so the first one seen of a group is its oldest.
    if (tally.held++ == 0) {
      tally.oldest = i;
    }
  }
  RoomChoice choice;
  const auto own = tallies.find(newGroup);
  if (own != tallies.end() && own->second.held >= perAddress) {
    choice.index = own->second.oldest;
    choice.addressFull = true;
    choice.held = own->second.held;
    return choice;
  }
  if (!roomNeeded) {
    return choice;
  }
  std::int32_t most = 0;
  for (const auto& [group, tally] : tallies) {
    // The new connection counts with its address.
    const std::int32_t weight = tally.held + (group == newGroup ? 1 : 0);
    // The tie rule makes the result independent of the map's iteration order. If A holds 2 (oldest
    // at 3) and the new connection's group B holds 1 (at 0), both weigh 2 and index 0 is chosen,
    // with held reported as 1.
    if (weight > most || (weight == most && tally.oldest < choice.index)) {
      most = weight;
      choice.index = tally.oldest;
      choice.held = tally.held;
    }
  }
  return choice;
}

void ConnectionRoster::Add(Connection* connection, const std::string& address) {
  std::string group = AddressGroup(address);
  const std::lock_guard<std::mutex> guard(lock_);
  entries_.push_back({connection, address, std::move(group), false});
}

void ConnectionRoster::Remove(Connection* connection) {
  const std::lock_guard<std::mutex> guard(lock_);
  const auto found = std::find_if(entries_.begin(), entries_.end(), [connection](const Entry& entry) {
    return entry.connection == connection;
  });
  if (found != entries_.end()) {
    // Erasing shifts the later entries down and so keeps them oldest first, which the choice
    // relies on.
    entries_.erase(found);
  }
}

ConnectionRoster::Counts ConnectionRoster::Count() {
  const std::lock_guard<std::mutex> guard(lock_);
  Counts counts;
  counts.open = static_cast<std::int32_t>(entries_.size());
  for (const Entry& entry : entries_) {
    if (entry.ending) {
      ++counts.ending;
    } else if (!entry.connection->loggedIn()) {
      ++counts.notLoggedIn;
    }
  }
  return counts;
}

ConnectionRoster::Ended ConnectionRoster::EndToMakeRoom(const std::string& newGroup, std::int32_t perAddress,
                                                        bool roomNeeded) {
  const std::lock_guard<std::mutex> guard(lock_);
  std::vector<RoomCandidate> candidates;
  candidates.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    // The candidate's group is a view into the entry's string, valid because entries_ cannot
    // change while the lock is held.
    candidates.push_back({entry.group, !entry.ending && entry.connection->loggedIn(), entry.ending});
  }
  Ended ended;
  ended.choice = ChooseConnectionToEnd(candidates, newGroup, perAddress, roomNeeded);
  if (ended.choice.index < 0) {
    return ended;
  }
  Entry& entry = entries_[static_cast<std::size_t>(ended.choice.index)];
  // Marked so that the next call passes over it and picks another.
  entry.ending = true;
  // Never blocks; the connection is alive while it is on the roster.
  entry.connection->interrupt();
  ended.address = entry.address;
  ended.group = entry.group;
  return ended;
}

ConnectionRoster& TheConnectionRoster() {
  // Never destroyed: a connection may end while the process exits.
  static auto* const roster = new ConnectionRoster;
  return *roster;
}

}  // namespace obgw
