/*
 * Turns a bucket listing into an inventory of archives, and encodes, signs, checks and decodes the
 * manifests stored beside them. inventoryOf pairs objects with manifests by archive name, gives
 * each row a state, and passes the trusted ones to decideKeep when a retention rule is at hand.
 * Archives and objects are parallel vectors, so whatever adds to or reorders one must do the same
 * to the other. The signature covers the encoder's exact text, which ties encoding, decoding and
 * checking together. The rest words the notes for an empty prefix and for errors that a setting
 * may have caused.
 */
#include "archives/bucket/remote_store.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "age/base64.h"
#include "archives/bucket/tiers.h"
#include "store/catalogue.h"
#include "store/manifest_json.h"
#include "store/rfc3339.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// The archive an object or manifest key (below the prefix) belongs to, or "".
struct KeyKind {
    std::string archive;
    // True for the ".json" key, false for the archive object in either form.
    bool manifest = false;
};

// Strips a known suffix and accepts the rest if it is an archive name: for an archive A, "A.json"
// gives A as a manifest, while "A.age" and "A" both give A as an object. Other keys give an empty
// archive, which the callers skip.
KeyKind kindOf(std::string_view name) {
    if (name.ends_with(".json") && isRunArchiveName(name.substr(0, name.size() - 5)))
        return {std::string(name.substr(0, name.size() - 5)), true};
    if (name.ends_with(".age") && isRunArchiveName(name.substr(0, name.size() - 4)))
        return {std::string(name.substr(0, name.size() - 4)), false};
    if (isRunArchiveName(name)) return {std::string(name), false};
    return {};
}

// Why an object is not stored as the local setting says, or "" when it is. Both the key and the
// manifest must agree with the setting: the manifest alone is the store's word.
std::string encryptionProblem(RemoteEncryption expected, std::string_view objectName,
                              const RemoteManifest& m) {
    // The key's suffix and the manifest's member are tested separately, so one of them disagreeing
    // with the setting is enough for a refusal, in either direction.
    const bool ageKey = objectName.ends_with(".age");
    if (expected == RemoteEncryption::age) {
        if (!ageKey || m.encryption != "age")
            return "stored unencrypted as " + std::string(objectName) +
                   ", but VELKARO_REMOTE_ENCRYPTION is age: refused";
        return {};
    }
    if (ageKey || m.encryption != "none")
        return "stored encrypted as " + std::string(objectName) + ", but VELKARO_REMOTE_ENCRYPTION is none";
    return {};
}

// Why a manifest is not to be trusted, as a state and its problem, or nullopt when it is.
std::optional<std::pair<ArchiveState, std::string>> signatureProblem(const StoreTrust& trust,
                                                                     const RemoteManifest& m) {
    // With no key to check against, allowUnsigned alone decides, and a signature that is present
    // is not looked at.
    if (!trust.verifyKey) {
        if (trust.allowUnsigned) return std::nullopt;
        return std::pair{ArchiveState::unsignedManifest,
                         std::string("VELKARO_REMOTE_VERIFY_KEY_FILE is not set: "
                                     "its signature is not checked")};
    }
    switch (checkManifestSignature(m, *trust.verifyKey)) {
        case ManifestSignature::valid: return std::nullopt;
        case ManifestSignature::absent:
            if (trust.allowUnsigned) return std::nullopt;
            return std::pair{ArchiveState::unsignedManifest, std::string("the manifest is not signed")};
        // allowUnsigned does not help here: it excuses a missing signature, not one that fails the
        // check.
        case ManifestSignature::bad:
            return std::pair{
                ArchiveState::badSignature,
                std::string("the manifest's signature is not VELKARO_REMOTE_VERIFY_KEY_FILE's key's")};
    }
    return std::nullopt;
}

}  // namespace

