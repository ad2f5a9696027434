// Keeps the gateway signed in to the presence service as the provider of its
// address: answers address requests with the sealed address record, publishes
// a small record in the gateway's own presence entry, and signs in again after
// a network error or a standby.
//
// One lock (re-entrant for its holder) serialises every operation and every
// callback of the library. The re-login loop runs inside the session-end
// callback; it holds the lock for each attempt but not while it waits, so the
// power events and the idle hook never wait out a failing re-login.
// Destruction ends that wait through the stop flag within a second.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/gateway_settings.h"
#include "platform/presence/presence_library.h"
#include "presence/address_record.h"

namespace obgw {

class AccessPolicyLibrary;
class EventReporter;
class Listener;
class NameValueList;

// Result codes of the presence client besides 0 and the library's own codes.
inline constexpr int kPresencePasswordRefused = 6;
inline constexpr int kPresenceNoClient = 0x40000008;
inline constexpr int kPresenceNoSession = 0x40000009;
inline constexpr int kPresenceNoService = 0x4000000a;
inline constexpr int kPresenceNoProvider = 0x4000000b;
inline constexpr int kPresenceNoRegistration = 0x4000000c;
inline constexpr int kPresenceNoMemory = -1;

// What the presence client takes from the gateway service. The service
// implements it; tests fake it. Every call is made under the client's lock.
class PresenceHost {
 public:
  virtual ~PresenceHost() = default;
  // The configuration (the address record's keys).
  virtual NameValueList& Config() = 0;
  // The settings of the owner's latest reading ("ParleyTimeout", the
  // re-login intervals, ...).
  virtual GatewaySettings Settings() = 0;
  virtual EventReporter& Events() = 0;
  // The service's external address ("" when unknown).
  virtual std::string ExternalAddress() = 0;
  // Stores a learned external address ("" after a failed fetch) as the
  // service's and writes it to "$ExternalIPAddress".
  virtual void StoreExternalAddress(const std::string& address) = 0;
  // The service's own listener port, once it is ready; 0 when there is none.
  virtual std::uint16_t ListenerPort() = 0;
  virtual AccessPolicyLibrary& AccessPolicy() = 0;
  // A listener for the service, created and started; null on failure.
  virtual Listener* StartOnDemandListener() = 0;
  // Waits for it and answers its bound port, 0 when binding failed.
  virtual std::uint16_t ListenerReadyPort(Listener* listener) = 0;
  // Stops it (its port mappings closed) and destroys it.
  virtual void StopOnDemandListener(Listener* listener) = 0;
  // One probe for the router: true when it answered.
  virtual bool ProbeRouter() = 0;
  // The computer's name for the published record.
  virtual std::string ComputerName() = 0;
};

// Makes the library client; error is 0, or the code when the result is null.
// The caller binds the server options.
using PrlClientFactory = std::function<std::unique_ptr<PrlClient>(const PrlString& application, int& error)>;

// The published record: version and host name (at most 15 characters), XML-escaped.
PrlString BuildPresenceRecord(const std::string& computerName);

class PresenceClient {
 public:
  PresenceClient(PresenceHost& host, PrlClientFactory factory);
  PresenceClient(const PresenceClient&) = delete;
  PresenceClient& operator=(const PresenceClient&) = delete;
  // Ends a waiting re-login, stops the on-demand listener, withdraws the
  // provider and disposes the library client.
  virtual ~PresenceClient();

  // The process's object, created on first use (the host and factory are
  // taken only then); destroy it with DestroyInstance.
  static PresenceClient& Instance(PresenceHost& host, PrlClientFactory factory);
  // The process's object, or null.
  static PresenceClient* Existing();
  static void DestroyInstance();

  // Set by the lifecycle before Start.
  void SetCredentials(const PrlString& id, const PrlString& password);
  void SetOnDemand(bool onDemand);
  // The keys that seal address replies; without them every request is
  // answered "Error_CannotOpenPort".
  void SetRecordKeys(const AddressRecordKeys& keys);

  // Signs in and registers the gateway as provider: 0 or a result code.
  virtual int Start(const PrlString& application);
  // 0 and the external address the service sees, or a result code.
  int GetExternalAddress(PrlString& address);
  // The session is over; a network error or a standby starts the re-login.
  virtual void OnSessionEnded(int reason, int detail);
  // The next address request waits for the router first.
  void MarkResumed();
  // Stops the on-demand listener; the next address request starts a new one.
  void DropPortMapping();
  // Signs out before a standby; the session ends with the standby reason and
  // the re-login follows after "ParleySuspendReconnectInterval".
  void SignOutForStandby();

  void OnPresenceList(const PrlList& list);
  void OnRequestList(const PrlList& list);
  int PublishRecord(const PrlListEntry& entry);
  void OnAddressRequest(const PrlAddressRequest& request);

  // For tests and the administrator: the on-demand listener's last port.
  std::uint16_t OnDemandPort();

 private:
  class SessionListener;
  class ListListener;
  class ProviderListener;

  int SignIn(bool forStart);
  // Waits, in sleeps of at most a second; false when the stop flag ends it.
  bool Wait(std::uint64_t milliseconds);
  // The same with the lock released meanwhile; false also when the client
  // is being destroyed by the time the lock is back.
  bool WaitUnlocked(std::unique_lock<std::recursive_mutex>& guard, std::uint64_t milliseconds);
  void WaitForRouter();
  std::uint16_t AddressPort();
  void RetireSessionObjects();

  // First, so it outlives everything the library may still call into.
  std::recursive_mutex lock_;
  // Re-login waits in progress without the lock; destruction waits for 0.
  int waiters_ = 0;
  std::condition_variable_any waitersDone_;
  PresenceHost& host_;
  PrlClientFactory factory_;

  std::unique_ptr<PrlClient> client_;
  std::unique_ptr<SessionListener> sessionListener_;
  PrlSession* session_ = nullptr;
  PrlRegistration* registration_ = nullptr;
  PrlService* service_ = nullptr;
  PrlString id_;
  PrlString password_;
  PrlProvider* provider_ = nullptr;
  std::unique_ptr<ListListener> listListener_;
  std::unique_ptr<ProviderListener> providerListener_;
  // Listener objects of ended sessions: the library may still hold them
  // until it has returned from their last call.
  std::vector<std::unique_ptr<PrlSessionListener>> retiredSession_;
  std::vector<std::unique_ptr<PrlListListener>> retiredList_;
  std::vector<std::unique_ptr<PrlProviderListener>> retiredProvider_;

  bool onDemand_ = false;
  Listener* onDemandListener_ = nullptr;
  std::uint16_t port_ = 0;
  PrlString application_;
  std::atomic<bool> stop_{false};
  bool resumed_ = false;
  bool haveKeys_ = false;
  AddressRecordKeys keys_{};
};

}  // namespace obgw
