// Ports and ranges as the settings write them ("8200,8096-8099", "*"): the form of "RelayAllowedPorts",
// read by the settings table's check and by the relay's allow-list alike.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace obgw {

// A port of 1 to 65535 in decimal digits only; 0 otherwise.
std::uint32_t PortNumber(const std::string& text);

// Ports and ranges, or every port ("*").
class PortList {
 public:
  // Items separated by commas, blanks around them ignored: a port (1 to
  // 65535, decimal digits), a range "a-b" with a <= b, or "*" for every
  // port. Empty items are skipped, so "" and "," are an empty list. False,
  // and the list left as it was, when any item is malformed.
  bool parse(const std::string& text);

  bool contains(std::uint16_t port) const;
  bool everyPort() const { return everyPort_; }
  bool empty() const { return !everyPort_ && ranges_.empty(); }
  // "*", or the ranges in order, merged, as "8096-8099,8200"; "" when empty.
  std::string text() const;

 private:
  bool everyPort_ = false;
  // Sorted, not overlapping.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges_;
};

}  // namespace obgw
