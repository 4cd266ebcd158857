// The remote store's subcommands: push, and list --remote and verify --remote (reached from
// ctl_inspect.cpp). The
// store's address, keys and encryption come from the environment (config/remote_settings.h); a
// missing setting ends the subcommand with one line naming the variable, status 2.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "age/keys.h"
#include "cmd/ctl_commands.h"
#include "config/remote_settings.h"
#include "config/settings.h"
#include "ctl/backup_dir.h"
#include "ctl/push.h"
#include "ctl/push_render.h"
#include "ctl/remote_store.h"
#include "ctl/remote_verify.h"
#include "ctl/render.h"
#include "remote/s3_client.h"
#include "sys/clock.h"
#include "sys/fs.h"
#include "sys/host.h"

namespace velkaro {
namespace {

struct PushCommand {
    std::optional<std::size_t> newest;
    std::size_t partMiB = 16;
    int jobs = 4;
    std::int64_t staleAfter = 86'400;
    bool json = false;
};

// "\r<archive>: 42%" rewritten in place on a terminal, wiped at the end.
void showProgress(std::string_view archive, std::int64_t done, std::int64_t total) {
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    (void)std::fprintf(stderr, "\r%.*s: %3d%%\033[K", static_cast<int>(archive.size()), archive.data(),
                       percent);
    (void)std::fflush(stderr);
}

int runPush(const CtlContext& ctx, const PushCommand& command) {
    auto remote = remoteSettingsFromEnvironment();
    if (!remote) {
        writeErrorLine(remote.error().text);
        return kUsage;
    }
    auto copy = remoteCopySettingsFromEnvironment();
    if (!copy) {
        writeErrorLine(copy.error().text);
        return kUsage;
    }
    if (copy->encryption == RemoteEncryption::age && copy->recipientsFile.empty()) {
        writeErrorLine(
            "VELKARO_REMOTE_RECIPIENTS_FILE is not set: push sends nothing unencrypted unless "
            "VELKARO_REMOTE_ENCRYPTION=none");
        return kUsage;
    }
    auto dir = backupDirectory(ctx.dir);
    if (!dir) {
        writeErrorLine(dir.error().text);
        return kUsage;
    }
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
    auto report = push(options, *remote, *copy, remoteRetentionDaysSetting());
    if (terminal) (void)std::fputs("\r\033[K", stderr);
    if (!report) {
        writeErrorLine(report.error().text);
        return 1;
    }
    writeOut(command.json ? renderPushJson(*report) : renderPushText(*report));
    return report->ok() ? 0 : 1;
}

}  // namespace

int runListRemote(bool json) {
    auto remote = remoteSettingsFromEnvironment();
    if (!remote) {
        writeErrorLine(remote.error().text);
        return kUsage;
    }
    if (auto ready = initRemote(); !ready) {
        writeErrorLine(ready.error().text);
        return 1;
    }
    auto client = S3Client::open(remoteTarget(*remote));
    if (!client) {
        writeErrorLine(client.error().text);
        return 1;
    }
    auto store =
        readRemoteInventory(*client, remote->prefix, wallClockNow(), remoteRetentionDaysSetting(), 2);
    if (!store) {
        writeErrorLine(store.error().text);
        return 1;
    }
    TextSink out{{}, writeOut};
    if (json) {
        renderListJson(store->inventory, out);
    } else {
        renderListTable(store->inventory, out);
    }
    out.finish();
    return 0;
}

int runVerifyRemote(bool deep, bool json) {
    auto remote = remoteSettingsFromEnvironment();
    if (!remote) {
        writeErrorLine(remote.error().text);
        return kUsage;
    }
    auto copy = remoteCopySettingsFromEnvironment();
    if (!copy) {
        writeErrorLine(copy.error().text);
        return kUsage;
    }
    std::vector<age::Identity> identities;
    if (deep && copy->encryption == RemoteEncryption::age) {
        if (copy->identityFile.empty()) {
            writeErrorLine(
                "VELKARO_REMOTE_IDENTITY_FILE is not set: verify --remote --deep decrypts with it");
            return kUsage;
        }
        auto text = readWholeFile(copy->identityFile);
        if (!text) {
            writeErrorLine(text.error().text);
            return kUsage;
        }
        auto parsed = age::parseIdentities(*text);
        if (!parsed) {
            writeErrorLine(copy->identityFile + ": " + parsed.error().text);
            return kUsage;
        }
        identities = std::move(*parsed);
    }
    if (auto ready = initRemote(); !ready) {
        writeErrorLine(ready.error().text);
        return 1;
    }
    auto client = S3Client::open(remoteTarget(*remote));
    if (!client) {
        writeErrorLine(client.error().text);
        return 1;
    }
    auto verdicts = verifyRemote(*client, remote->prefix, deep, std::move(identities));
    if (!verdicts) {
        writeErrorLine(verdicts.error().text);
        return 1;
    }
    bool allOk = true;
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    std::string text;
    for (const RemoteVerdict& v : *verdicts) {
        allOk = allOk && v.problems.empty();
        std::string reasons;
        for (const std::string& p : v.problems)
            reasons += (reasons.empty() ? "" : "; ") + p;
        for (char& c : reasons)
            if (c == '\n' || c == '\r') c = ' ';
        if (v.problems.empty()) {
            text += "OK " + v.archive + " (" + std::to_string(v.bytes) + " bytes)\n";
        } else {
            text += "FAIL " + v.archive + ": " + reasons + "\n";
        }
        doc.push_back({{"archive", v.archive},
                       {"bytes", v.bytes},
                       {"ok", v.problems.empty()},
                       {"problems", v.problems}});
    }
    if (json) {
        nlohmann::ordered_json out;
        out["archives"] = std::move(doc);
        out["ok"] = allOk;
        text = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    writeOut(text);
    return allOk ? 0 : 1;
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
    sub->callback([&ctx, command] { ctx.run = [&ctx, command] { return runPush(ctx, *command); }; });
}

}  // namespace velkaro
