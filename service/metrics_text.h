// The gateway's counters in the Prometheus text format (version 0.0.4), made
// from its status document (service/gateway_status.cpp), so that
// `obgwctl metrics` and the optional /metrics page say the same. No address,
// client name or secret goes into it: only counts, states and times.
#pragma once

#include <string>

#include "common/json_value.h"

namespace obgw {

// The metrics of status (the status document, parsed).
std::string MetricsText(const JsonValue& status);

}  // namespace obgw
