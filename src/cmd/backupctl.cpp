// velkaro-backupctl: everything an operator does with the backups that velkaro-backup makes:
// list them, verify them, monitor them, restore one, and drill restores that prove they come back.
// Exit status: the subcommand's own; 2 for a usage error, with one line on standard error.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cmd/ctl_commands.h"
#include "config/dburl.h"
#include "render/check.h"
#include "sys/host.h"
#include "sys/sha256.h"
#include "sys/signals.h"

namespace velkaro {

void writeErrorLine(std::string_view text) {
    std::string line = "velkaro-backupctl: ";
    for (const char c : text)
        line += c == '\n' || c == '\r' ? ' ' : c;  // scripts read one line
    line += '\n';
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

int usageError(std::string_view text) {
    writeErrorLine(text);
    return kUsage;
}

int refuseWith(const Error& e) {
    writeErrorLine(e.text);
    return e.kind == ErrorKind::usage ? kUsage : 1;
}

void writeOut(std::string_view text) {
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
}

ProgressLine ProgressLine::onStandardError() {
    return ProgressLine{isTerminal(2), false, {}};
}

void ProgressLine::show(const std::string& text) {
    if (!terminal || (shown && text == last)) return;
    const std::string line = "\r" + text + "\x1b[K";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    last = text;
    shown = true;
}

void ProgressLine::wipe() {
    if (shown) (void)std::fputs("\r\x1b[K", stderr);
    shown = false;
}

CLI::Validator countIn(std::int64_t low, std::int64_t high) {
    const std::string range = high == INT64_MAX ? std::to_string(low) + " or more"
                                                : std::to_string(low) + " to " + std::to_string(high);
    // Decimal only: the text is rewritten as the number read, so "010" is never taken as octal.
    return {[low, high, range](std::string& text) {
                std::int64_t value = 0;
                const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
                const bool whole = ec == std::errc() && end == text.data() + text.size();
                if (!whole || value < low || value > high) return "must be " + range;
                text = std::to_string(value);
                return std::string();
            },
            range};
}

}  // namespace velkaro

namespace {

using velkaro::writeErrorLine;

// A word where the subcommand belongs that names none: CLI11 would only say that one is required.
std::optional<std::string> unknownCommand(const CLI::App& app) {
    if (!app.get_subcommands().empty()) return std::nullopt;
    const std::vector<std::string> left = app.remaining();
    if (left.empty() || left.front().starts_with('-')) return std::nullopt;
    std::string known;
    for (const CLI::App* sub : app.get_subcommands({}))
        known += (known.empty() ? "" : ", ") + sub->get_name();
    return "unknown command '" + left.front() + "' (commands: " + known + ")";
}

int run(int argc, char** argv) {
    CLI::App app{"What an operator does with the backups that velkaro-backup makes.", "velkaro-backupctl"};
    velkaro::CtlContext ctx;
    app.add_option("--dir", ctx.dir,
                   "Backup directory (default: as velkaro-backup finds it from VELKARO_BACKUP_MOUNT and "
                   "VELKARO_BACKUP_DIR)");
    app.set_version_flag("--version", std::string("velkaro-backupctl ") + VELKARO_VERSION);
    app.require_subcommand(1);
    app.fallthrough();  // --dir may also follow the subcommand
    velkaro::addListCommand(app, ctx);
    velkaro::addVerifyCommand(app, ctx);
    velkaro::addCheckCommand(app, ctx);
    velkaro::addMetricsCommand(app, ctx);
    velkaro::addConfigCommand(app, ctx);
    velkaro::addRestoreCommand(app, ctx);
    velkaro::addDrillCommand(app, ctx);
    velkaro::addPushCommand(app, ctx);
    velkaro::addKeygenCommand(app, ctx);
    velkaro::addContentsCommand(app, ctx);
    velkaro::addFetchCommand(app, ctx);

    // CLI11 reports through exceptions; they stop here, and none crosses our own code.
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help or --version, on standard output
    } catch (const CLI::ParseError& e) {
        // The message quotes what was typed, which may be a URL with its password in it.
        const std::string text = velkaro::hidePasswords(e.what());
        if (ctx.plugin != nullptr && ctx.plugin->parsed()) {
            const std::string line = velkaro::pluginUnknown(text);
            (void)std::fwrite(line.data(), 1, line.size(), stdout);
            return 3;
        }
        writeErrorLine(velkaro::hidePasswords(unknownCommand(app).value_or(e.what())));
        return 2;
    }
    return ctx.run ? ctx.run() : 2;
}

}  // namespace

int main(int argc, char** argv) {
    velkaro::prepareProcess();
    velkaro::initCrypto();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        writeErrorLine("cannot allocate memory");
    } catch (const std::exception& e) {
        writeErrorLine(e.what());
    }
    return 1;
}
