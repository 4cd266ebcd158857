#include "ctl/remote_fetch.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "age/stream.h"
#include "sys/clock.h"
#include "sys/fs.h"
#include "sys/sha256.h"
#include "sys/signals.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// A view of the same memory, not a copy: it is valid only as long as the piece handed to the sink.
std::span<const unsigned char> bytesOf(std::string_view piece) {
    return {reinterpret_cast<const unsigned char*>(piece.data()), piece.size()};
}

std::string notOk(const ArchiveRow& row) {
    return std::string(stateName(row.state)) + (row.problem.empty() ? "" : ": " + row.problem);
}

// A failure on this machine (TMPDIR), told apart from the store's by its errno.
Error localFailure(const ArchiveRow& row, const Error& e) {
    return Error{row.name + ": " + e.text, nullptr, e.code};
}

}  // namespace

std::string noIdentityText(const RemoteManifest& manifest, const std::vector<age::Identity>& identities) {
    std::vector<std::string> held;
    for (const age::Identity& identity : identities) {
        auto recipient = age::recipientOf(identity);
        held.push_back(recipient ? age::formatRecipient(*recipient) : "(unreadable key)");
    }
    const std::string to = manifest.recipients.empty()
                               ? "recipients its manifest does not name (pushed before manifests named them)"
                               : joined(manifest.recipients, ", ");
    return "no identity matches: encrypted to " + to + "; VELKARO_REMOTE_IDENTITY_FILE holds " +
           (held.empty() ? std::string("none") : joined(held, ", ")) +
           "; keep a retired identity in that file until the copies made for it have expired";
}

Result<VerifiedArchive> fetchRemoteArchive(ObjectStore& client, const ArchiveRow& row,
                                           const RemoteObjectRow& object, const StoreTrust& trust,
                                           const std::vector<age::Identity>& identities,
                                           const std::string& tempDir) {
    if (row.state != ArchiveState::ok || !object.manifest) return fail(row.name + ": " + notOk(row));
    const RemoteManifest& m = *object.manifest;

    VerifiedArchive fetched;
    fetched.fd = VELKARO_TRY(anonymousFile(tempDir));
    const std::string named = tempDir + " (unnamed file)";
    Sha256Stream stored;
    Sha256Stream plain;
    std::optional<age::Decryptor> decryptor;
    // The local setting decides, not the manifest (the inventory saw that both agree with it).
    if (trust.encryption == RemoteEncryption::age) decryptor.emplace(identities);
    // A decryption that fails (a damaged object, a wrong key) leaves the object read to its end
    // and hashed all the same: damage is then told as such, not as a key that does not fit.
    std::optional<Error> plainFailure;
    std::optional<Error> writeFailure;
    const age::Sink toFile = [&](std::span<const unsigned char> bytes) -> Result<void> {
        plain.update(bytes);
        auto written = writeAll(fetched.fd, named,
                                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!written) writeFailure = written.error();
        return written;
    };
    const ByteSink sink = [&](std::string_view piece) -> Result<void> {
        // A stop request ends the download; the caller ends by the signal.
        if (terminationSignal() != 0) return fail("stopped by signal");
        // A body longer than the manifest says is damage, however much more the store would send.
        if (stored.count() + static_cast<std::int64_t>(piece.size()) > m.objectBytes)
            return fail(ErrorKind::damage, "the store sends more than the manifest's object_bytes (" +
                                               std::to_string(m.objectBytes) + ")");
        stored.update(piece);
        if (plainFailure) return {};
        auto taken = decryptor ? decryptor->update(bytesOf(piece), toFile) : toFile(bytesOf(piece));
        // A full TMPDIR ends the download at once: nothing read after it could be kept.
        if (writeFailure) return std::unexpected(*writeFailure);
        if (!taken) plainFailure = std::move(taken).error();
        return {};
    };
    if (auto got = client.get(object.objectKey, sink); !got) {
        if (writeFailure) return std::unexpected(localFailure(row, *writeFailure));
        return std::unexpected(std::move(got).error());
    }
    if (decryptor && !plainFailure) {
        if (auto ended = decryptor->finish(toFile); !ended) plainFailure = std::move(ended).error();
    }
    if (writeFailure) return std::unexpected(localFailure(row, *writeFailure));

    std::vector<std::string> problems;
    if (stored.count() != m.objectBytes)
        problems.push_back("object is " + std::to_string(stored.count()) + " bytes, manifest says " +
                           std::to_string(m.objectBytes));
    if (const std::string h = stored.hex().value_or("(cannot hash)"); h != m.objectSha256)
        problems.push_back("object sha256 mismatch: " + h);
    if (plainFailure && problems.empty()) {
        if (plainFailure->kind == ErrorKind::noIdentity)
            return fail(ErrorKind::noIdentity, row.name + ": " + noIdentityText(m, identities));
        // The object is the one the manifest names, yet it does not authenticate.
        return fail(ErrorKind::damage, row.name + ": " + plainFailure->text);
    }
    if (!plainFailure) {
        if (plain.count() != m.bytes)
            problems.push_back("archive is " + std::to_string(plain.count()) + " bytes, manifest says " +
                               std::to_string(m.bytes));
        if (const std::string h = plain.hex().value_or("(cannot hash)"); h != m.sha256)
            problems.push_back("archive sha256 mismatch: " + h);
    }
    if (!problems.empty())
        return fail(ErrorKind::damage, row.name + " does not match its manifest: " + joined(problems, "; "));
    fetched.bytes = plain.count();
    return fetched;
}

