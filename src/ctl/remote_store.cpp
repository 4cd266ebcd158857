/*
 * Builds the inventory of a remote prefix from the listing's keys and sizes and the text of the
 * manifests found there. Keys are classified by the shape of their names, grouped by archive and
 * checked against the manifest; the archives with a usable date then go together to the shared
 * retention rule. The same classification drives the search for other prefixes that hold archives.
 * The remaining functions convert manifests to and from JSON and word hints about settings.
 */
#include "ctl/remote_store.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "store/catalogue.h"
#include "store/manifest_json.h"
#include "store/rfc3339.h"
#include "sys/text.h"

namespace velkaro {
namespace {

constexpr std::string_view kArchivePrefix = "cp-";
constexpr std::string_view kArchiveSuffix = ".dump";

// The length must exceed the 3 + 5 characters of prefix and suffix, so "cp-.dump" is no archive.
// Refusing a slash limits matches to keys directly under the prefix, not in a deeper one.
bool isArchiveName(std::string_view name) {
    return name.size() > kArchivePrefix.size() + kArchiveSuffix.size() && name.starts_with(kArchivePrefix) &&
           name.ends_with(kArchiveSuffix) && name.find('/') == std::string_view::npos;
}

// The archive an object or manifest key (below the prefix) belongs to, or "".
struct KeyKind {
    std::string archive;
    // Means something only when archive is not empty; an unrecognised name also leaves it false.
    bool manifest = false;
};

// Strips the ending (5 characters for ".json", 4 for ".age") and requires the rest to be an
// archive name. "cp-1.dump.json" gives cp-1.dump as a manifest, while "cp-1.dump.age.json" gives
// nothing, because what remains ends in ".age".
KeyKind kindOf(std::string_view name) {
    if (name.ends_with(".json") && isArchiveName(name.substr(0, name.size() - 5)))
        return {std::string(name.substr(0, name.size() - 5)), true};
    if (name.ends_with(".age") && isArchiveName(name.substr(0, name.size() - 4)))
        return {std::string(name.substr(0, name.size() - 4)), false};
    if (isArchiveName(name)) return {std::string(name), false};
    return {};
}

}  // namespace

// Member order in the text follows the order of these assignments. The strings must be valid
// UTF-8, since dump throws on anything else.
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
    return j.dump(2) + "\n";
}

// The text is parsed twice: decodeManifest vets the four local members, then the generic parse,
// told not to throw, gives access to the rest. One missing or mistyped member rejects the whole
// manifest.
std::optional<RemoteManifest> decodeRemoteManifest(std::string_view json) {
    const std::optional<manifest> local = decodeManifest(json);
    if (!local) return std::nullopt;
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
    // The types were checked above, so these conversions cannot throw.
    m.object = object->get<std::string>();
    m.objectBytes = objectBytes->get<std::int64_t>();
    if (m.objectBytes < 0) return std::nullopt;
    m.objectSha256 = objectSha256->get<std::string>();
    m.encryption = encryption->get<std::string>();
    return m;
}

// The result is a view into the characters of key and must not outlive them. With base "a/b/", the
// key "a/b/cp-1.dump" gives "cp-1.dump"; an empty base returns the key whole.
std::optional<std::string_view> keyBelow(std::string_view key, std::string_view base) {
    if (!key.starts_with(base)) return std::nullopt;
    return key.substr(base.size());
}

