/*
 * Makes an age identity and an Ed25519 key pair and writes them as four files, all or none. Names
 * are checked first, then every key and text is made in memory, and only then is the first file
 * created, so a failure before that leaves no file to remove. The file table, the report's list
 * and the texts share one index.
 */
#include "ctl/keygen.h"

#include <sys/stat.h>

#include <utility>

#include "age/keys.h"
#include "store/manifest.h"
#include "sys/clock.h"
#include "sys/ed25519.h"
#include "sys/fs.h"
#include "sys/path.h"

namespace velkaro {
namespace {

struct Planned {
    const char* name;
    mode_t mode;
    const char* setting;
    const char* where;
};

// The order of rows is fixed by the texts built in makeRemoteKeys: a row moved here alone would
// put a private key into a file of mode 0644.
constexpr Planned kFiles[] = {
    {"age-identity.txt", 0600, "VELKARO_REMOTE_IDENTITY_FILE",
     "restore side and off-site safe keeping; never on the backup host"},
    {"age-recipients.txt", 0644, "VELKARO_REMOTE_RECIPIENTS_FILE", "backup host (push)"},
    {"signing-key.pem", 0600, "VELKARO_REMOTE_SIGNING_KEY_FILE", "backup host only (push)"},
    {"verify-key.pem", 0644, "VELKARO_REMOTE_VERIFY_KEY_FILE",
     "every host that reads the store: list, verify, check, metrics, restore, drill"},
};

}  // namespace

Result<KeygenReport> makeRemoteKeys(const std::string& dir) {
    VELKARO_TRY(makeDirectories(dir, 0700));
    KeygenReport report;
    for (const Planned& file : kFiles) {
        const std::string path = joinPath(dir, file.name);
        if (lstatPath(path)) return fail(path + " exists already: nothing made");
        report.files.push_back({path, file.setting, file.where});
    }

    const age::Identity identity = VELKARO_TRY(age::generateIdentity());
    const age::Recipient recipient = VELKARO_TRY(age::recipientOf(identity));
    report.recipient = age::formatRecipient(recipient);
    const Ed25519PrivateKey signing = VELKARO_TRY(generateEd25519Key());
    const Ed25519PublicKey verifying = VELKARO_TRY(publicKeyOf(signing));
    // The identity file as age-keygen writes one, so that Debian's age reads it as it is.
    const std::string texts[] = {
        "# created: " + formatCreatedAt(wallClockNow()) + "\n# public key: " + report.recipient + "\n" +
            age::formatIdentity(identity) + "\n",
        report.recipient + "\n",
        VELKARO_TRY(privateKeyPem(signing)),
        VELKARO_TRY(publicKeyPem(verifying)),
    };

    std::size_t created = 0;  // files of ours, which a failure removes again
    // The lambda catches the early returns of VELKARO_TRY, so that a failure reaches the clean-up
    // below instead of leaving the function.
    const auto written = [&]() -> Result<void> {
        for (std::size_t i = 0; i < std::size(kFiles); ++i) {
            const std::string& path = report.files[i].path;
            const Fd fd = VELKARO_TRY(createNewFile(path, kFiles[i].mode));
            // Counted as soon as it exists, before the steps that can fail: if writing the third
            // file fails, created is 3 and all three go. A file that could not be created is not
            // counted, so one made meanwhile by someone else stays.
            created = i + 1;
            // The create's mode is cut by the umask; the public files are meant to be read.
            VELKARO_TRY(changeMode(fd, path, kFiles[i].mode));
            VELKARO_TRY(writeAll(fd, path, texts[i]));
            VELKARO_TRY(syncFile(fd, path));
        }
        return {};
    }();
    if (!written) {
        for (std::size_t i = 0; i < created; ++i)
            (void)removePath(report.files[i].path);
        return std::unexpected(written.error());
    }
    return report;
}

}  // namespace velkaro
