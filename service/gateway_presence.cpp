// The gateway run's presence steps: the login at start, the service as the
// presence client's host, and its destruction at the end.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "config/scrambler.h"
#include "events/event_reporter.h"
#include "gateway/session_table.h"
#include "net/listener_control.h"
#include "net/port_mapping_watch.h"
#include "platform/policy/access_policy.h"
#include "platform/portctrl/port_ctrl.h"
#include "platform/presence/xmpp_presence.h"
#include "presence/address_record.h"
#include "presence/presence_client.h"
#include "service/gateway_run.h"

namespace obgw {

class GatewayRun::PresenceHostImpl : public PresenceHost {
 public:
  explicit PresenceHostImpl(GatewayRun& run) : run_(run), events_(run.context_.events()) {}

  NameValueList& Config() override { return run_.config_; }
  GatewaySettings Settings() override { return run_.Settings(); }
  EventReporter& Events() override { return events_; }
  std::string ExternalAddress() override { return run_.CurrentExternalAddress(); }
  void StoreExternalAddress(const std::string& address) override { run_.StoreExternalAddress(address); }
  std::uint16_t ListenerPort() override { return run_.ListenerPort(); }
  AccessPolicyLibrary& AccessPolicy() override { return run_.AccessPolicy(); }

  Listener* StartOnDemandListener() override {
    // Between a suspend and its resume the gateway opens nothing.
    if (run_.context_.sessions().isSuspended()) {
      return nullptr;
    }
    Listener* listener = CreateListener(run_.MakeListenerHost());
    return StartListener(listener) ? listener : nullptr;
  }
  std::uint16_t ListenerReadyPort(Listener* listener) override { return obgw::ListenerReadyPort(listener); }
  void StopOnDemandListener(Listener* listener) override { StopListener(listener); }

  // True when the wait for the router is over: it answered, or the probe
  // itself failed.
  bool ProbeRouter() override {
    const std::unique_ptr<RouterPortCtrl> router = run_.PortCtrls().NewRouterCtrl();
    (void)router->init();
    bool found = false;
    return router->isExist(found) != kPortCtrlOk || found;
  }

  std::string ComputerName() override {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte stays zero because a name cut to fit may come back without a terminator.
    if (::gethostname(name, sizeof name - 1) != 0) {
      return "";
    }
    std::string text(name);
    // The short name, as the machine calls itself on the local network.
    return text.substr(0, text.find('.'));
  }