// Produces the stored text and also, with the signature left out, the text that is signed. The
// ordered JSON type keeps the members in the order of these lines, so changing the order, the
// indentation or the final newline would make existing signatures fail. Optional members are left
// out when empty, so that a manifest without them encodes to the same text as before they existed.
std::string encodeRemoteManifest(const RemoteManifest& m) {
    nlohmann::ordered_json j;
    j["created_at"] = m.createdAt;
    j["archive"] = m.archive;
    j["bytes"] = m.bytes;
    j["sha256"] = m.sha256;
    j["object"] = m.object;
    j["object_bytes"] = m.objectBytes;
    j["object_sha256"] = m.objectSha256;
    j["encryption"] = m.encryption;
    if (!m.recipients.empty()) j["recipients"] = m.recipients;
    if (m.roles) {
        j["roles_bytes"] = m.roles->bytes;
        j["roles_sha256"] = m.roles->sha256;
        j["roles_object"] = m.roles->object;
        j["roles_object_bytes"] = m.roles->objectBytes;
        j["roles_object_sha256"] = m.roles->objectSha256;
    }
    if (!m.signature.empty()) j["signature"] = m.signature;
    return j.dump(2) + "\n";
}

// Signs the encoding without a signature, then encodes again with it. Clearing first means that a
// manifest which already carries a signature can be signed anew; m is a copy, so the caller's is
// unchanged.
Result<std::string> signedRemoteManifest(RemoteManifest m, const Ed25519PrivateKey& key) {
    m.signature.clear();
    const Ed25519Signature signature = VELKARO_TRY(signEd25519(key, encodeRemoteManifest(m)));
    m.signature = age::encodeBase64(signature);
    return encodeRemoteManifest(m);
}

// Encodes the decoded manifest again without its signature and verifies that text, not the bytes
// the store returned. A member added to the encoder must therefore be decoded as well, or
// manifests that carry it would check as bad.
ManifestSignature checkManifestSignature(const RemoteManifest& m, const Ed25519PublicKey& key) {
    if (m.signature.empty()) return ManifestSignature::absent;
    const Result<std::vector<unsigned char>> signature = age::decodeBase64(m.signature);
    // A signature that is not valid base64 counts as bad, not absent, so allowUnsigned cannot let
    // it through.
    if (!signature) return ManifestSignature::bad;
    RemoteManifest unsignedCopy = m;
    unsignedCopy.signature.clear();
    return verifyEd25519(key, encodeRemoteManifest(unsignedCopy), *signature) ? ManifestSignature::valid
                                                                              : ManifestSignature::bad;
}

// Leaves the members shared with a local manifest to decodeManifest, then parses the text again
// for those of the remote form. A required member that is missing or of the wrong type rejects the
// whole manifest, so callers never see a partly filled one.
std::optional<RemoteManifest> decodeRemoteManifest(std::string_view json) {
    const std::optional<manifest> local = decodeManifest(json);
    if (!local) return std::nullopt;
    // With exceptions turned off, a parse error comes back as a discarded value, which the next
    // line tests.
    const nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    RemoteManifest m;
    m.createdAt = local->CreatedAt;
    m.archive = local->Archive;
    m.bytes = local->Bytes;
    m.sha256 = local->SHA256;
    const auto object = j.find("object");
    const auto objectBytes = j.find("object_bytes");
    const auto objectSha256 = j.find("object_sha256");
    const auto encryption = j.find("encryption");
    // An unsigned number past int64 (2^64-1 would read back as -1) is no size.
    if (object == j.end() || !object->is_string() || objectBytes == j.end() ||
        !objectBytes->is_number_integer() ||
        (objectBytes->is_number_unsigned() &&
         objectBytes->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) ||
        objectSha256 == j.end() || !objectSha256->is_string() || encryption == j.end() ||
        !encryption->is_string())
        return std::nullopt;
    m.object = object->get<std::string>();
    m.objectBytes = objectBytes->get<std::int64_t>();
    // The check above stops values too large for int64; this one stops negative sizes.
    if (m.objectBytes < 0) return std::nullopt;
    m.objectSha256 = objectSha256->get<std::string>();
    m.encryption = encryption->get<std::string>();
    // May be missing, in which case the list stays empty and noIdentityText says so. If present, a
    // single entry that is not a string rejects the manifest.
    if (const auto recipients = j.find("recipients"); recipients != j.end()) {
        if (!recipients->is_array()) return std::nullopt;
        for (const auto& r : *recipients) {
            if (!r.is_string()) return std::nullopt;
            m.recipients.push_back(r.get<std::string>());
        }
    }
    // The local part decides whether a roles file is covered. Once it is, the three roles_object
    // members are required; if it is not, they are ignored.
    if (!local->rolesSha256.empty()) {
        const auto object = j.find("roles_object");
        const auto objectBytes = j.find("roles_object_bytes");
        const auto objectSha256 = j.find("roles_object_sha256");
        if (object == j.end() || !object->is_string() || objectBytes == j.end() ||
            !objectBytes->is_number_integer() || objectBytes->get<std::int64_t>() < 0 ||
            (objectBytes->is_number_unsigned() &&
             objectBytes->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) ||
            objectSha256 == j.end() || !objectSha256->is_string())
            return std::nullopt;
        m.roles = RemoteManifest::Roles{.bytes = local->rolesBytes,
                                        .sha256 = local->rolesSha256,
                                        .object = object->get<std::string>(),
                                        .objectBytes = objectBytes->get<std::int64_t>(),
                                        .objectSha256 = objectSha256->get<std::string>()};
    }
    // A missing signature is no decoding error: it stays empty, and checkManifestSignature reports
    // it as absent.
    if (const auto signature = j.find("signature"); signature != j.end()) {
        if (!signature->is_string()) return std::nullopt;
        m.signature = signature->get<std::string>();
    }
    return m;
}