Result<RemoteInventory> readRemoteInventory(S3Client& client, const std::string& prefix, const Instant& now,
                                            const Result<int>& retention, int kept) {
    // The trailing slash keeps prefix "a/b" from also matching keys under "a/bc/".
    const std::string base = prefix.empty() ? std::string() : prefix + "/";
    const std::vector<ObjectInfo> listed = VELKARO_TRY(client.listObjects(base));
    // Both pointers refer to elements of listed, which stays unchanged for the rest of the
    // function.
    struct Found {
        const ObjectInfo* object = nullptr;
        const ObjectInfo* manifest = nullptr;
    };
    // The map iterates in ascending name order, which the reversal at the end relies on to put the
    // highest name first.
    std::map<std::string, Found, std::less<>> byArchive;
    for (const ObjectInfo& info : listed) {
        // A store may list any key; one outside the prefix is foreign.
        const std::optional<std::string_view> name = keyBelow(info.key, base);
        if (!name) continue;
        const KeyKind kind = kindOf(*name);
        if (kind.archive.empty()) continue;
        Found& found = byArchive[kind.archive];
        // An archive stored both ways keeps the encrypted object; the plain one is a stray.
        if (kind.manifest) {
            found.manifest = &info;
        } else if (found.object == nullptr || info.key.ends_with(".age")) {
            // The result does not depend on listing order: an ".age" key replaces a plain one seen
            // earlier, and a plain key is taken only while no object is set.
            found.object = &info;
        }
    }

    RemoteInventory r;
    r.inventory.directory = client.displayName(prefix);
    r.inventory.now = now;
    if (retention) {
        r.inventory.retentionDays = *retention;
    } else {
        // A bad retention setting does not fail the inventory. retentionDays stays unset, and no
        // archive is marked expired below.
        r.inventory.retentionProblem = retention.error().text;
    }
    std::vector<RetentionCandidate> candidates;
    // Runs parallel to candidates: element k is the row in archives that candidate k came from,
    // since rows with unusable manifests are not candidates.
    std::vector<std::size_t> candidateRows;
    for (const auto& [archive, found] : byArchive) {
        RemoteObjectRow row;
        if (found.manifest != nullptr) {
            // Set before decoding, so that a missing manifest (empty key) can be told from one
            // that does not decode (key set, no manifest).
            row.manifestKey = found.manifest->key;
            // One request per manifest, orphans included; the first that fails ends the whole
            // inventory with its error.
            const std::string text = VELKARO_TRY(client.getObjectBytes(found.manifest->key));
            row.manifest = decodeRemoteManifest(text);
        }
        if (found.object == nullptr) {
            // No row is added for a manifest without an object, so archives and objects still grow
            // in step.
            r.inventory.orphanManifests.push_back(escapeControls(archive + ".json"));
            continue;
        }
        row.objectKey = found.object->key;
        ArchiveRow inv;
        // Only the shown name is escaped; the comparison with the manifest below uses the raw one.
        inv.name = escapeControls(archive);
        inv.bytes = found.object->size;
        const std::string objectName = found.object->key.substr(base.size());
        std::optional<Instant> created;
        if (row.manifest) created = parseRfc3339(row.manifest->createdAt);
        // The order matters: each branch relies on those before it, and the last one dereferences
        // both the manifest and created.
        if (row.manifestKey.empty()) {
            inv.state = ArchiveState::noManifest;
        } else if (!row.manifest) {
            inv.state = ArchiveState::badManifest;
            inv.problem = "not a manifest of the store";
        } else if (row.manifest->archive != archive || row.manifest->object != objectName) {
            inv.state = ArchiveState::badManifest;
            inv.problem = "names another archive or object";
        } else if (!created) {
            inv.state = ArchiveState::badManifest;
            inv.problem = "no usable created_at";
        } else {
            inv.created = created;
            // This is the size of the stored object, not of the archive inside it, because
            // inv.bytes is the listed object's size too.
            inv.manifestBytes = row.manifest->objectBytes;
            inv.sha256 = row.manifest->sha256;
            inv.state =
                row.manifest->objectBytes == inv.bytes ? ArchiveState::ok : ArchiveState::sizeMismatch;
            // An archive of the wrong size is a candidate as well, so it can be marked expired and
            // takes part in the retention decision.
            candidates.push_back({*created, {}});
            // The size before the push below is the index this row is about to get.
            candidateRows.push_back(r.objects.size());
        }
        r.inventory.archives.push_back(std::move(inv));
        r.objects.push_back(std::move(row));
    }
    // Names are filled in only now that archives has stopped growing, so no reallocation can move
    // the strings afterwards.
    for (std::size_t k = 0; k < candidates.size(); ++k)
        candidates[k].name = r.inventory.archives[candidateRows[k]].name;
    if (r.inventory.retentionDays) {
        // The returned numbers are positions in candidates, not rows. If row 0 has a bad manifest
        // and rows 1 and 2 are usable, candidate 0 is row 1.
        for (const std::uint32_t k : expiredCandidates(candidates, now, *r.inventory.retentionDays, kept))
            r.inventory.archives[candidateRows[k]].expired = true;
    }
    // Newest first by name, as the directory is shown.
    std::ranges::reverse(r.inventory.archives);
    // Both vectors are reversed to keep index i paired, and only after expiry is marked, because
    // candidateRows holds positions in the old order.
    std::ranges::reverse(r.objects);
    return r;
}

