#include "presence/presence_client.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

#include "common/name_value_list.h"
#include "common/status_board.h"
#include "common/text.h"
#include "events/event_reporter.h"
#include "platform/policy/access_policy.h"

namespace obgw {

namespace {

constexpr char kDisallowedStatus[] = "Status_DisallowedByConsole";
constexpr char kCannotOpenPortStatus[] = "Error_CannotOpenPort";
constexpr std::size_t kComputerNameLength = 15;  // room for 16 with the terminator

std::atomic<PresenceClient*> g_instance{nullptr};
std::mutex g_instanceLock;

}  // namespace

class PresenceClient::SessionListener : public PrlSessionListener {
 public:
  explicit SessionListener(PresenceClient& owner) : owner_(owner) {}
  void onSessionEnded(int reason, int detail) override { owner_.OnSessionEnded(reason, detail); }

 private:
  PresenceClient& owner_;
};

class PresenceClient::ListListener : public PrlListListener {
 public:
  explicit ListListener(PresenceClient& owner) : owner_(owner) {}
  void onPresenceList(const PrlList& list) override { owner_.OnPresenceList(list); }
  void onRequestList(const PrlList& list) override { owner_.OnRequestList(list); }

 private:
  PresenceClient& owner_;
};

class PresenceClient::ProviderListener : public PrlProviderListener {
 public:
  explicit ProviderListener(PresenceClient& owner) : owner_(owner) {}
  void onAddressRequest(const PrlAddressRequest& request) override { owner_.OnAddressRequest(request); }