// A plain comparison of text that knows nothing of slashes: with base "a/", "a/x" gives "x" and
// "ab/x" gives nothing. The result points into key and must not outlive it.
std::optional<std::string_view> keyBelow(std::string_view key, std::string_view base) {
    if (!key.starts_with(base)) return std::nullopt;
    return key.substr(base.size());
}

namespace {

// `retention` null: not asked.
Result<RemoteInventory> inventoryOf(ObjectStore& client, const std::string& prefix, const StoreTrust& trust,
                                    const Instant& now, const Result<RetentionRule>* retention, int kept) {
    // The slash keeps a neighbour out: prefix "a" without it would also match "ab/x". An empty
    // prefix gets none, since keys at the top of the bucket have no leading slash.
    const std::string base = prefix.empty() ? std::string() : prefix + "/";
    const std::vector<ObjectInfo> listed = VELKARO_TRY(client.list(base));
    // The pointers refer to elements of listed, which must stay unchanged as long as byArchive is
    // in use.
    struct Found {
        const ObjectInfo* object = nullptr;
        const ObjectInfo* manifest = nullptr;
    };
    // Ordered by name, so the rows are built oldest name first and the reversal at the end is
    // enough to turn them round.
    std::map<std::string, Found, std::less<>> byArchive;
    for (const ObjectInfo& info : listed) {
        // A store may list any key; one outside the prefix is foreign.
        const std::optional<std::string_view> name = keyBelow(info.key, base);
        if (!name) continue;
        const KeyKind kind = kindOf(*name);
        if (kind.archive.empty()) continue;
        Found& found = byArchive[kind.archive];
        // An archive stored both ways keeps the object of the form the setting expects; the
        // other is a stray.
        const bool expected = info.key.ends_with(".age") == (trust.encryption == RemoteEncryption::age);
        if (kind.manifest) {
            found.manifest = &info;
        } else if (found.object == nullptr || expected) {
            found.object = &info;
        }
    }

    RemoteInventory r;
    r.inventory.directory = client.displayName(prefix);
    r.inventory.now = now;
    std::optional<RetentionRule> rule;
    // There are three cases: a usable rule is recorded and applied below, an error in the setting
    // is noted while the listing goes on, and a null pointer leaves both out.
    if (retention != nullptr && *retention) {
        rule = **retention;
        r.inventory.retentionDays = rule->days;
        r.inventory.keep = rule->keep;
        r.inventory.keepJudged = true;
    } else if (retention != nullptr) {
        r.inventory.retentionProblem = retention->error().text;
    }
    std::vector<RetentionCandidate> candidates;
    std::vector<std::size_t> candidateRows;
    for (const auto& [archive, found] : byArchive) {
        RemoteObjectRow row;
        if (found.manifest != nullptr) {
            row.manifestKey = found.manifest->key;
            // A manifest that cannot be fetched fails the whole inventory, while one that arrives
            // but does not decode affects its own row alone.
            const std::string text = VELKARO_TRY(client.getSmall(found.manifest->key));
            row.manifest = decodeRemoteManifest(text);
        }
        // A manifest without its object gets no row, just a mention, because there is nothing to
        // check or restore.
        if (found.object == nullptr) {
            r.inventory.orphanManifests.push_back(escapeControls(archive + ".json"));
            continue;
        }
        row.objectKey = found.object->key;
        ArchiveRow inv;
        // The escaped form is for display; the comparison with the manifest below uses the raw
        // name from the key.
        inv.name = escapeControls(archive);
        inv.bytes = found.object->size;
        const std::string objectName = found.object->key.substr(base.size());
        std::optional<Instant> created;
        if (row.manifest) created = parseRfc3339(row.manifest->createdAt);
        // The first branch that applies sets the state, so the order matters: the later ones
        // dereference the manifest or its date, which the earlier ones have shown to exist. The
        // signature comes before the encryption and size checks, which rely on what the manifest
        // says.
        if (row.manifestKey.empty()) {
            inv.state = ArchiveState::noManifest;
        } else if (!row.manifest) {
            inv.state = ArchiveState::badManifest;
            // The manifest's names must match the keys it was found by; otherwise a correctly
            // signed manifest copied beside another archive would vouch for it.
            inv.problem = "does not decode";  // as the directory says it, so both read alike
        } else if (row.manifest->archive != archive || row.manifest->object != objectName) {
            inv.state = ArchiveState::badManifest;
            inv.problem = "names another archive or object";
        } else if (!created) {
            inv.state = ArchiveState::badManifest;
            inv.problem = "has no usable created_at";
        } else if (auto untrusted = signatureProblem(trust, *row.manifest)) {
            // Anyone with the store's keys may have written it: shown, never a candidate.
            inv.created = created;
            inv.state = untrusted->first;
            inv.problem = std::move(untrusted->second);
        } else if (std::string why = encryptionProblem(trust.encryption, objectName, *row.manifest);
                   !why.empty()) {
            // Never a retention candidate either: push deletes only what it could have written.
            inv.created = created;
            inv.state = ArchiveState::wrongEncryption;
            inv.problem = std::move(why);
        } else {
            inv.created = created;
            inv.manifestBytes = row.manifest->objectBytes;
            inv.sha256 = row.manifest->sha256;
            // Compares the listed size with the manifest: 990 listed against 1000 stated is a
            // mismatch, found without a download. Such a row remains a retention candidate, since
            // its manifest and date are trusted.
            inv.state =
                row.manifest->objectBytes == inv.bytes ? ArchiveState::ok : ArchiveState::sizeMismatch;
            candidates.push_back({*created, {}});
            // Taken before the push_back below, so the current size is the index this row is about
            // to get in both vectors.
            candidateRows.push_back(r.objects.size());
        }
        r.inventory.archives.push_back(std::move(inv));
        r.objects.push_back(std::move(row));
    }
    // The names are filled in now that archives has stopped growing and its strings no longer
    // move.
    for (std::size_t k = 0; k < candidates.size(); ++k)
        candidates[k].name = r.inventory.archives[candidateRows[k]].name;
    if (rule) {
        // Has to run before the reversal below, because candidateRows holds positions in the
        // present order.
        const std::vector<KeepDecision> decided = decideKeep(candidates, now, *rule, kept);
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            ArchiveRow& row = r.inventory.archives[candidateRows[k]];
            row.keptBy = decided[k].rules;
            // No rule keeps it, so it has expired; a single rule that does is enough to prevent
            // that.
            row.expired = decided[k].rules == 0;
            r.objects[candidateRows[k]].tierEnd = decided[k].tierEnd;
        }
    }
    // Newest first by name, as the directory is shown.
    std::ranges::reverse(r.inventory.archives);
    // Reversed together with the archives so that index i still means the same archive in both;
    // openRow and checkOne depend on it.
    std::ranges::reverse(r.objects);
    return r;
}

}  // namespace

