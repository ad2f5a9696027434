/*
 * Sets up what the gateway's connections share, taking the system clock and the kernel's random
 * bytes where the caller names no source. The settings go in and out as whole copies under one
 * lock, so a reader never sees them half stored.
 */
#include "gateway/gateway_context.h"

#include <utility>

namespace obgw {

GatewayContext::GatewayContext(ConfigStore& config, const Obpsdb& database, StatusBoard& board,
                               EventSink* eventSink, GatewayContextSources sources)
    : config_(config),
      database_(database),
      board_(board),
      eventSink_(eventSink),
      sessions_(sources.clock != nullptr ? *sources.clock : SessionTable::systemClock(),
                sources.random != nullptr ? *sources.random : SessionTable::kernelRandom()),
      relayPorts_(std::move(sources.relayPorts)) {}

EventReporter GatewayContext::events() const {
  // Loaded once, so that the null test and the use see the same pointer.
  EventSink* const sink = eventSink();
  return sink != nullptr ? EventReporter(config_, *sink) : EventReporter(config_);
}

GatewaySettings GatewayContext::settings() const {
  const std::lock_guard<std::mutex> guard(settingsLock_);
  return settings_;
}

void GatewayContext::storeSettings(const GatewaySettings& settings) {
  const std::lock_guard<std::mutex> guard(settingsLock_);
  settings_ = settings;
}

}  // namespace obgw
