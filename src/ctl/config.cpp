#include "ctl/config.h"

#include <algorithm>
#include <string_view>

#include "config/dburl.h"
#include "config/settings.h"
#include "mount/nfs.h"
#include "pg/tool_env.h"
#include "sys/child.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// For comparing loosely what the run compares exactly: " PROD " becomes "prod". Only A to Z
// change, whatever the locale.
std::string folded(std::string_view text) {
    std::string out(trimSpace(text));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The value as a message quotes it: in double quotes, control characters escaped, so that the
// warning stays one line whatever the value holds.
std::string quotedValue(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            // The cast in the test above matters where char is signed: without it, UTF-8 bytes
            // from 0x80 up would be negative, count as below 0x20 and turn into "?".
            out += '?';
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// systemd gives every process of a service INVOCATION_ID, 32 hex digits naming that start of the
// unit; a login shell has none. JOURNAL_STREAM would miss a service whose output is not the journal.
bool underSystemdService() {
    const std::string id = settingText("INVOCATION_ID");
    return id.size() == 32 && std::ranges::all_of(id, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Under the unit, which sets VELKARO_ENV=prod: a value from its EnvironmentFile= wins over that,
// so a copied test file can switch the NFS check off for good.
void judgeServiceGate(ConfigReport& r) {
    // Past this line the NFS check is off, for one of two reasons: local backups are allowed, or
    // the environment is not production.
    if (r.nfsCheckApplies || !underSystemdService()) return;
    // Tested first because it switches the check off even when VELKARO_ENV is "prod"; the other
    // message would then blame the wrong variable.
    if (r.allowLocal) {
        r.warnings.emplace_back(
            "warning: VELKARO_BACKUP_ALLOW_LOCAL is \"1\" under a systemd service: the NFS check is off; "
            "remove it from the unit's EnvironmentFile= and drop-ins");
        return;
    }
    r.warnings.push_back("warning: VELKARO_ENV is " + quotedValue(settingText("VELKARO_ENV")) +
                         " under a systemd service: the run skips the NFS check; a value in the unit's "
                         "EnvironmentFile= wins over its Environment=VELKARO_ENV=prod, so remove it there");
}

// VELKARO_ENV: only exactly "prod" is production; a value that reads as production to a person
// but not to the run leaves the NFS check off without a word.
void judgeEnvironment(ConfigReport& r) {
    const std::string value = settingText("VELKARO_ENV");
    // Under the unit the gate's own warning below names it.
    if (value.empty() || value == "prod" || (underSystemdService() && !r.allowLocal)) return;
    // "PROD" and "Production" warn, "staging" does not: it reads as a deliberate choice of another
    // environment.
    const std::string f = folded(value);
    if (f.starts_with("prod") || f == "prd" || f == "live")
        r.warnings.push_back(
            "warning: VELKARO_ENV is " + quotedValue(value) +
            ", not exactly \"prod\": the run is not a production run and skips the NFS check");
}

// VELKARO_BACKUP_ALLOW_LOCAL: only exactly "1" turns it on; "true" or "yes" leave it off.
void judgeAllowLocal(ConfigReport& r) {
    const std::string value = settingText("VELKARO_BACKUP_ALLOW_LOCAL");
    if (value.empty() || value == "1") return;
    const std::string f = folded(value);
    // These spellings ask for what the run does anyway, so they earn no warning; "true" or "on"
    // do, since they ask for the opposite.
    if (f == "0" || f == "false" || f == "no" || f == "off" || f == "n") return;
    r.warnings.push_back("warning: VELKARO_BACKUP_ALLOW_LOCAL is " + quotedValue(value) +
                         ", not exactly \"1\": local backups stay off (the NFS check in production and the "
                         "below-mount rule apply)");
}

void judgeRetention(ConfigReport& r) {
    const std::string value = settingText("VELKARO_BACKUP_RETENTION_DAYS");
    auto days = retentionDays(value);
    if (days) {
        r.retentionDays = *days;
        return;
    }
    // A refused value leaves r.retentionDays untouched and is listed twice: the error gives the
    // bare reason, the warning adds what a run does about it.
    r.errors.push_back(days.error().text);
    r.warnings.push_back("warning: VELKARO_BACKUP_RETENTION_DAYS is " + quotedValue(value) + ": " +
                         days.error().text + "; a run publishes its backup, then fails instead of pruning");
}

void judgeDatabaseUrl(ConfigReport& r) {
    const std::string url = databaseUrlSetting();
    const std::string_view trimmed = trimSpace(url);
    auto conn = pgConnWithoutPassword(url);
    if (trimmed.size() != url.size())
        r.warnings.push_back(
            std::string("warning: DATABASE_URL has white space or a line break around it, which the "
                        "run does not remove") +
            (conn ? "" : "; it is refused for that"));
    if (conn) {
        r.databaseUrl = conn->shown;
        r.passwordSet = !conn->password.empty();
        return;
    }
    r.errors.push_back(conn.error().text);
    if (url.empty()) {
        r.warnings.emplace_back("warning: DATABASE_URL is not set");
    } else if (trimmed.size() == url.size() || !pgConnWithoutPassword(trimmed)) {
        r.warnings.push_back("warning: DATABASE_URL is refused: " + urlRefusedBecause(trimmed));
    }
}

void judgePaths(ConfigReport& r) {
    auto mount = mountPathSetting();
    // The directory is resolved from the mount, so without one nothing further can be judged and
    // the remaining path fields keep their initial values.
    if (!mount) {
        r.errors.push_back(mount.error().text);
        return;
    }
    r.mount = *mount;
    auto nfs = nfsMount(r.mount);
    // The outcome is recorded even where the check does not apply, empty when it passed; only
    // where it applies does a failure become an error as well.
    r.nfsCheck = nfs ? "" : nfs.error().text;
    if (r.nfsCheckApplies && !nfs) r.errors.push_back(nfs.error().text);
    auto dir = backupDirSetting(r.mount);
    if (!dir) {
        r.errors.push_back(dir.error().text);
        return;
    }
    r.directory = *dir;
    auto below = checkBelowMount(r.mount, r.directory);
    r.belowMount = below.has_value();
    if (below) return;
    r.warnings.push_back("warning: VELKARO_BACKUP_DIR " + r.directory +
                         " is not below VELKARO_BACKUP_MOUNT " + r.mount +
                         (r.allowLocal ? " (allowed: VELKARO_BACKUP_ALLOW_LOCAL is 1)" : ""));
    // A directory outside the mount always draws the warning, but counts as an error only while
    // local backups are not allowed.
    if (!r.allowLocal) r.errors.push_back(below.error().text);
}

// A tool that is not found goes into `errors`; one that is found but fails its --version run only
// has that noted as its own problem.
ToolReport findTool(const std::string& name, std::vector<std::string>& errors) {
    ToolReport t;
    t.name = name;
    auto path = findCommand(name, settingText("PATH"));
    if (!path) {
        t.problem = path.error().text;
        errors.push_back(t.problem);
        return t;
    }
    t.path = *path;
    ChildRun ran = runChild(name, {name, "--version"}, toolEnvironment());
    if (ran.outcome) {
        t.version = std::string(trimSpace(ran.output));
        // Only the first line is kept, so the version stays a single line in the report.
        if (const std::size_t nl = t.version.find('\n'); nl != std::string::npos) t.version.resize(nl);
    } else {
        t.problem = name + " --version: " + ran.outcome.error().text;
    }
    return t;
}

}  // namespace

ConfigReport inspectConfig() {
    ConfigReport r;
    r.production = productionSetting();
    r.allowLocal = allowLocalSetting();
    r.nfsCheckApplies = r.production && !r.allowLocal;
    judgePaths(r);
    judgeDatabaseUrl(r);
    r.pgDump = findTool("pg_dump", r.errors);
    r.pgRestore = findTool("pg_restore", r.errors);
    r.roles = rolesSetting();
    if (r.roles) r.pgDumpall = findTool("pg_dumpall", r.errors);
    judgeRetention(r);
    judgeEnvironment(r);
    judgeAllowLocal(r);
    judgeServiceGate(r);
    return r;
}

}  // namespace velkaro
