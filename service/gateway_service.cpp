#include "service/gateway_service.h"

#include "common/status_board.h"

namespace obgw {

namespace {

// The store keeps a reference to the key field, which is declared after it
// (the fields keep their documented order) and is only read once the options
// have been parsed. Taking the reference through a function says so.
const SharedString& KeyField(const GatewayService& service) { return service.configurationKey; }

}  // namespace

GatewayService::GatewayService()
    : configStore(KeyField(*this)), context_(configStore, loginDatabase_, TheStatusBoard()) {}

GatewayService::~GatewayService() = default;

void GatewayService::Stop() { stopEvent.Set(); }

GatewayService& TheGatewayService() {
  static GatewayService service;
  return service;
}

}  // namespace obgw