 private:
  PresenceClient& owner_;
};

PrlString BuildPresenceRecord(const std::string& computerName) {
  const std::string text = "version=1.0\r\nhostname=" + computerName.substr(0, kComputerNameLength) + "\r\n";
  PrlString record;
  for (const char c : text) {
    switch (c) {
      case '\'':
        record += "&apos;";
        break;
      case '&':
        record += "&amp;";
        break;
      case '<':
        record += "&lt;";
        break;
      case '>':
        record += "&gt;";
        break;
      case '"':
        record += "&quot;";
        break;
      default:
        record += c;
    }
  }
  return record;
}

PresenceClient::PresenceClient(PresenceHost& host, PrlClientFactory factory)
    : host_(host), factory_(std::move(factory)) {}

PresenceClient::~PresenceClient() {
  // Seen by a waiting re-login within a second; taking the lock then waits
  // for that loop to leave.
  stop_ = true;
  std::unique_lock guard(lock_);
  // A re-login loop waiting without the lock comes back to it first.
  waitersDone_.wait(guard, [this] { return waiters_ == 0; });
  TheStatusBoard().notePresenceSignedOut(0);
  if (onDemandListener_ != nullptr) {
    host_.StopOnDemandListener(onDemandListener_);
    onDemandListener_ = nullptr;
  }
  if (service_ != nullptr) {
    service_->removeProvider(kPrlGatewayProvider);
  }
  provider_ = nullptr;
  // The listener objects are detached here but freed only after the library
  // client is gone: until then its callback thread may be inside one of them.
  RetireSessionObjects();
  {
    std::lock_guard instanceGuard(g_instanceLock);
    PresenceClient* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
  }
  guard.unlock();
  // Destroying the client signs out without calling any listener.
  client_.reset();
  retiredSession_.clear();
  retiredList_.clear();
  retiredProvider_.clear();
}

PresenceClient& PresenceClient::Instance(PresenceHost& host, PrlClientFactory factory) {
  std::lock_guard guard(g_instanceLock);
  PresenceClient* existing = g_instance.load();
  if (existing == nullptr) {
    // The process's object lives until DestroyInstance, as the lifecycle and
    // the session table both reach it through this accessor.
    existing = new PresenceClient(host, std::move(factory));
    g_instance = existing;
  }
  return *existing;
}

PresenceClient* PresenceClient::Existing() { return g_instance.load(); }

void PresenceClient::DestroyInstance() {
  PresenceClient* existing = nullptr;
  {
    std::lock_guard guard(g_instanceLock);
    existing = g_instance.exchange(nullptr);
  }
  delete existing;
}

void PresenceClient::SetCredentials(const PrlString& id, const PrlString& password) {
  std::lock_guard guard(lock_);
  id_ = id;
  password_ = password;
}

void PresenceClient::SetOnDemand(bool onDemand) {
  std::lock_guard guard(lock_);
  onDemand_ = onDemand;
}

void PresenceClient::SetRecordKeys(const AddressRecordKeys& keys) {
  std::lock_guard guard(lock_);
  keys_ = keys;
  haveKeys_ = true;
}

int PresenceClient::SignIn(bool forStart) {
  if (!client_) {
    int error = 0;
    if (factory_) {
      client_ = factory_(application_, error);
    }
    if (error != 0) {
      client_.reset();
      return error;
    }
    if (!client_) {
      return kPresenceNoClient;
    }
  }
  const int timeoutResult = client_->setTimeout(static_cast<int>(host_.Settings().parleyTimeoutMs));
  if (timeoutResult != 0) {
    return timeoutResult;
  }
  if (!sessionListener_) {
    sessionListener_ = std::make_unique<SessionListener>(*this);
  }

  session_ = client_->openSession(id_, sessionListener_.get());
  if (session_ == nullptr && forStart) {
    const int signInResult = client_->signIn(id_, password_, PrlClient::DEFAULT_PRESENCE_PRIORITY);
    if (signInResult != 0) {
      return signInResult;
    }
    session_ = client_->openSession(id_, sessionListener_.get());
    if (session_ == nullptr) {
      return kPresenceNoSession;
    }
    return 0;
  }
  if (session_ == nullptr) {
    return kPresenceNoSession;
  }
  int error = 0;
  const bool accepted = session_->authenticate(password_, error);
  if (error != 0) {
    return error;
  }
  return accepted ? 0 : kPresencePasswordRefused;
}

int PresenceClient::Start(const PrlString& application) {
  std::lock_guard guard(lock_);
  const int result = [&] {
    application_ = application;
    const int signInResult = SignIn(true);
    if (signInResult != 0) {
      return signInResult;
    }

    service_ = session_->getService();
    if (service_ == nullptr) {
      return kPresenceNoService;
    }
    // A retry after a partial start keeps the listeners the library may hold.
    if (!providerListener_) {
      providerListener_ = std::make_unique<ProviderListener>(*this);
    }
    provider_ = service_->registerProvider(kPrlGatewayProvider, providerListener_.get());
    if (provider_ == nullptr) {
      return kPresenceNoProvider;
    }
    if (!listListener_) {
      listListener_ = std::make_unique<ListListener>(*this);
    }
    registration_ = session_->registerListListener(listListener_.get(), 0);
    if (registration_ == nullptr) {
      return kPresenceNoRegistration;
    }

    const int setupResult = service_->setupProvider(kPrlGatewayProvider, PrlVector{"1"});
    return setupResult == 0 || setupResult == 1 ? 0 : setupResult;
  }();
  TheStatusBoard().notePresenceSignIn(result);
  return result;
}

int PresenceClient::GetExternalAddress(PrlString& address) {
  // Re-entrant for the re-login loop; keeps a session end on the callback
  // thread from clearing the session under the lifecycle's call.
  std::lock_guard guard(lock_);
  const int signInResult = SignIn(false);
  if (signInResult != 0) {
    return signInResult;
  }
  if (service_ == nullptr) {
    service_ = session_->getService();
  }
  if (service_ == nullptr) {
    return kPresenceNoService;
  }
  int detail = 0;
  return service_->getExternalAddress(address, detail);
}

void PresenceClient::RetireSessionObjects() {
  // Objects of earlier sessions have had their last call by now.
  if (providerListener_) {
    retiredProvider_.push_back(std::move(providerListener_));
  }
  if (listListener_) {
    retiredList_.push_back(std::move(listListener_));
  }
  if (sessionListener_) {
    retiredSession_.push_back(std::move(sessionListener_));
  }
  provider_ = nullptr;
  session_ = nullptr;
  registration_ = nullptr;
  service_ = nullptr;
}

bool PresenceClient::Wait(std::uint64_t milliseconds) {
  if (stop_) {
    return false;
  }
  while (milliseconds > 0) {
    const std::uint64_t step = milliseconds < 1000 ? milliseconds : 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
    milliseconds -= step;
    if (stop_) {
      return false;
    }
  }
  return true;
}

bool PresenceClient::WaitUnlocked(std::unique_lock<std::recursive_mutex>& guard, std::uint64_t milliseconds) {
  // The power events and the idle hook must not wait out a re-login that
  // may never succeed (the stop request arrives on the same control thread).
  ++waiters_;
  guard.unlock();
  const bool waited = Wait(milliseconds);
  guard.lock();
  --waiters_;
  // Destruction waits for this before it goes on.
  waitersDone_.notify_all();
  return waited && !stop_;
}

void PresenceClient::SignOutForStandby() {
  std::lock_guard guard(lock_);
  if (client_ && session_ != nullptr && !stop_) {
    (void)client_->signOutForStandby();
  }
}

void PresenceClient::OnSessionEnded(int reason, int /*detail*/) {
  std::unique_lock guard(lock_);
  if (stop_) {
    return;
  }
  // A standby is no failure; a network error or a refusal is.
  TheStatusBoard().notePresenceSignedOut(reason == kPrlSessionEndStandby ? 0 : reason);
  // The current session's listener is running this call: keep it alive, and
  // free what earlier sessions left behind.
  retiredProvider_.clear();
  retiredList_.clear();
  std::erase_if(retiredSession_, [&](const std::unique_ptr<PrlSessionListener>& l) {
    return l.get() != sessionListener_.get();
  });
  RetireSessionObjects();

  if (reason == kPrlSessionEndNetworkError) {
    host_.Events().ReportParleyNetworkLogout();
    std::mt19937 random(static_cast<std::uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() & 0xffffffffU));
    const auto interval = static_cast<float>(host_.Settings().parleyReconnectIntervalMs);
    for (;;) {
      const std::uint32_t r = random() & 0x7fffU;  // 15 bits
      const auto delay = static_cast<std::uint64_t>(static_cast<float>(r) / 32768.0F * interval * 1000.0F);
      if (!WaitUnlocked(guard, delay)) {
        return;
      }
      if (Start(application_) == 0) {
        break;
      }
    }
  } else if (reason == kPrlSessionEndStandby) {
    host_.Events().ReportParleyStandbyLogout();
    const std::uint64_t seconds = host_.Settings().parleySuspendReconnectSeconds;
    for (;;) {
      if (!WaitUnlocked(guard, seconds * 1000)) {
        return;
      }
      if (Start(application_) == 0) {
        break;
      }
    }
  } else {
    // A conflict or a refusal: signing in again would only repeat it.
    return;
  }

