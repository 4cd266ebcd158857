// The companion's subcommands as the command line knows them. Each adds itself to the app; the one
// chosen leaves in `run` what to do once the whole line has been parsed, so that nothing runs on a
// command line that turns out to be wrong.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "archives/archive_source.h"
#include "archives/archive_store.h"
#include "config/remote_settings.h"
#include "ctl/check.h"
#include "ctl/verify.h"
#include "remote/object_store.h"
#include "render/metrics.h"
#include "restore/progress.h"
#include "sys/ed25519.h"
#include "sys/error.h"

namespace velkaro {

struct CtlContext {
    std::optional<std::string> dir;      // --dir, before it is made absolute
    std::move_only_function<int()> run;  // the chosen subcommand; returns the exit status
    // The monitoring-plugin subcommand (check): a usage error of its own is reported in the
    // plugin's form, an UNKNOWN line on standard output and exit status 3.
    const CLI::App* plugin = nullptr;
};

// Exit status of a usage error, and of a backup directory that cannot be read.
constexpr int kUsage = 2;

// An error's line on standard error and its exit status: kUsage for kind usage, else 1.
int refuseWith(const Error& e);

// "velkaro-backupctl: <text>" on standard error, as one line.
void writeErrorLine(std::string_view text);

// writeErrorLine, then kUsage: the one way a subcommand refuses its command line.
int usageError(std::string_view text);

// The subcommand's result on standard output, as it stands.
void writeOut(std::string_view text);

// A progress line on standard error, for a subcommand that runs long and only when standard
// error is a terminal (`shown` stays false otherwise): rewritten in place ("\r<text>\x1b[K"),
// written again only when its text changes, and wiped before anything else goes to standard error
// and at the end, so that the two never mix. Standard output never carries it.
struct ProgressLine {
    bool terminal = false;
    bool shown = false;
    std::string last;
    static ProgressLine onStandardError();
    void show(const std::string& text);
    void wipe();
};

// Every subcommand registers through this: its options live in a shared `Command` record that the
// parser fills, and `run(ctx, command)` is left in ctx.run, so nothing runs on a wrong line.
template <class Command, class Run>
void onChosen(CLI::App* sub, CtlContext& ctx, const std::shared_ptr<Command>& command, Run run) {
    sub->callback([&ctx, command, run] { ctx.run = [&ctx, command, run] { return run(ctx, *command); }; });
}

// The most jobs any subcommand runs at once: archives verified, or pg_restore's own.
constexpr std::int64_t kMaxJobs = 1024;

// A count option's check: a whole number from `low` to `high`, else "must be <low> to <high>"
// ("<low> or more" when `high` is the largest), which CLI11 puts after the option's name.
CLI::Validator countIn(std::int64_t low, std::int64_t high = INT64_MAX);

// One subcommand each, in ctl_<verb>.cpp: its options, its run and its exit status.
void addListCommand(CLI::App& app, CtlContext& ctx);
void addVerifyCommand(CLI::App& app, CtlContext& ctx);
void addCheckCommand(CLI::App& app, CtlContext& ctx);
void addMetricsCommand(CLI::App& app, CtlContext& ctx);
void addConfigCommand(CLI::App& app, CtlContext& ctx);
void addPushCommand(CLI::App& app, CtlContext& ctx);
void addKeygenCommand(CLI::App& app, CtlContext& ctx);
void addContentsCommand(CLI::App& app, CtlContext& ctx);
void addFetchCommand(CLI::App& app, CtlContext& ctx);

void addRestoreCommand(CLI::App& app, CtlContext& ctx);
void addDrillCommand(CLI::App& app, CtlContext& ctx);

// The defaults of --timeout, the deadline of list, check and metrics against the store: check's
// stays below the minute that monitoring systems commonly give a plugin.
inline constexpr const char* kCheckTimeout = "50s";
inline constexpr const char* kRemoteTimeout = "5m";

// The deadline of a command against the store; the directory takes none.
Result<std::int64_t> timeoutOf(bool remote, const std::string& timeout);

// The public key that the store's manifests are checked with, when VELKARO_REMOTE_VERIFY_KEY_FILE
// names one (not a secret: no mode rule).
Result<std::optional<Ed25519PublicKey>> verifyKeySetting(const RemoteCopySettings& copy);

// The store a read-only subcommand reads, opened once: the backup directory of --dir, or with
// `remote` the bucket of VELKARO_REMOTE, whose every request ends by `timeoutSeconds`.
// `retention` is that store's own setting. Errors: a setting or --dir that is wrong (kind usage),
// or the store's client.
struct OpenedArchives {
    std::shared_ptr<ObjectStore> objects;  // the bucket's, which `store` reads through
    std::unique_ptr<ArchiveStore> store;
    Result<RetentionRule> retention = RetentionRule(0);
    MetricsScope scope = MetricsScope::local;
    bool warnsOfRetention = false;  // list warns of an invalid setting (the directory's, as ever)
};
Result<OpenedArchives> openArchives(const CtlContext& ctx, bool remote, std::int64_t timeoutSeconds);

// What verify reads, whichever store it is: where, the archives chosen (newest first), how they
// are checked (`jobs` at a time, results and progress through the callbacks), and their JSON.
struct VerifyRun {
    std::string where;
    std::vector<VerifyTarget> targets;
    std::function<std::vector<ArchiveCheck>(const VerifyCallbacks&)> check;
    std::function<std::string(const std::vector<ArchiveCheck>&)> json;
};

// verify --remote [--deep]: the store's archives that `options` chooses, each read back by a job
// with a client of its own. Errors: a setting or a name that is wrong (kind usage), the store's.
Result<VerifyRun> remoteVerifyRun(const VerifyOptions& options);

// The store restore and drill take their archive from (ArchiveStore::openVerified), opened once:
// the backup directory of --dir (resolved when the archive is chosen, as a path needs none), or
// with `remote` the bucket of VELKARO_REMOTE, its copies decrypted with
// VELKARO_REMOTE_IDENTITY_FILE and their manifests signed by VELKARO_REMOTE_VERIFY_KEY_FILE's key;
// `allowUnsigned` also takes an unsigned one (and, without that setting, checks no signature).
// Errors: a missing setting or a key file that cannot be read (kind usage), the store's client.
Result<OpenedArchives> openRestoreArchives(const CtlContext& ctx, bool remote, std::string_view command,
                                           bool allowUnsigned);

// The archive of the command line from the store that --remote chooses, opened as restore opens
// it: verified against its manifest (and from the store, decrypted) before anything reads it.
Result<ArchiveSource> chosenSource(const CtlContext& ctx, std::string_view command, bool remote,
                                   const std::optional<std::string>& archive, bool allowUnsigned);

// --remote and --allow-unsigned of the subcommands that read one archive (contents, fetch).
void addRemoteFlags(CLI::App* sub, bool& remote, bool& allowUnsigned);

// The archive of the command line, from the store that --remote chooses (whose settings, when
// wrong, are refused with kind usage).
Result<ArchiveSource> archiveSource(const CtlContext& ctx, std::string_view command, bool remote,
                                    const std::optional<std::string>& archive,
                                    std::function<void(const std::string&)> passedOver, bool allowUnsigned);

// What a long restore or drill is doing, on the progress line.
RestoreProgressFn showing(ProgressLine& display, std::string_view command);

// --allow-unsigned, which only --remote takes: restore and drill read the store alike.
void addAllowUnsigned(CLI::App* sub, bool& allowUnsigned);

}  // namespace velkaro
