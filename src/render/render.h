// The companion's results as people and programs read them: the list as a table or JSON, a
// verify line per archive and its progress, the monitoring-plugin line, the Prometheus text, the
// configuration report. Every form is drawn from the same result record, so no two can disagree.
// Nothing here prints: text goes into a sink that the caller drains.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "archives/archive_check.h"
#include "archives/inventory.h"
#include "ctl/check.h"
#include "ctl/config.h"
#include "ctl/metrics.h"
#include "ctl/preflight.h"
#include "ctl/verify.h"
#include "restore/progress.h"

namespace velkaro {

// Collects text; hands what has collected to `drain` whenever it passes 64 KiB and at `finish`,
// so that a listing of many archives is never held whole.
struct TextSink {
    std::string text;
    std::function<void(std::string_view)> drain;

    void add(std::string_view piece);
    void finish();
};

// JSON on one line (no line end). Invalid UTF-8 (a file name may hold any bytes) is written as
// U+FFFD instead of failing.
std::string compactJson(const nlohmann::ordered_json& j);

// A Prometheus gauge's "# HELP" and "# TYPE" lines, and one of its samples (`name` with its labels).
void appendGauge(std::string& out, std::string_view name, std::string_view help);
void appendSample(std::string& out, std::string_view name, std::string_view value);

// The label that names the instance (VELKARO_INSTANCE_NAME) on every series; not "instance",
// which Prometheus sets on every scraped series to the target it scraped.
constexpr std::string_view kInstanceLabel = "backup_instance";

// `value` as the text format quotes a label value: '\\', '"' and a line feed escaped.
std::string labelValue(std::string_view value);

// Prometheus text with kInstanceLabel="<instance>" added to every sample line (after the
// sample's own labels), the comments as they are; `text` unchanged when `instance` is empty.
// Every series of one textfile then tells its instance apart from another's on the same host.
std::string withInstanceLabel(std::string_view text, std::string_view instance);

// "512 B", "1.5 KiB", "3.2 MiB", "1.1 GiB".
std::string formatBytes(std::int64_t bytes);

// list: an aligned table (archive, created, size, age, state, expired, note), the leftovers and
// orphan manifests, and a total line.
void renderListTable(const Inventory& inv, TextSink& out);

// list --json: one object, on one line.
void renderListJson(const Inventory& inv, TextSink& out);

// verify: "OK <archive> (<bytes> bytes)", "FAIL <archive>: <reason>; <reason>" or
// "GONE <archive>: deleted while it was verified", one line.
std::string verifyLine(const ArchiveCheck& check);

// verify --json of either store, one object on one line: {"directory": where (the directory, or
// s3://bucket/prefix), "archives": [{"archive", "result", "bytes", "problems"}], "passed": bool}.
std::string verifyJson(const std::string& where, const std::vector<ArchiveCheck>& checks);

// "verify: 3/8 archives, 412.0 MiB of 1.0 GiB, 820.4 MiB/s" (no line end); while no archive is
// being read and some wait for pg_restore, "..., waiting for pg_restore --list" in place of the rate.
std::string progressLine(const VerifyProgress& p);

// "restore: restoring, 1m05s: processing data for table "public.clusters"" (no line end): the
// command, its phase, the time since it began and pg_restore's latest line, on one line and cut
// to fit `columns` - 1 (so that the terminal never wraps it) without splitting a UTF-8 character.
std::string restoreProgressLine(std::string_view command, const RestoreProgress& p, int columns);

// The plugin's service name for the backup directory, and for the remote store (check --remote).
constexpr std::string_view kPluginService = "VELKARO-BACKUP";
constexpr std::string_view kRemotePluginService = "VELKARO-BACKUP-REMOTE";

// "<service> <STATUS> - <text> | <performance data>\n"; with an instance in the options,
// "<service> <STATUS> - <instance>: <text> | ...".
std::string pluginLine(const CheckReport& r, std::string_view service = kPluginService);

// "<service> UNKNOWN - <reason>\n", for a bad option or a directory that cannot be read;
// "<service> UNKNOWN - <instance>: <reason>\n" with an instance.
std::string pluginUnknown(std::string_view reason, std::string_view service = kPluginService,
                          std::string_view instance = {});

// Whose facts: the directory's series are velkaro_backup_*, the store's velkaro_backup_remote_*
// (no leftover_files there: an upload is complete or invisible).
enum class MetricsScope : std::uint8_t { local, remote };

// The Prometheus text format (every metric a gauge, with HELP and TYPE).
std::string prometheusText(const MetricsReport& m, MetricsScope scope = MetricsScope::local);

// config: one "name: value" line per setting, then the errors ("error: ...") and warnings.
// With `server` (config --connect), its lines after the settings' and each blocker as an error.
std::string configText(const ConfigReport& r, const ServerReport* server = nullptr);

// config --json: one object, on one line; with `server`, a "connect" member too, and "would_run"
// is false when it has a blocker.
std::string configJson(const ConfigReport& r, const ServerReport* server = nullptr);

}  // namespace velkaro
