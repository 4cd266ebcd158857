// The remote store's subcommands: push, and the --remote forms of list, verify, check and metrics
// (reached from ctl_inspect.cpp), restore and drill (ctl_restore.cpp). The store's address, keys
// and encryption come from the environment (config/remote_settings.h); a missing setting ends the
// subcommand with one line naming the variable, status 2.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "age/keys.h"
#include "archives/bucket/archives.h"
#include "archives/bucket/remote_fetch.h"
#include "archives/bucket/remote_store.h"
#include "archives/directory/archives.h"
#include "archives/directory/backup_dir.h"
#include "cmd/ctl_commands.h"
#include "config/remote_settings.h"
#include "config/settings.h"
#include "ctl/keygen.h"
#include "ctl/metrics.h"
#include "ctl/push.h"
#include "ctl/remote_verify.h"
#include "remote/s3_client.h"
#include "remote/s3_store.h"
#include "render/push.h"
#include "render/render.h"
#include "sys/clock.h"
#include "sys/fs.h"
#include "sys/host.h"
#include "sys/path.h"
#include "sys/signals.h"

namespace velkaro {
namespace {

// The store of VELKARO_REMOTE, its client ready. A missing or bad setting is `usage`: the
// command line's environment is wrong, not the store.
struct OpenStore {
    RemoteSettings settings;
    RemoteCopySettings copy;
    StoreTrust trust;
    std::shared_ptr<ObjectStore> objects;
};

// A setting that is missing or wrong is the command line's environment, not the store: usage.
Error asUsage(Error e) {
    e.kind = ErrorKind::usage;
    return e;
}

// The public key that the store's manifests are checked with, when VELKARO_REMOTE_VERIFY_KEY_FILE
// names one (not a secret: no mode rule).
Result<std::optional<Ed25519PublicKey>> verifyKeySetting(const RemoteCopySettings& copy) {
    if (copy.verifyKeyFile.empty()) return std::optional<Ed25519PublicKey>();
    const std::string pem = VELKARO_TRY(readWholeFile(copy.verifyKeyFile));
    auto key = parseEd25519PublicKey(pem);
    if (!key)
        return std::unexpected(wrap("VELKARO_REMOTE_VERIFY_KEY_FILE: " + copy.verifyKeyFile, key.error()));
    return std::optional<Ed25519PublicKey>(std::move(*key));
}

// What checks every copy it takes refuses to run without the key that tells ours from planted ones.
std::optional<std::string> verifyKeyMissing(const OpenStore& store, std::string_view command) {
    if (store.trust.verifyKey) return std::nullopt;
    return "VELKARO_REMOTE_VERIFY_KEY_FILE is not set: " + std::string(command) +
           " --remote checks the store's manifests with it";
}

Result<OpenStore> openStore() {
    auto remote = remoteSettingsFromEnvironment();
    if (!remote) return std::unexpected(asUsage(remote.error()));
    auto copy = remoteCopySettingsFromEnvironment();
    if (!copy) return std::unexpected(asUsage(copy.error()));
    auto verifyKey = verifyKeySetting(*copy);
    if (!verifyKey) return std::unexpected(asUsage(verifyKey.error()));
    if (auto ready = initRemote(); !ready) return std::unexpected(ready.error());
    auto objects = S3ObjectStore::open(remoteTarget(*remote));
    if (!objects) return std::unexpected(objects.error());
    OpenStore store{std::move(*remote), std::move(*copy), {}, std::move(*objects)};
    store.trust.encryption = store.copy.encryption;
    store.trust.verifyKey = std::move(*verifyKey);
    return store;
}

// An identity file that others may read is a key that others may hold; said, as ssh says it,
// but not refused: the restore it serves may be the one that matters most.
void warnIfExposed(const std::string& identityFile) {
    auto st = statPath(identityFile);
    if (!st || (st->st_mode & 0077) == 0) return;
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st->st_mode & 07777));
    writeErrorLine("warning: VELKARO_REMOTE_IDENTITY_FILE " + identityFile +
                   " is open to group or others (mode " + mode + "): chmod 600 it");
}

// The identities of VELKARO_REMOTE_IDENTITY_FILE for `what` (e.g. "restore --remote") to decrypt
// with; none when the setting says the store holds plain objects, which the store never decides.
// Errors (kind usage): the setting is missing, the file cannot be read or holds no identities.
Result<std::vector<age::Identity>> identitiesSetting(const RemoteCopySettings& copy,
                                                     const std::string& what) {
    if (copy.encryption != RemoteEncryption::age) return std::vector<age::Identity>();
    if (copy.identityFile.empty())
        return fail(ErrorKind::usage,
                    "VELKARO_REMOTE_IDENTITY_FILE is not set: " + what + " decrypts with it");
    auto text = readWholeFile(copy.identityFile);
    if (!text) return std::unexpected(asUsage(text.error()));
    warnIfExposed(copy.identityFile);
    auto parsed = age::parseIdentities(*text);
    if (!parsed) return fail(ErrorKind::usage, copy.identityFile + ": " + parsed.error().text);
    return std::move(*parsed);
}

// The options as parsed. An empty newest means that no limit was given, an empty textfile that no
// metrics are written.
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
    // Multiplied before dividing, since done / total alone would truncate to 0 until the end: 21
    // of 50 gives 2100 / 50 = 42. A total of 0 counts as finished, which also avoids dividing by
    // zero.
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