 private:
  GatewayRun& run_;
  EventReporter events_;
};

std::string GatewayRun::CurrentExternalAddress() {
  const std::lock_guard<std::mutex> guard(externalAddressLock_);
  return std::string(externalAddress_.c_str());
}

void GatewayRun::StoreExternalAddress(const std::string& address) {
  // What the presence service sees, compared with the router's external
  // address (configured or not): a mismatch means another NAT in between.
  NotePresenceAddress(address);
  const std::lock_guard<std::mutex> guard(externalAddressLock_);
  // A configured address is the administrator's choice: a re-login does not
  // replace it with what the presence service sees.
  if (externalAddressConfigured_) {
    return;
  }
  externalAddress_.assign(address.c_str());
  config_.SetText("$ExternalIPAddress", address.c_str());
}

namespace {

// The library's server options from the settings; false (with the setting's
// name) for a value that cannot be used.
bool PresenceOptions(NameValueList& config, const GatewaySettings& settings, PrlClientOptions& options,
                     const char*& parameter) {
  if (const char* server = config.get("ParleyServer");
      server != nullptr && !ParsePrlServer(server, options)) {
    parameter = "ParleyServer";
    return false;
  }
  if (const char* caFile = config.get("ParleyCAFile"); caFile != nullptr) {
    options.caFile = caFile;
  }
  if (const char* fingerprint = config.get("ParleyCertFingerprint"); fingerprint != nullptr) {
    options.certFingerprint = fingerprint;
  }
  if (settings.parleyPingInvalid) {
    parameter = "ParleyPingInterval";
    return false;
  }
  // Without the setting the library's own interval and timeout stay; with it, one value serves for
  // both.
  if (settings.parleyPingMs) {
    options.pingIntervalMs = *settings.parleyPingMs;
    options.pingTimeoutMs = *settings.parleyPingMs;
  }
  return true;
}

}  // namespace

std::uint32_t GatewayRun::StartPresence(EventReporter& events, bool onDemand) {
  SharedString id;
  if (!DecodeScrambledText(config_.get("ParleyID"), id) || id.isEmpty()) {
    events.ReportParameterInvalid("ParleyID");
    return kParleyIdInvalid;
  }
  SharedString password;
  if (!DecodeScrambledText(config_.get("ParleyPasswd"), password)) {
    events.ReportParameterInvalid("ParleyPasswd");
    return kParleyPasswdInvalid;
  }

  // Without the record key the gateway still signs in, and answers every
  // address request "Error_CannotOpenPort"; the event says why.
  AddressRecordKeys keys;
  const char* keyParameter = nullptr;
  const RecordKeysResult keysResult = LoadAddressRecordKeys(config_, keys, keyParameter);
  if (keysResult == RecordKeysResult::kMissing) {
    events.ReportParameterMissing(keyParameter);
  } else if (keysResult == RecordKeysResult::kInvalid) {
    events.ReportParameterInvalid(keyParameter);
  }

  PrlClientOptions options;
  const char* optionParameter = nullptr;
  if (!PresenceOptions(config_, Settings(), options, optionParameter)) {
    events.ReportParameterInvalid(optionParameter);
    events.ReportParleyLoginFailed(kPrlInvalidArgument);
    return static_cast<std::uint32_t>(kPrlInvalidArgument);
  }
  PrlClientFactory factory = [this, options](const PrlString& application, int& error) {
    return presenceLibrary_ ? presenceLibrary_(application, options, error)
                            : PrlClient::createPrlClient(application, options, error);
  };

  presenceHost_.reset(new PresenceHostImpl(*this));
  PresenceClient& client = PresenceClient::Instance(*presenceHost_, std::move(factory));
  {
    const std::unique_lock<std::shared_mutex> guard(presenceLock_);
    presenceClient_ = &client;
  }
  client.SetOnDemand(onDemand);
  if (keysResult == RecordKeysResult::kOk) {
    client.SetRecordKeys(keys);
  }
  if (onDemand) {
    context_.sessions().setOnDemand(true);
    context_.sessions().setIdleHook([this] {
      const std::shared_lock<std::shared_mutex> guard(presenceLock_);
      if (presenceClient_ != nullptr) {
        presenceClient_->DropPortMapping();
      }
    });
  }
  client.SetCredentials(id.c_str(), password.c_str());
  const char* application = config_.get("ParleyAppGUID");
  int result = client.Start(application != nullptr ? application : "");
  if (result == 0 && !externalAddressConfigured_) {
    PrlString address;
    result = client.GetExternalAddress(address);
    if (result == 0) {
      StoreExternalAddress(address);
    }
  }
  if (result != 0) {
    DestroyPresence();
    events.ReportParleyLoginFailed(result);
    return static_cast<std::uint32_t>(result);
  }
  events.ReportParleyLogin();
  return 0;
}

void GatewayRun::DestroyPresence() {
  context_.sessions().setIdleHook(nullptr);
  context_.sessions().setOnDemand(false);
  {
    const std::unique_lock<std::shared_mutex> guard(presenceLock_);
    if (presenceClient_ == nullptr) {
      return;
    }
    presenceClient_ = nullptr;
    // Stops the on-demand listener, withdraws the provider and signs out.
    PresenceClient::DestroyInstance();
  }
  presenceHost_.reset();
}

void GatewayRun::PresenceHostDeleter::operator()(PresenceHostImpl* host) const { delete host; }

}  // namespace obgw