// Works on key names alone and reads no manifest. Each key is split at its last slash, and the set
// counts an archive once however many keys it has: "a/b/cp-1.dump.age" and "a/b/cp-1.dump.json"
// make one archive under "a/b".
Result<ArchivePrefixes> findArchivePrefixes(S3Client& client, int maxPages) {
    const S3Client::ObjectSample sample = VELKARO_TRY(client.sampleObjects("", maxPages));
    std::map<std::string, std::set<std::string>, std::less<>> byPrefix;
    for (const ObjectInfo& info : sample.objects) {
        const std::size_t slash = info.key.rfind('/');
        const std::string prefix = slash == std::string::npos ? std::string() : info.key.substr(0, slash);
        const KeyKind kind = kindOf(slash == std::string::npos ? info.key : info.key.substr(slash + 1));
        if (!kind.archive.empty()) byPrefix[prefix].insert(kind.archive);
    }
    ArchivePrefixes r;
    r.complete = sample.complete;
    for (const auto& [prefix, archives] : byPrefix)
        r.found.push_back({client.displayName(prefix), archives.size()});
    return r;
}

// maxPages must be the value the search ran with, since it is only used to say how far the look
// went: 10 pages read as the first 10000 keys.
std::string emptyPrefixNote(const std::string& where, const ArchivePrefixes& elsewhere, int maxPages) {
    constexpr std::size_t kNamed = 10;  // a note, not a listing of the bucket
    const std::string note = where + " holds no archive";
    const std::string looked = elsewhere.complete
                                   ? std::string("the bucket")
                                   : "the bucket's first " + std::to_string(maxPages * 1000) + " keys";
    if (elsewhere.found.empty()) return note + ", nor does any other prefix in " + looked;
    std::vector<std::string> named;
    for (std::size_t i = 0; i < elsewhere.found.size() && i < kNamed; ++i)
        named.push_back(elsewhere.found[i].location + " (" +
                        counted(elsewhere.found[i].archives, "archive", "archives") + ")");
    // With 12 prefixes found, ten are named and the list ends in "and 2 more".
    if (elsewhere.found.size() > kNamed)
        named.push_back("and " + std::to_string(elsewhere.found.size() - kNamed) + " more");
    return note + "; " + looked + " holds archives under " + joined(named, ", ") +
           ": VELKARO_REMOTE names the prefix";
}

// Recognises the refusal by searching the error's text, so it depends on how the client words its
// errors. The first match decides, and at most one hint is appended.
Error withSettingHint(Error e, const RemoteSettings& settings) {
    const std::string endpoint =
        settings.endpoint.empty()
            ? "the endpoint (none set: the provider's own, https://" + settings.bucket + ".s3." +
                  settings.region + ".amazonaws.com)"
            : "the endpoint (AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL: " + settings.endpoint + ")";
    const std::string region = "AWS_REGION (" + settings.region + ")";
    // The codes searched for begin with a space, so they match at the start of a word and not
    // inside a longer one.
    const auto says = [&e](std::string_view code) { return e.text.find(code) != std::string::npos; };
    std::string hint;
    if (says(" 404 NoSuchBucket")) {
        hint = "check the bucket in VELKARO_REMOTE (" + settings.bucket + ") and " + endpoint;
    } else if (says(" AuthorizationHeaderMalformed") || says(" PermanentRedirect") ||
               says(" IllegalLocationConstraintException") || says(" (the bucket's region: ")) {
        hint = "check " + region + " and " + endpoint;
    } else if (says(" InvalidAccessKeyId")) {
        hint = "check AWS_ACCESS_KEY_ID and " + endpoint;
    } else if (says(" SignatureDoesNotMatch")) {
        // The region is named along with the secret key because both go into the request's
        // signature.
        hint = "check AWS_SECRET_ACCESS_KEY and " + region;
    }
    if (!hint.empty()) e.text += "; " + hint;
    return e;
}

}  // namespace velkaro
