#include "config/port_list.h"

#include <algorithm>
#include <string>

namespace obgw {
namespace {

constexpr char kBlanks[] = " \t";

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

std::uint32_t PortNumber(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const unsigned long value = std::stoul(text);
  return value <= 65535 ? static_cast<std::uint32_t>(value) : 0;
}

bool PortList::parse(const std::string& text) {
  bool every = false;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t comma = std::min(text.find(',', begin), text.size());
    const std::string item = Trimmed(text.substr(begin, comma - begin));
    begin = comma + 1;
    if (item.empty()) {
      continue;
    }
    if (item == "*") {
      every = true;
      continue;
    }
    const std::size_t dash = item.find('-');
    const std::uint32_t low = PortNumber(Trimmed(item.substr(0, dash)));
    const std::uint32_t high = dash == std::string::npos ? low : PortNumber(Trimmed(item.substr(dash + 1)));
    if (low == 0 || high == 0 || low > high) {
      return false;
    }
    ranges.emplace_back(static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high));
  }
  std::sort(ranges.begin(), ranges.end());
  ranges_.clear();
  for (const auto& range : ranges) {
    if (!ranges_.empty() && range.first <= ranges_.back().second + 1U) {
      ranges_.back().second = std::max(ranges_.back().second, range.second);
    } else {
      ranges_.push_back(range);
    }
  }
  everyPort_ = every;
  return true;
}

bool PortList::contains(std::uint16_t port) const {
  if (everyPort_) {
    return true;
  }
  return std::any_of(ranges_.begin(), ranges_.end(),
                     [port](const auto& range) { return port >= range.first && port <= range.second; });
}

std::string PortList::text() const {
  if (everyPort_) {
    return "*";
  }
  std::string out;
  for (const auto& [low, high] : ranges_) {
    if (!out.empty()) {
      out += ',';
    }
    out += std::to_string(low);
    if (high != low) {
      out += '-' + std::to_string(high);
    }
  }
  return out;
}

}  // namespace obgw
