// The open connections and the choice of one to end to make room for a new
// one: the listener adds each connection it admits, the connection loop
// takes it off as it goes, and the listener ends one (interrupts it) when
// its address holds its share or "MaxConnections" are open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.h"

namespace obgw {

// A connection being served, as the choice of one to end sees it.
struct RoomCandidate {
  std::string_view group;  // AddressGroup of its client
  bool loggedIn = false;
  bool ending = false;  // told to end already
};

// The connection chosen to make way for a new one.
struct RoomChoice {
  std::ptrdiff_t index = -1;  // into the candidates; -1: none
  bool addressFull = false;   // the new one's address held its share: one of its own
  std::int32_t held = 0;      // connections not logged in that its address held
};

// Which connection makes way for a new one from newGroup (candidates oldest
// first; logged-in and ending ones are neither chosen nor counted). When
// newGroup holds perAddress connections not logged in already, its oldest;
// else, when room is needed, the oldest one of the address that holds the
// most (the new one counted with its own), so that an address with few,
// such as a client in the middle of its handshake, is never chosen while
// another holds more. Of addresses that hold equally many, the one whose
// connection is oldest: an honest client logs in within a second, a silent
// one waits for its read limit.
RoomChoice ChooseConnectionToEnd(const std::vector<RoomCandidate>& candidates, std::string_view newGroup,
                                 std::int32_t perAddress, bool roomNeeded);

// Every open connection, parked or served, oldest first, with whether it has
// been told to end. Process-wide: connections may outlive their listener.
class ConnectionRoster {
 public:
  struct Counts {
    std::int32_t notLoggedIn = 0;  // not logged in, not ending
    std::int32_t ending = 0;       // interrupted, not yet gone
    std::int32_t open = 0;         // all of them
  };

  // Before the connection is served; it stays alive until Remove.
  void Add(Connection* connection, const std::string& address);
  void Remove(Connection* connection);
  Counts Count();

  struct Ended {
    std::string address;  // of the client whose connection was ended; "" for none
    std::string group;    // AddressGroup of that address
    RoomChoice choice;
  };
  // Interrupts the connection ChooseConnectionToEnd picks for a new one from
  // newGroup, if any.
  Ended EndToMakeRoom(const std::string& newGroup, std::int32_t perAddress, bool roomNeeded);

 private:
  struct Entry {
    Connection* connection;
    std::string address;
    std::string group;
    bool ending;
  };
  std::mutex lock_;
  std::vector<Entry> entries_;  // oldest first
};

ConnectionRoster& TheConnectionRoster();

}  // namespace obgw