  PrlString address;
  if (GetExternalAddress(address) == 0) {
    host_.StoreExternalAddress(address);
    host_.Events().ReportParleyRelogin();
  } else {
    host_.StoreExternalAddress("");
  }
}

void PresenceClient::MarkResumed() {
  std::lock_guard guard(lock_);
  resumed_ = true;
}

void PresenceClient::DropPortMapping() {
  std::lock_guard guard(lock_);
  if (onDemandListener_ != nullptr) {
    host_.StopOnDemandListener(onDemandListener_);
    onDemandListener_ = nullptr;
  }
}

std::uint16_t PresenceClient::OnDemandPort() {
  std::lock_guard guard(lock_);
  return port_;
}

void PresenceClient::OnPresenceList(const PrlList& list) {
  std::lock_guard guard(lock_);
  if (stop_ || provider_ == nullptr) {
    return;
  }
  const PrlString key = provider_->serviceKey();
  for (const PrlListEntry& entry : list) {
    if (entry.kind == kPrlEntryGone || entry.serviceKey != key) {
      continue;
    }
    if (PrlUtil::parseParleyId(entry.ownerId) == id_) {
      PublishRecord(entry);
    }
  }
}

void PresenceClient::OnRequestList(const PrlList& list) {
  std::lock_guard guard(lock_);
  if (stop_ || !client_) {
    return;
  }
  for (const PrlListEntry& entry : list) {
    client_->acceptRequest(entry);
  }
}

