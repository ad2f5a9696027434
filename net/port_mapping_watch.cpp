#include "net/port_mapping_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>

#include "common/status_board.h"
#include "events/event_reporter.h"

namespace obgw {

namespace {

constexpr std::uint16_t kStatusCategory = 1;
constexpr std::uint32_t kMappingLostEvent = 111;
constexpr std::uint32_t kMappingTakenBackEvent = 112;
constexpr std::uint32_t kNotPublicEvent = 113;
constexpr std::uint32_t kNotSeenEvent = 114;

constexpr std::uint16_t kSsdpPort = 1900;
constexpr char kSsdpGroup[] = "239.255.255.250";
// RFC 6886 3.2.1 and RFC 6887 14.1: a server's unsolicited messages go to
// the all-hosts group, to the client port 5350, from its port 5351.
constexpr std::uint16_t kAnnouncePort = 5350;
constexpr char kAnnounceGroup[] = "224.0.0.1";
constexpr std::uint16_t kServerPort = 5351;

std::mutex gLock;
RouterPath gPath;
std::string gPresence;
MappingHealth gHealth;
// The warning last told, for the process: a resumed listener's keeper does
// not tell it again while it stays the same.
std::string gTold;

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The device and service types of an Internet gateway: other devices the
// router may also be (a media server) announce themselves on their own
// schedule, and their restarts say nothing about its mapping table.
bool GatewayType(const std::string& nt) {
  static const char* const kTypes[] = {":internetgatewaydevice:", ":wandevice:", ":wanconnectiondevice:",
                                       ":wanipconnection:", ":wanpppconnection:"};
  const std::string lower = Lower(nt);
  return std::any_of(std::begin(kTypes), std::end(kTypes),
                     [&lower](const char* type) { return lower.find(type) != std::string::npos; });
}

std::uint32_t Word(const std::string& data, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3]));
}

double SteadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int GroupSocket(std::uint16_t port, const char* group, in_addr interfaceAddress) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return -1;
  }
  // Other programs (a media server, another control point) listen on these
  // ports too.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq membership{};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::inet_pton(AF_INET, group, &membership.imr_multiaddr) != 1) {
    ::close(fd);
    return -1;
  }
  membership.imr_interface = interfaceAddress;
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void NoteRouterPath(const RouterPath& path) {
  const std::lock_guard<std::mutex> guard(gLock);
  gPath = path;
}

RouterPath CurrentRouterPath() {
  const std::lock_guard<std::mutex> guard(gLock);
  return gPath;
}

void NotePresenceAddress(const std::string& address) {
  const std::lock_guard<std::mutex> guard(gLock);
  gPresence = address;
}

std::string CurrentPresenceAddress() {
  const std::lock_guard<std::mutex> guard(gLock);
  return gPresence;
}

MappingHealth CurrentMappingHealth() {
  const std::lock_guard<std::mutex> guard(gLock);
  return gHealth;
}

void ResetMappingHealth() {
  const std::lock_guard<std::mutex> guard(gLock);
  gPath = RouterPath{};
  gPresence.clear();
  gHealth = MappingHealth{};
  gTold.clear();
}

bool ParseSsdpNotify(std::string_view text, SsdpNotify& out) {
  const std::size_t firstEnd = text.find('\n');
  if (Lower(Trim(text.substr(0, firstEnd))).rfind("notify ", 0) != 0) {
    return false;
  }
  out = SsdpNotify{};
  std::size_t at = firstEnd;
  while (at != std::string_view::npos && at < text.size()) {
    const std::size_t end = text.find('\n', at + 1);
    const std::string_view line = text.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
    at = end;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string name = Lower(Trim(line.substr(0, colon)));
    const std::string value(Trim(line.substr(colon + 1)));
    if (name == "nts") {
      out.nts = Lower(value);
    } else if (name == "nt") {
      out.nt = value;
    } else if (name == "location") {
      out.location = value;
    } else if (name == "bootid.upnp.org") {
      out.bootId = value;
    }
  }
  return true;
}