struct KeygenCommand {
    std::string dir;
};

int runKeygen(const CtlContext& /*ctx*/, const KeygenCommand& command) {
    auto dir = absolutePath(command.dir);
    if (!dir) return usageError(dir.error().text);
    auto report = makeRemoteKeys(*dir);
    if (!report) {
        writeErrorLine("keygen: " + report.error().text);
        return 1;
    }
    std::string out = "made the keys of the off-site copies (age recipient " + report->recipient + "):\n";
    for (const KeyFile& file : report->files)
        out += "  " + file.path + "\n      " + file.setting + "; " + file.where + "\n";
    out +=
        "Keep a copy of age-identity.txt off-site: without it no copy can be decrypted. Keep signing-key.pem "
        "only on the backup host: with it anyone could sign a planted copy.\n";
    writeOut(out);
    return 0;
}

}  // namespace

Result<OpenedArchives> openArchives(const CtlContext& ctx, bool remote, std::int64_t timeoutSeconds) {
    OpenedArchives opened;
    if (!remote) {
        auto dir = backupDirectory(ctx.dir);
        if (!dir) return std::unexpected(asUsage(dir.error()));
        opened.store = std::make_unique<DirectoryArchives>(std::move(*dir));
        opened.retention = retentionDaysSetting();
        opened.scope = MetricsScope::local;
        opened.warnsOfRetention = true;
        return opened;
    }
    OpenStore store = VELKARO_TRY(openStore());
    store.objects->setDeadline(timeoutSeconds);
    opened.objects = store.objects;
    opened.store = std::make_unique<BucketArchives>(*opened.objects, std::move(store.settings), store.trust);
    opened.retention = remoteRetentionSetting();
    opened.scope = MetricsScope::remote;
    return opened;
}

Result<VerifyRun> remoteVerifyRun(const VerifyOptions& options) {
    const OpenStore store = VELKARO_TRY(openStore());
    if (auto missing = verifyKeyMissing(store, "verify")) return fail(ErrorKind::usage, *missing);
    const bool deep = options.depth == CheckDepth::deep;
    std::vector<age::Identity> identities;
    if (deep) identities = VELKARO_TRY(identitiesSetting(store.copy, "verify --remote --deep"));
    auto chosen = chooseRemoteArchives(*store.objects, store.settings.prefix, store.trust, options);
    if (!chosen) return std::unexpected(withSettingHint(std::move(chosen).error(), store.settings));
    VerifyRun run{
        .where = chosen->store.inventory.directory, .targets = chosen->targets, .check = {}, .json = {}};
    // Each job opens a client of its own; the chosen archives are shared, read only.
    auto shared = std::make_shared<const RemoteTargets>(std::move(*chosen));
    run.check = [shared, settings = store.settings, trust = store.trust, identities = std::move(identities),
                 options](const VerifyCallbacks& callbacks) {
        const OpenObjectStore open = [&settings]() -> Result<std::unique_ptr<ObjectStore>> {
            return S3ObjectStore::open(remoteTarget(settings));
        };
        return verifyRemote(*shared, open, trust, options.depth, identities, options.jobs, callbacks);
    };
    run.json = [where = run.where](const std::vector<ArchiveCheck>& checks) {
        return verifyJson(where, checks);
    };
    return run;
}

Result<OpenedArchives> openRestoreArchives(const CtlContext& ctx, bool remote, std::string_view command,
                                           bool allowUnsigned) {
    OpenedArchives opened;
    if (!remote) {
        // Resolved when the archive is chosen: an archive named by its path needs no directory.
        auto dir = backupDirectory(ctx.dir);
        opened.store = dir ? std::make_unique<DirectoryArchives>(std::move(*dir))
                           : std::make_unique<DirectoryArchives>(std::move(dir).error());
        return opened;
    }
    OpenStore store = VELKARO_TRY(openStore());
    // Without the key no signature can be checked: only --allow-unsigned takes copies then.
    if (auto missing = verifyKeyMissing(store, command); missing && !allowUnsigned)
        return fail(ErrorKind::usage, *missing + " (or take unsigned copies with --allow-unsigned)");
    store.trust.allowUnsigned = allowUnsigned;
    FetchSettings fetch{
        .identities = VELKARO_TRY(identitiesSetting(store.copy, std::string(command) + " --remote")),
        .tempDir = store.copy.tempDir};
    opened.objects = store.objects;
    opened.store = std::make_unique<BucketArchives>(*opened.objects, std::move(store.settings), store.trust,
                                                    std::move(fetch));
    opened.scope = MetricsScope::remote;
    return opened;
}

void addRemoteCommands(CLI::App& app, CtlContext& ctx) {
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

    auto keygen = std::make_shared<KeygenCommand>();
    CLI::App* keys = app.add_subcommand(
        "keygen",
        "Make the keys of the off-site copies in DIR: the age identity and recipients, the signing key "
        "and its public key; says which goes where");
    keys->add_option("DIR", keygen->dir,
                     "Directory for the four key files (made if missing); nothing is overwritten")
        ->required();
    onChosen(keys, ctx, keygen, runKeygen);
}

}  // namespace velkaro
