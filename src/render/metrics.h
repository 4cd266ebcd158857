// metrics' report in the Prometheus text format, every series a gauge with its HELP and TYPE,
// named for the store whose facts they are.
#pragma once

#include <cstdint>
#include <string>

#include "ctl/metrics.h"

namespace velkaro {

// Whose facts: the directory's series are velkaro_backup_*, the store's velkaro_backup_remote_*
// (no leftover_files there: an upload is complete or invisible).
enum class MetricsScope : std::uint8_t { local, remote };

// The Prometheus text format (every metric a gauge, with HELP and TYPE).
std::string prometheusText(const MetricsReport& m, MetricsScope scope = MetricsScope::local);

}  // namespace velkaro