std::string AnnouncementTracker::Consider(const RouterDatagram& datagram, double now) {
  if (datagram.kind == RouterDatagram::kSsdp) {
    SsdpNotify notify;
    if (!ParseSsdpNotify(datagram.payload, notify) || !GatewayType(notify.nt)) {
      return "";
    }
    if (notify.nts == "ssdp:byebye") {
      return "the router said goodbye (SSDP byebye)";
    }
    if (notify.nts != "ssdp:alive") {
      return "";
    }
    std::string sign;
    if (!notify.bootId.empty() && !bootId_.empty() && notify.bootId != bootId_) {
      sign = "the router announced a new boot (SSDP BOOTID.UPNP.ORG " + notify.bootId + ")";
    } else if (!notify.location.empty() && !location_.empty() && notify.location != location_) {
      sign = "the router announced a new description URL (SSDP " + notify.location + ")";
    }
    if (!notify.bootId.empty()) {
      bootId_ = notify.bootId;
    }
    if (!notify.location.empty()) {
      location_ = notify.location;
    }
    return sign;
  }
  const std::string& data = datagram.payload;
  // PCP ANNOUNCE response (version 2, R bit and opcode 0), RFC 6887 14.1.3;
  // NAT-PMP external address answer (version 0, opcode 128), RFC 6886 3.2.1.
  std::string protocol;
  std::string address;
  if (data.size() >= 24 && data[0] == 2 && static_cast<unsigned char>(data[1]) == 0x80) {
    protocol = "PCP";
  } else if (data.size() >= 12 && data[0] == 0 && static_cast<unsigned char>(data[1]) == 128 &&
             data[2] == 0 && data[3] == 0) {
    protocol = "NAT-PMP";
    char text[INET_ADDRSTRLEN] = {};
    (void)::inet_ntop(AF_INET, data.data() + 8, text, sizeof text);
    address = text;
  } else {
    return "";
  }
  const std::uint32_t epoch = Word(data, protocol == "PCP" ? 8 : 4);
  // A server repeats its announcement a few times after it starts; those
  // with an epoch that carries on from the last are the same start.
  const bool sameStart = heardEpoch_ && !EpochShowsRestart(epoch_, static_cast<std::int64_t>(epochAt_), epoch,
                                                           static_cast<std::int64_t>(now));
  heardEpoch_ = true;
  epoch_ = epoch;
  epochAt_ = now;
  if (!address.empty() && address != external_) {
    external_ = address;
    return "the router announced a new external address, " + address + " (NAT-PMP)";
  }
  if (sameStart) {
    return "";
  }
  return "the router announced that it started (" + protocol + ", epoch " + std::to_string(epoch) + ")";
}

void AnnouncementTracker::Update(const std::string& descriptionUrl, const std::string& externalAddress) {
  if (!descriptionUrl.empty()) {
    location_ = descriptionUrl;
  }
  if (!externalAddress.empty()) {
    external_ = externalAddress;
  }
}

void CheckPacer::Refill(double now) {
  if (!started_) {
    started_ = true;
  } else {
    tokens_ = std::min<double>(kBurst, tokens_ + (now - refilledAt_) / kSecondsPerToken);
  }
  refilledAt_ = now;
}

void CheckPacer::Sign(double now, double random01) {
  failures_ = 0;
  const double at = now + std::clamp(random01, 0.0, 1.0) * kMaxDelaySeconds;
  if (!pending_ || at < at_) {
    at_ = at;
  }
  pending_ = true;
}

bool CheckPacer::Due(double now) {
  if (!pending_ || now < at_) {
    return false;
  }
  Refill(now);
  if (tokens_ < 1) {
    return false;
  }
  tokens_ -= 1;
  pending_ = false;
  return true;
}

void CheckPacer::Done(double now, bool succeeded) {
  if (succeeded || ++failures_ > kRetries) {
    failures_ = 0;
    return;
  }
  pending_ = true;
  at_ = now + std::ldexp(1.0, failures_);
}

