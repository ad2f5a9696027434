// What the gateway connections of one run share: the session table, the
// relay's allow-list, the login throttle, the registration database the
// logins read, the settings as the run last read them, and where events and
// counters go. The run builds one and hands it down through the connection
// factory to every connection, its handlers and the control commands; a test
// builds its own instead of replacing process-wide objects.
#pragma once

#include <atomic>
#include <mutex>

#include "config/gateway_settings.h"
#include "events/event_reporter.h"
#include "gateway/login_throttle.h"
#include "gateway/relay_ports.h"
#include "gateway/session_table.h"

namespace obgw {

class ConfigStore;
class EventSink;
class Obpsdb;
class StatusBoard;

// Stand-ins for what the context otherwise takes from the system (tests).
// The clock and the random source must outlive the context.
struct GatewayContextSources {
  SessionTable::Clock* clock = nullptr;          // unset: the system clock
  SessionTable::RandomSource* random = nullptr;  // unset: the kernel's random bytes
  RelayPorts::Hooks relayPorts;                  // unset: the device list, the steady clock
};

class GatewayContext {
 public:
  // config, database and board must outlive the context, and so must
  // eventSink when it is set (without one events go to the process's sinks).
  GatewayContext(ConfigStore& config, const Obpsdb& database, StatusBoard& board,
                 EventSink* eventSink = nullptr, GatewayContextSources sources = {});
  GatewayContext(const GatewayContext&) = delete;
  GatewayContext& operator=(const GatewayContext&) = delete;

  SessionTable& sessions() { return sessions_; }
  RelayPorts& relayPorts() { return relayPorts_; }
  LoginThrottle& throttle() { return throttle_; }
  StatusBoard& board() { return board_; }
  ConfigStore& config() { return config_; }
  const Obpsdb& database() const { return database_; }
  EventSink* eventSink() const { return eventSink_.load(std::memory_order_acquire); }
  // Before the context is handed to anyone (a test's sink for a service run).
  void setEventSink(EventSink* sink) { eventSink_.store(sink, std::memory_order_release); }
  // A reporter to the context's sink.
  EventReporter events() const;

  // The settings of the run's latest reading, as a copy. Safe from any thread.
  GatewaySettings settings() const;
  void storeSettings(const GatewaySettings& settings);

 private:
  ConfigStore& config_;
  const Obpsdb& database_;
  StatusBoard& board_;
  std::atomic<EventSink*> eventSink_;
  SessionTable sessions_;
  RelayPorts relayPorts_;
  LoginThrottle throttle_;
  mutable std::mutex settingsLock_;
  GatewaySettings settings_;
};

}  // namespace obgw