// Passes the retention on even if it holds an error, which then appears in the inventory as
// retentionProblem and does not fail the read.
Result<RemoteInventory> readRemoteInventory(ObjectStore& client, const std::string& prefix,
                                            const StoreTrust& trust, const Instant& now,
                                            const Result<RetentionRule>& retention, int kept) {
    return inventoryOf(client, prefix, trust, now, &retention, kept);
}

// The null pointer means that no retention is judged, so the empty instant and the zero for kept
// do not affect any decision.
Result<RemoteInventory> readRemoteInventory(ObjectStore& client, const std::string& prefix,
                                            const StoreTrust& trust) {
    return inventoryOf(client, prefix, trust, Instant{}, nullptr, 0);
}

// Samples the bucket from its top and groups archive names by all that precedes the last slash:
// "a/b/A.age" counts for prefix "a/b", and a key without a slash for the empty prefix. The set
// counts an archive once though its object and manifest are two keys; a manifest on its own counts
// too.
Result<ArchivePrefixes> findArchivePrefixes(ObjectStore& client, int maxPages) {
    const S3Client::ObjectSample sample = VELKARO_TRY(client.sample("", maxPages));
    std::map<std::string, std::set<std::string>, std::less<>> byPrefix;
    for (const ObjectInfo& info : sample.objects) {
        const std::size_t slash = info.key.rfind('/');
        const std::string prefix = slash == std::string::npos ? std::string() : info.key.substr(0, slash);
        const KeyKind kind = kindOf(slash == std::string::npos ? info.key : info.key.substr(slash + 1));
        if (!kind.archive.empty()) byPrefix[prefix].insert(kind.archive);
    }
    ArchivePrefixes r;
    // Passed on so that the note can tell a search of the whole bucket from one that stopped at
    // maxPages.
    r.complete = sample.complete;
    for (const auto& [prefix, archives] : byPrefix)
        r.found.push_back({client.displayName(prefix), archives.size()});
    return r;
}

