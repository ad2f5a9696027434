#include "service/gateway_service.h"

namespace obgw {

namespace {

// The store keeps a reference to the key field, which is declared after it
// (the fields keep their documented order) and is only read once the options
// have been parsed. Taking the reference through a function says so.
const SharedString& KeyField(const GatewayService& service) { return service.configurationKey; }

}  // namespace

GatewayService::GatewayService() : configStore(KeyField(*this)), run_(configStore, *this) {}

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
