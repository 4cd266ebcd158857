// keygen: the keys of the off-site copies made in a directory, with where each one goes.
#include <memory>
#include <string>

#include "cmd/ctl_commands.h"
#include "ctl/keygen.h"
#include "sys/path.h"

namespace velkaro {
namespace {

// Makes the key files of the off-site copies in one directory and tells the operator where each
// belongs. runKeygen resolves the directory, leaves the work to makeRemoteKeys and builds its text
// from the report that comes back. A path that cannot be resolved is a usage error; a failure to
// make the keys gives status 1.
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
    // Built only once the keys exist and written in one go. The recipient is age's public half and
    // may be shown; the secret keys appear by file path only.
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

void addKeygenCommand(CLI::App& app, CtlContext& ctx) {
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