AnnouncementSockets::~AnnouncementSockets() {
  for (const int fd : {ssdp_, pcp_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

bool AnnouncementSockets::Open(const std::string& lanAddress, const std::string& routerAddress) {
  in_addr lan{};
  in_addr router{};
  if (::inet_pton(AF_INET, lanAddress.c_str(), &lan) != 1 ||
      ::inet_pton(AF_INET, routerAddress.c_str(), &router) != 1) {
    return false;
  }
  router_ = router.s_addr;
  ssdp_ = GroupSocket(kSsdpPort, kSsdpGroup, lan);
  pcp_ = GroupSocket(kAnnouncePort, kAnnounceGroup, lan);
  return ssdp_ >= 0 || pcp_ >= 0;
}

void AnnouncementSockets::Read(std::vector<RouterDatagram>& out) {
  int budget = kMaxPerRead;
  for (const int fd : {ssdp_, pcp_}) {
    while (fd >= 0 && budget > 0) {
      char buffer[2048];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t received =
          ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
      if (received < 0) {
        break;  // nothing more now (or an error the next read meets again)
      }
      --budget;
      if (from.sin_addr.s_addr != router_ || (fd == pcp_ && ntohs(from.sin_port) != kServerPort)) {
        continue;
      }
      out.push_back({fd == ssdp_ ? RouterDatagram::kSsdp : RouterDatagram::kPcpPort,
                     std::string(buffer, static_cast<std::size_t>(received))});
    }
  }
}

MappingKeeper::MappingKeeper(PortCtrlFactory& ctrls, EventReporter& events, std::uint16_t port,
                             std::string description, std::int64_t refreshSeconds,
                             std::function<double()> random01)
    : ctrls_(ctrls),
      events_(events),
      port_(port),
      description_(std::move(description)),
      refreshSeconds_(refreshSeconds),
      random01_(std::move(random01)) {
  if (!random01_) {
    random01_ = [engine = std::minstd_rand(std::random_device{}())]() mutable {
      return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    };
  }
  Watch(CurrentRouterPath());
}

MappingKeeper::~MappingKeeper() = default;

void MappingKeeper::Watch(const RouterPath& path) {
  if (tracker_) {
    tracker_->Update(path.descriptionUrl, path.externalAddress);
  } else {
    tracker_ = std::make_unique<AnnouncementTracker>(path.descriptionUrl, path.externalAddress);
  }
  if (path.routerAddress == watchedRouter_ && sockets_) {
    return;
  }
  sockets_.reset();
  watchedRouter_ = path.routerAddress;
  auto sockets = std::make_unique<AnnouncementSockets>();
  if (sockets->Open(path.lanAddress, path.routerAddress)) {
    sockets_ = std::move(sockets);
  }
}

void MappingKeeper::Tick() {
  std::vector<RouterDatagram> datagrams;
  if (sockets_) {
    sockets_->Read(datagrams);
  }
  Step(SteadyNow(), datagrams);
}

void MappingKeeper::Step(double now, const std::vector<RouterDatagram>& datagrams) {
  for (const RouterDatagram& datagram : datagrams) {
    std::string sign = tracker_ ? tracker_->Consider(datagram, now) : std::string();
    if (!sign.empty()) {
      pendingSign_ = std::move(sign);
      pacer_.Sign(now, random01_());
    }
  }

  bool checked = false;
  if (pacer_.Due(now)) {
    checked = Check(pendingSign_);
    pacer_.Done(now, checked);
  }

  // A leased mapping (PCP, NAT-PMP) is renewed at half its lifetime, sooner
  // than "PeriodicPortReopen" asks and even when that is 0: otherwise the
  // router drops it and the gateway is out of reach.
  const std::int64_t lease = ShortestRouterLease();
  const double every = static_cast<double>(
      lease > 0
          ? std::max<std::int64_t>(1, refreshSeconds_ > 0 ? std::min(refreshSeconds_, lease / 2) : lease / 2)
          : refreshSeconds_);
  if (every > 0) {
    if (nextRefresh_ == 0 || nextRefresh_ - now > every) {
      nextRefresh_ = now + every;  // the first, or a shorter lease than the last plan was for
    }
    if (now >= nextRefresh_) {
      if (!checked) {
        (void)Check("");
      }
      // One refresh per due time, also after the clock jumped ahead.
      while (nextRefresh_ <= now) {
        nextRefresh_ += every;
      }
    }
  }
  TellReachability();
}

bool MappingKeeper::Check(const std::string& sign) {
  const std::unique_ptr<RouterPortCtrl> router = ctrls_.NewRouterCtrl();
  bool found = false;
  if (router->init() != kPortCtrlOk || router->isExist(found) != kPortCtrlOk || !found) {
    return false;
  }
  // What the router maps now, where it can be asked.
  bool missing = false;
  std::string elsewhere;
  RouterPath path = router->path();
  if (router->asksRouter()) {
    bool exists = false;
    bool enabled = false;
    char client[kPortCtrlTextSize] = {};
    char description[kPortCtrlTextSize] = {};
    char* clientText = client;
    char* descriptionText = description;
    int internalPort = 0;
    const int answer =
        router->isExistPort(exists, enabled, clientText, internalPort, descriptionText, port_, true);
    if (answer == kPortCtrlNoSuchEntry || (answer == kPortCtrlOk && !exists)) {
      missing = true;
    } else if (answer == kPortCtrlOk &&
               ((!path.lanAddress.empty() && path.lanAddress != client) || internalPort != port_)) {
      elsewhere = std::string(client) + ":" + std::to_string(internalPort);
    }
  }
  if (router->openPort(port_, port_, description_.c_str(), true, true) != kPortCtrlOk) {
    return false;
  }
  TheStatusBoard().noteRouterRefreshed();
  // PCP and NAT-PMP cannot be asked; their answers' epoch tells a restart.
  missing = missing || router->lostState();
  path = router->path();
  NoteRouterPath(path);
  Watch(path);

  const std::string portText = std::to_string(port_);
  const std::string how =
      sign.empty() ? std::string("found at the periodic check") : "checked because " + sign;
  {
    const std::lock_guard<std::mutex> guard(gLock);
    if (!sign.empty()) {
      ++gHealth.restartsNoticed;
      gHealth.lastRestartAt = std::time(nullptr);
      gHealth.lastRestartSign = sign;
    }
    if (missing) {
      ++gHealth.lostRemade;
    } else if (!elsewhere.empty()) {
      ++gHealth.takenBack;
    }
    if (missing || !elsewhere.empty()) {
      gHealth.lastRemadeAt = std::time(nullptr);
    }
  }
  if (missing) {
    (void)events_.Report(EVENTLOG_INFORMATION_TYPE, kStatusCategory, kMappingLostEvent, 2, portText.c_str(),
                         how.c_str());
  } else if (!elsewhere.empty()) {
    (void)events_.Report(EVENTLOG_INFORMATION_TYPE, kStatusCategory, kMappingTakenBackEvent, 3,
                         portText.c_str(), elsewhere.c_str(), how.c_str());
  }
  return true;
}

void MappingKeeper::TellReachability() {
  const RouterPath path = CurrentRouterPath();
  const std::string presence = CurrentPresenceAddress();
  const std::string problem = ReachabilityProblem(path.externalAddress, presence, port_);
  bool tell = false;
  {
    const std::lock_guard<std::mutex> guard(gLock);
    gHealth.reachability = problem;
    tell = !problem.empty() && problem != gTold;
    gTold = problem;
  }
  if (!tell) {
    return;
  }
  const std::string portText = std::to_string(port_);
  const AddressReach reach = ClassifyExternalAddress(path.externalAddress);
  if (reach == AddressReach::kPublic) {
    (void)events_.Report(EVENTLOG_WARNING_TYPE, kStatusCategory, kNotSeenEvent, 3,
                         path.externalAddress.c_str(), presence.c_str(), portText.c_str());
  } else {
    (void)events_.Report(EVENTLOG_WARNING_TYPE, kStatusCategory, kNotPublicEvent, 2,
                         path.externalAddress.c_str(), portText.c_str());
  }
}

}  // namespace obgw