std::string emptyPrefixNote(const std::string& where, const ArchivePrefixes& elsewhere, int maxPages) {
    constexpr std::size_t kNamed = 10;  // a note, not a listing of the bucket
    const std::string note = where + " holds no archive";
    // An incomplete search says how far it went, at 1000 keys a page: with maxPages 3 the note
    // speaks of the first 3000 keys.
    const std::string looked = elsewhere.complete
                                   ? std::string("the bucket")
                                   : "the bucket's first " + std::to_string(maxPages * 1000) + " keys";
    if (elsewhere.found.empty()) return note + ", nor does any other prefix in " + looked;
    std::vector<std::string> named;
    for (std::size_t i = 0; i < elsewhere.found.size() && i < kNamed; ++i)
        named.push_back(elsewhere.found[i].location + " (" +
                        counted(elsewhere.found[i].archives, "archive", "archives") + ")");
    // With 13 prefixes found, ten are named and this adds "and 3 more".
    if (elsewhere.found.size() > kNamed)
        named.push_back("and " + std::to_string(elsewhere.found.size() - kNamed) + " more");
    return note + "; " + looked + " holds archives under " + joined(named, ", ") +
           ": VELKARO_REMOTE names the prefix";
}

// Looks for known error codes in the text of e and appends which settings to check; kind and code
// stay as they are. It depends on how the store's errors are worded, so a change there can
// silently lose the hint. Text without a known code is returned unchanged.
Error withSettingHint(Error e, const RemoteSettings& settings) {
    const std::string endpoint =
        settings.endpoint.empty()
            ? "the endpoint (none set: the provider's own, https://" + settings.bucket + ".s3." +
                  settings.region + ".amazonaws.com)"
            : "the endpoint (AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL: " + settings.endpoint + ")";
    const std::string region = "AWS_REGION (" + settings.region + ")";
    // The codes are searched with their leading space, so they match at the start of a word and
    // not inside a longer one.
    const auto says = [&e](std::string_view code) { return e.text.find(code) != std::string::npos; };
    std::string hint;
    // The first match decides, so an error that contains several codes still gets a single hint.
    if (says(" 404 NoSuchBucket")) {
        hint = "check the bucket in VELKARO_REMOTE (" + settings.bucket + ") and " + endpoint;
    } else if (says(" AuthorizationHeaderMalformed") || says(" PermanentRedirect") ||
               says(" IllegalLocationConstraintException") || says(" (the bucket's region: ")) {
        hint = "check " + region + " and " + endpoint;
    } else if (says(" InvalidAccessKeyId")) {
        hint = "check AWS_ACCESS_KEY_ID and " + endpoint;
    } else if (says(" SignatureDoesNotMatch")) {
        // The region is named beside the secret key because both go into the computation of a
        // request's signature.
        hint = "check AWS_SECRET_ACCESS_KEY and " + region;
    }
    if (!hint.empty()) e.text += "; " + hint;
    return e;
}

}  // namespace velkaro
