// The store a subcommand reads, chosen by --dir / --remote and opened once: the backup directory,
// or the bucket of VELKARO_REMOTE with its keys and identities. The store's address, keys and
// encryption come from the environment (config/remote_settings.h); a missing or wrong setting is
// the command line's environment, not the store (kind usage).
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
#include "ctl/check.h"
#include "ctl/push.h"
#include "ctl/remote_verify.h"
#include "remote/s3_client.h"
#include "remote/s3_store.h"
#include "render/progress.h"
#include "render/verify.h"
#include "sys/fs.h"
#include "sys/host.h"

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

}  // namespace

Result<std::optional<Ed25519PublicKey>> verifyKeySetting(const RemoteCopySettings& copy) {
    if (copy.verifyKeyFile.empty()) return std::optional<Ed25519PublicKey>();
    const std::string pem = VELKARO_TRY(readWholeFile(copy.verifyKeyFile));
    auto key = parseEd25519PublicKey(pem);
    if (!key)
        return std::unexpected(wrap("VELKARO_REMOTE_VERIFY_KEY_FILE: " + copy.verifyKeyFile, key.error()));
    return std::optional<Ed25519PublicKey>(std::move(*key));
}

namespace {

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

}  // namespace

Result<std::int64_t> timeoutOf(bool remote, const std::string& timeout) {
    if (!remote) return 0;
    auto seconds = parseDuration(timeout);
    if (!seconds) return std::unexpected(wrap("--timeout", seconds.error()));
    return seconds;
}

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

Result<ArchiveSource> chosenSource(const CtlContext& ctx, std::string_view command, bool remote,
                                   const std::optional<std::string>& archive, bool allowUnsigned) {
    auto opened = std::make_shared<OpenedArchives>(
        VELKARO_TRY(openRestoreArchives(ctx, remote, command, allowUnsigned)));
    // The source keeps the whole opening alive: the bucket driver reads through its client.
    std::shared_ptr<ArchiveStore> store(opened, opened->store.get());
    std::function<void(const std::string&)> passedOver;
    if (!archive)
        passedOver = [command](const std::string& line) {
            writeErrorLine(std::string(command) + ": " + line);
        };
    return sourceFrom(std::move(store), archive, std::move(passedOver));
}

void addRemoteFlags(CLI::App* sub, bool& remote, bool& allowUnsigned) {
    CLI::Option* flag = sub->add_flag(
        "--remote", remote, "Take the archive from the remote store: fetched, decrypted and verified first");
    sub->add_flag("--allow-unsigned", allowUnsigned,
                  "With --remote, also take a copy whose manifest is not signed (pushed before manifests "
                  "were signed); every digest is still checked")
        ->needs(flag);
}

Result<ArchiveSource> archiveSource(const CtlContext& ctx, std::string_view command, bool remote,
                                    const std::optional<std::string>& archive,
                                    std::function<void(const std::string&)> passedOver, bool allowUnsigned) {
    auto opened = std::make_shared<OpenedArchives>(
        VELKARO_TRY(openRestoreArchives(ctx, remote, command, allowUnsigned)));
    // The source keeps the whole opening alive: the bucket driver reads through its client.
    std::shared_ptr<ArchiveStore> store(opened, opened->store.get());
    return sourceFrom(std::move(store), archive, std::move(passedOver));
}

RestoreProgressFn showing(ProgressLine& display, std::string_view command) {
    const int columns = terminalColumns(2);
    return [&display, command, columns](const RestoreProgress& p) {
        display.show(restoreProgressLine(command, p, columns));
    };
}

void addAllowUnsigned(CLI::App* sub, bool& allowUnsigned) {
    sub->add_flag("--allow-unsigned", allowUnsigned,
                  "With --remote, also take a copy whose manifest is not signed (pushed before manifests "
                  "were signed); every digest is still checked")
        ->needs(sub->get_option("--remote"));
}

}  // namespace velkaro
