/*
 * Sends the good archives of a local directory to an object store, then applies retention there.
 * Settings, keys and the local inventory are read before the first request, so a mistake in them
 * changes nothing in the store. Archives that retention would delete at once are marked beforehand
 * and only reported as skipped. Once the loop runs, one failed archive does not stop the others:
 * its outcome goes into the report, and an error is returned only for what fails earlier.
 */
#include "ctl/push.h"

#include <algorithm>
#include <utility>

#include "age/keys.h"
#include "archives/bucket/archives.h"
#include "archives/bucket/remote_store.h"
#include "archives/bucket/tiers.h"
#include "archives/inventory.h"
#include "store/catalogue.h"
#include "sys/clock.h"
#include "sys/ed25519.h"
#include "sys/fs.h"
#include "sys/signals.h"

namespace velkaro {

bool PushReport::ok() const {
    // A skipped archive is no failure; a problem noted while clearing stale uploads or applying
    // retention is one, even when every archive was sent.
    return problems.empty() && std::ranges::none_of(archives, [](const PushedArchive& a) {
               return a.outcome == PushOutcome::failed;
           });
}

S3Target remoteTarget(const RemoteSettings& remote) {
    return {.endpoint = remote.endpoint,
            .region = remote.region,
            .bucket = remote.bucket,
            .accessKeyId = remote.accessKeyId,
            .secretAccessKey = remote.secretAccessKey,
            .sessionToken = remote.sessionToken,
            .caBundle = remote.caBundle};
}

Result<PushReport> push(ObjectStore& store, const PushOptions& options, const RemoteSettings& remote,
                        const RemoteCopySettings& copy, const Result<RetentionRule>& retention,
                        const Instant& now) {
    std::vector<age::Recipient> recipients;
    if (copy.encryption == RemoteEncryption::age) {
        if (copy.recipientsFile.empty())
            return fail(
                "VELKARO_REMOTE_RECIPIENTS_FILE is not set: push sends nothing unencrypted unless "
                "VELKARO_REMOTE_ENCRYPTION=none");
        const std::string text = VELKARO_TRY(readWholeFile(copy.recipientsFile));
        auto parsed = age::parseRecipients(text);
        if (!parsed) return std::unexpected(wrap(copy.recipientsFile, std::move(parsed).error()));
        recipients = std::move(*parsed);
    }
    if (copy.signingKeyFile.empty())
        return fail("VELKARO_REMOTE_SIGNING_KEY_FILE is not set: push signs every manifest it writes");
    const std::string pem = VELKARO_TRY(readPrivateFile(copy.signingKeyFile));
    auto signingKey = parseEd25519PrivateKey(pem);
    if (!signingKey) return std::unexpected(wrap(copy.signingKeyFile, std::move(signingKey).error()));
    const Ed25519PublicKey verifyKey = VELKARO_TRY(publicKeyOf(*signingKey));
    // A retention setting that was refused ends the push here, since both the choice of archives
    // and the deletion at the end depend on the rule.
    const RetentionRule rule = VELKARO_TRY(retention);
    const int days = rule.days;
    const Inventory local = VELKARO_TRY(takeInventory(options.dir, now, Result<int>(days), true));
    // Push's own view of the store: only what it signed counts, so retention never deletes a copy
    // planted or left unsigned.
    BucketArchives bucket(
        store, remote,
        StoreTrust{.encryption = copy.encryption, .verifyKey = verifyKey, .allowUnsigned = false});
    VELKARO_TRY(bucket.checkLock(copy.lock));

    PushReport report;
    // Also the first request, whose answer carries the store's reason when keys or bucket are wrong.
    report.problems = VELKARO_TRY(bucket.abortStaleUploads(now, options.staleAfterSeconds));

    // What the store's retention would delete at once (by the store's rule on the directory's own
    // archives, the two newest always kept) is not sent only to be deleted again.
    std::vector<RetentionCandidate> candidates;
    // Maps a candidate back to its inventory row. If row 1 of rows 0, 1 and 2 is not `ok`, the
    // candidates 0 and 1 stand for rows 0 and 2, and the decision on candidate 1 must land in
    // tooOld[2].
    std::vector<std::size_t> candidateRows;
    for (std::size_t i = 0; i < local.archives.size(); ++i) {
        const ArchiveRow& row = local.archives[i];
        if (row.state != ArchiveState::ok || !row.created || !row.sha256) continue;
        candidates.push_back({*row.created, row.name});
        candidateRows.push_back(i);
    }
    std::vector<bool> tooOld(local.archives.size(), false);
    const std::vector<KeepDecision> decided = decideKeep(candidates, now, rule, 2);
    // No rule at all keeps this one. Rows that were never candidates stay false here, so the loop
    // below has to filter them out itself.
    for (std::size_t k = 0; k < candidates.size(); ++k)
        tooOld[candidateRows[k]] = decided[k].rules == 0;
    const std::vector<std::size_t> byCreated = twoNewest(candidateRows, local.archives);

    const BucketWrite how{.encryption = copy.encryption,
                          .lock = copy.lock,
                          .recipients = std::move(recipients),
                          .signingKey = *signingKey,
                          .partBytes = options.partBytes,
                          .jobs = options.jobs,
                          .progress = options.progress};
    std::size_t taken = 0;
    for (std::size_t i = 0; i < local.archives.size(); ++i) {
        const ArchiveRow& row = local.archives[i];
        // The same test as for the candidates, and it must stay the same: `created` and `sha256`
        // are dereferenced below. Such rows leave no entry in the report.
        if (row.state != ArchiveState::ok || !row.created || !row.sha256) continue;
        // Tested before the age, so that once the limit is reached nothing more is reported, not
        // even as skipped.
        if (options.newest && taken >= *options.newest) break;
        if (tooOld[i]) {
            report.archives.push_back({.archive = row.name,
                                       .outcome = PushOutcome::skipped,
                                       .bytes = row.bytes,
                                       .seconds = 0,
                                       .reason = "older than the store keeps (" + std::to_string(days) +
                                                 " days" +
                                                 (rule.tiered() ? ", and no tier keeps it)" : ")")});
            continue;
        }
        // Counts attempts, whatever their outcome, but not skipped rows: with a limit of 2, one
        // skipped, one failed and one sent archive use it up.
        ++taken;
        const ArchiveToPut put{.path = options.dir + "/" + row.name,
                               .name = row.name,
                               .created = *row.created,
                               .bytes = row.bytes,
                               .sha256 = *row.sha256,
                               .newest = std::ranges::find(byCreated, i) != byCreated.end()};
        report.archives.push_back(bucket.put(how, put, now, days));
        // The signal is looked at after each archive, so the report holds the outcome of the one
        // just handled. Retention is left out as well.
        if (terminationSignal() != 0) return report;  // the rest waits for the next push
    }

    // Retention by the directory's own rule, on what the store's manifests prove.
    StoreRetention applied = bucket.applyRetention(now, rule, copy.lock);
    report.deleted = std::move(applied.deleted);
    report.locked = std::move(applied.locked);
    // Appended, not assigned, because the list may already hold problems from the stale uploads.
    report.problems.insert(report.problems.end(), applied.problems.begin(), applied.problems.end());
    return report;
}

}  // namespace velkaro
