#include "service/gateway_service.h"

namespace obgw {

GatewayService::GatewayService() : configStore(options.configurationKey), run_(configStore, *this) {}

GatewayService::~GatewayService() = default;

std::uint32_t GatewayService::Run(int /*argc*/, char** /*argv*/) { return run_.Run(); }

void GatewayService::Stop() { run_.Stop(); }

void GatewayService::Suspend() { run_.Suspend(); }

void GatewayService::Resume() { run_.Resume(); }

void GatewayService::Reload() { run_.Reload(); }

void GatewayService::WaitUntilStopped() { run_.WaitUntilStopped(); }

GatewayService& TheGatewayService() {
  static GatewayService service;
  return service;
}

}  // namespace obgw