int PresenceClient::PublishRecord(const PrlListEntry& entry) {
  std::lock_guard guard(lock_);
  if (provider_ == nullptr || !client_) {
    return kPrlNotSignedIn;
  }
  PrlString where;
  const int checkResult = provider_->checkPublishing(entry, 0, where);
  if (checkResult != 0) {
    return checkResult;
  }
  PrlString ownId;
  const int idResult = client_->getOwnId(ownId);
  if (idResult != 0) {
    return idResult;
  }
  return provider_->publish(ownId, entry, BuildPresenceRecord(host_.ComputerName()));
}

void PresenceClient::WaitForRouter() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(host_.Settings().presenceResumeWaitSeconds);
  while (!host_.ProbeRouter() && std::chrono::steady_clock::now() < deadline) {
    if (!Wait(1500)) {
      break;
    }
  }
  resumed_ = false;
}

std::uint16_t PresenceClient::AddressPort() {
  if (!onDemand_) {
    return host_.ListenerPort();
  }
  if (onDemandListener_ == nullptr) {
    if (resumed_) {
      WaitForRouter();
    }
    onDemandListener_ = host_.StartOnDemandListener();
    port_ = onDemandListener_ != nullptr ? host_.ListenerReadyPort(onDemandListener_) : 0;
    // A listener that could not bind would answer every later request with
    // no port until the gateway falls idle: stop it, the next request retries.
    if (onDemandListener_ != nullptr && port_ == 0) {
      host_.StopOnDemandListener(onDemandListener_);
      onDemandListener_ = nullptr;
    }
  }
  return port_;
}

void PresenceClient::OnAddressRequest(const PrlAddressRequest& request) {
  std::lock_guard guard(lock_);
  if (stop_ || provider_ == nullptr) {
    return;
  }
  if (!IsRemoteAccessAllowed(host_.AccessPolicy())) {
    provider_->replyWithStatus(request.requester, request.requestId, kDisallowedStatus);
    TheStatusBoard().noteAddressRequest("refused: remote access is off");
    return;
  }
  const std::uint16_t port = AddressPort();
  const std::string external = host_.ExternalAddress();
  if (port != 0 && !external.empty() && haveKeys_) {
    // An IPv6 address (learned over an IPv6 sign-in) goes in brackets.
    const std::string text = "https://" + joinHostPort(external, std::to_string(port));
    std::string hex;
    // A record that cannot be sealed is answered like a missing address,
    // never with an empty record.
    if (EncryptAddressRecord(keys_.record, text, hex, keys_.generator) == 0 && !hex.empty()) {
      provider_->replyWithData(request.requester, request.requestId, hex, request.context);
      TheStatusBoard().noteAddressRequest("answered with the address");
      return;
    }
  }
  provider_->replyWithStatus(request.requester, request.requestId, kCannotOpenPortStatus);
  // On demand, port 0 means the listener could not bind a port of its range.
  TheStatusBoard().noteAddressRequest(port == 0 && onDemand_ ? "no port: none could be bound (see event 9004)"
                                      : port == 0            ? "no port: the listener is not ready"
                                      : external.empty()     ? "no external address known"
                                                             : "no record key: the address cannot be sealed");
}

}  // namespace obgw
