// push: the archives not yet in the store copied there, encrypted and signed, then retention in
// the store. Its settings come from the environment (config/remote_settings.h); a missing one
// ends it with one line naming the variable, status 2.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "archives/bucket/archives.h"
#include "archives/directory/backup_dir.h"
#include "cmd/ctl_commands.h"
#include "config/remote_settings.h"
#include "config/settings.h"
#include "ctl/metrics.h"
#include "ctl/push.h"
#include "remote/s3_store.h"
#include "render/metrics.h"
#include "render/push.h"
#include "render/text.h"
#include "sys/clock.h"
#include "sys/ed25519.h"
#include "sys/fs.h"
#include "sys/host.h"
#include "sys/path.h"
#include "sys/signals.h"

namespace velkaro {
namespace {

struct PushCommand {
    std::optional<std::size_t> newest;
    std::size_t partMiB = 16;
    int jobs = 4;
    std::int64_t staleAfter = 86'400;
    bool json = false;
    std::optional<std::string> textfile;
};

// "\r<archive>: 42%" rewritten in place on a terminal, wiped at the end.
void showProgress(std::string_view archive, std::int64_t done, std::int64_t total) {
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    (void)std::fprintf(stderr, "\r%.*s: %3d%%\033[K", static_cast<int>(archive.size()), archive.data(),
                       percent);
    (void)std::fflush(stderr);
}

// The push's series and then the store's as metrics --remote has them, replacing the textfile.
// A store that cannot be read leaves its series out; the push's own still tell what happened.
// A push that was asked to stop does not read the store first. `now` and `retention` are the
// push's own, so that the textfile judges the store as the push did.
int writePushTextfile(const std::string& path, const RemoteSettings& remote, const StoreTrust& trust,
                      const PushReport* report, const Instant& now, const Result<RetentionRule>& retention,
                      std::string_view instance) {
    std::string text = pushMetricsText(report, now);
    int status = 0;
    if (terminationSignal() == 0) {
        auto objects = S3ObjectStore::open(remoteTarget(remote));
        auto store = [&]() -> Result<MetricsReport> {
            if (!objects) return std::unexpected(objects.error());
            BucketArchives bucket(**objects, remote, trust);
            return collectMetrics(bucket, now, retention, false);
        }();
        if (store) {
            text += prometheusText(*store, MetricsScope::remote);
        } else {
            writeErrorLine(store.error().text);
            status = 1;
        }
    }
    if (auto written = writeTextfile(path, withInstanceLabel(text, instance)); !written) {
        writeErrorLine(written.error().text);
        return 1;
    }
    return status;
}

// The store's series as a reader sees them; without the verify key, as push itself does.
StoreTrust pushTrust(const RemoteCopySettings& copy) {
    StoreTrust trust{.encryption = copy.encryption, .verifyKey = std::nullopt, .allowUnsigned = false};
    const std::optional<Ed25519PublicKey> given = verifyKeySetting(copy).value_or(std::nullopt);
    if (given) {
        trust.verifyKey = given;
    } else if (auto pem = readPrivateFile(copy.signingKeyFile)) {
        auto signing = parseEd25519PrivateKey(*pem);
        auto verifying =
            signing ? publicKeyOf(*signing) : Result<Ed25519PublicKey>(std::unexpected(signing.error()));
        if (verifying) trust.verifyKey = *verifying;
    }
    return trust;
}

int runPush(const CtlContext& ctx, const PushCommand& command) {
    std::optional<std::string> textfile;
    if (command.textfile) {
        auto path = absolutePath(*command.textfile);
        if (!path) return usageError(path.error().text);
        textfile = std::move(*path);
    }
    auto remote = remoteSettingsFromEnvironment();
    if (!remote) return usageError(remote.error().text);
    auto instance = instanceNameSetting();
    if (!instance) return usageError(instance.error().text);
    auto copy = remoteCopySettingsFromEnvironment();
    if (!copy) return usageError(copy.error().text);
    if (copy->encryption == RemoteEncryption::age && copy->recipientsFile.empty())
        return usageError(
            "VELKARO_REMOTE_RECIPIENTS_FILE is not set: push sends nothing unencrypted unless "
            "VELKARO_REMOTE_ENCRYPTION=none");
    if (copy->signingKeyFile.empty())
        return usageError("VELKARO_REMOTE_SIGNING_KEY_FILE is not set: push signs every manifest it writes");
    auto dir = backupDirectory(ctx.dir);
    if (!dir) return usageError(dir.error().text);
    if (auto ready = initRemote(); !ready) {
        writeErrorLine(ready.error().text);
        return 1;
    }
    PushOptions options{.dir = *dir,
                        .newest = command.newest,
                        .partBytes = command.partMiB << 20,
                        .jobs = command.jobs,
                        .staleAfterSeconds = command.staleAfter,
                        .progress = {}};
    const bool terminal = isTerminal(2);
    if (terminal) options.progress = showProgress;
    // A stop request (systemd's or Kubernetes' deadline) aborts the open upload and still leaves
    // the FAIL line and the textfile; then push ends by that signal.
    deferTermination();
    auto objects = S3ObjectStore::open(remoteTarget(*remote));
    if (!objects) {
        writeErrorLine(objects.error().text);
        return 1;
    }
    // The settings and the clock are read once: the push and its textfile judge by the same.
    const Result<RetentionRule> retention = remoteRetentionSetting();
    const Instant now = wallClockNow();
    auto report = push(**objects, options, *remote, *copy, retention, now);
    if (terminal) (void)std::fputs("\r\033[K", stderr);
    if (!report) writeErrorLine(report.error().text);
    if (report) writeOut(command.json ? renderPushJson(*report) : renderPushText(*report));
    int status = report && report->ok() ? 0 : 1;
    if (textfile)
        status = std::max(status, writePushTextfile(*textfile, *remote, pushTrust(*copy),
                                                    report ? &*report : nullptr, now, retention, *instance));
    if (const int sig = terminationSignal(); sig != 0) {
        (void)std::fflush(stdout);  // the lines above are all a stopped push leaves
        endBySignal(sig);
    }
    return status;
}

}  // namespace

void addPushCommand(CLI::App& app, CtlContext& ctx) {
    auto command = std::make_shared<PushCommand>();
    CLI::App* sub = app.add_subcommand("push",
                                       "Copy the archives not yet in the remote store there, encrypted, "
                                       "then apply retention in the store");
    sub->add_option("--newest", command->newest, "Only the newest N archives")->check(countIn(1));
    sub->add_option("--part-size", command->partMiB, "Multipart part size in MiB (5 or more)")
        ->check(countIn(5, 5'120));
    sub->add_option("--jobs", command->jobs, "Parts in flight at once")->check(countIn(1, 64));
    sub->add_option("--stale-after", command->staleAfter,
                    "Abort unfinished uploads in the store older than this many seconds (default a day)")
        ->check(countIn(0));
    sub->add_flag("--json", command->json, "One JSON document instead of lines");
    sub->add_option("--textfile", command->textfile,
                    "Afterwards write the push's and the store's metrics to this node_exporter textfile");
    onChosen(sub, ctx, command, runPush);
}

}  // namespace velkaro