ArchiveSource remoteSource(std::shared_ptr<ObjectStore> client, RemoteSourceOptions options) {
    auto take = [client = std::move(client),
                 options = std::move(options)](std::string& chosen) -> Result<SourcedArchive> {
        // Before the listing: a full or missing TMPDIR would otherwise fail every archive in turn.
        if (auto probe = anonymousFile(options.tempDir); !probe)
            return std::unexpected(wrap("TMPDIR", std::move(probe).error()));
        // Retention's setting decides only what is expired, which the choice does not look at.
        const RemoteInventory store = VELKARO_TRY(
            readRemoteInventory(*client, options.prefix, options.trust, wallClockNow(), Result<int>(365), 2));
        const std::string& where = store.inventory.directory;
        const auto fetch = [&](std::size_t i) -> Result<SourcedArchive> {
            chosen = store.inventory.archives[i].name;
            VerifiedArchive verified =
                VELKARO_TRY(fetchRemoteArchive(*client, store.inventory.archives[i], store.objects[i],
                                               options.trust, options.identities, options.tempDir));
            return SourcedArchive{chosen, client->displayName(store.objects[i].objectKey),
                                  std::move(verified)};
        };
        for (std::size_t i = 0; i < store.inventory.archives.size(); ++i) {
            const ArchiveRow& row = store.inventory.archives[i];
            if (options.archive) {
                if (row.name == *options.archive) return fetch(i);
                continue;
            }
            if (!options.passedOver) {
                if (row.state == ArchiveState::ok) return fetch(i);
                continue;
            }
            std::string why;
            if (row.state != ArchiveState::ok) {
                why = notOk(row);
            } else if (auto taken = fetch(i); taken || taken.error().kind != ErrorKind::damage) {
                // Taken, or a failure that proves nothing about the archive (a key that does not
                // fit: an older copy it opens would be older data restored as the newest; this
                // machine's TMPDIR, which no other archive would pass either).
                return taken;
            } else {
                why = std::move(taken).error().text;
                // The error names the archive first; the line names it already.
                for (const std::string& named :
                     {row.name + " does not match its manifest: ", row.name + ": "})
                    if (why.starts_with(named)) why.erase(0, named.size());
            }
            if (terminationSignal() != 0) return fail("stopped by signal");
            options.passedOver("passing over " + row.name + ": " + why);
        }
        if (options.archive) return fail("no archive " + *options.archive + " in " + where);
        if (!options.passedOver) return fail("no archive in " + where + " has a manifest that matches it");
        return fail("no archive in " + where + " passes verification");
    };
    return ArchiveSource{ArchiveOrigin::remote, std::move(take)};
}

}  // namespace velkaro
