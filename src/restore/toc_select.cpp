/*
 * Parses a verbose pg_restore listing into entries with dependency ids, then works out which ids a
 * partial restore should use. parseListing comes first; namedEntries turns the operator's names
 * into ids or fails for the whole request, and selectEntries spreads from those ids along the
 * dependency graph and reports what stays out or already exists in the target. prerequisiteEntries
 * and privilegeEntries find further ids for a finished choice, and useListText writes ids out. The
 * functions share no mutable state: they pass ids, while inside they work on positions in the
 * listing. Names are listed unquoted, so they are compared as text prefixes that end at a space.
 */
#include "restore/toc_select.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <span>
#include <unordered_map>

#include "restore/toc.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// Every desc that pg_dump writes, longest first where one begins another ("TABLE DATA" before
// "TABLE"), so that the first that fits is the entry's.
constexpr auto kDescs = std::to_array<std::string_view>({
    "PUBLICATION TABLES IN SCHEMA",
    "TEXT SEARCH CONFIGURATION",
    "TEXT SEARCH DICTIONARY",
    "TEXT SEARCH TEMPLATE",
    "TEXT SEARCH PARSER",
    "MATERIALIZED VIEW DATA",
    "MATERIALIZED VIEW",
    "FOREIGN DATA WRAPPER",
    "DATABASE PROPERTIES",
    "PROCEDURAL LANGUAGE",
    "SEQUENCE OWNED BY",
    "PUBLICATION TABLE",
    "SEQUENCE SET",
    "SEQUENCE",
    "SECURITY LABEL",
    "SUBSCRIPTION TABLE",
    "SUBSCRIPTION",
    "OPERATOR FAMILY",
    "OPERATOR CLASS",
    "OPERATOR",
    "CHECK CONSTRAINT",
    "FK CONSTRAINT",
    "CONSTRAINT",
    "FOREIGN TABLE",
    "TABLE ATTACH",
    "TABLE DATA",
    "TABLE",
    "INDEX ATTACH",
    "INDEX",
    "ACCESS METHOD",
    "BLOB METADATA",
    "BLOBS",
    "BLOB",
    "LARGE OBJECT",
    "EVENT TRIGGER",
    "TRIGGER",
    "ROW SECURITY",
    "DEFAULT ACL",
    "DEFAULT",
    "DATABASE",
    "USER MAPPING",
    "SHELL TYPE",
    "TYPE",
    "PUBLICATION",
    "ENCODING",
    "STDSTRINGS",
    "SEARCHPATH",
    "STATISTICS",
    "AGGREGATE",
    "COLLATION",
    "CONVERSION",
    "TRANSFORM",
    "PROCEDURE",
    "FUNCTION",
    "EXTENSION",
    "LANGUAGE",
    "COMMENT",
    "DOMAIN",
    "POLICY",
    "SCHEMA",
    "SERVER",
    "RULE",
    "VIEW",
    "CAST",
    "ACL",
    "ROLE",
});

// Compares whole descs, so "TABLE" is not found in a list that holds only "TABLE DATA".
bool isOneOf(std::string_view desc, std::span<const std::string_view> kinds) {
    return std::ranges::find(kinds, desc) != kinds.end();
}

// What a table's restore takes along once it hangs on what is chosen.
constexpr auto kBelonging = std::to_array<std::string_view>({
    "TABLE DATA",   "INDEX",   "CONSTRAINT",   "CHECK CONSTRAINT", "FK CONSTRAINT", "TRIGGER",
    "RULE",         "POLICY",  "ROW SECURITY", "DEFAULT",          "SEQUENCE",      "SEQUENCE OWNED BY",
    "SEQUENCE SET", "COMMENT", "ACL",          "SECURITY LABEL",   "INDEX ATTACH",  "TABLE ATTACH",
    "STATISTICS",
});
// What a copy takes along: the table as data with its own structure, nothing that acts.
constexpr auto kCopied = std::to_array<std::string_view>({
    "TABLE DATA",
    "INDEX",
    "CONSTRAINT",
    "CHECK CONSTRAINT",
    "FK CONSTRAINT",
    "DEFAULT",
    "SEQUENCE",
    "SEQUENCE OWNED BY",
    "SEQUENCE SET",
    "INDEX ATTACH",
    "TABLE ATTACH",
});
// Entries listed in a schema that are not of it: a publication's or subscription's membership.
constexpr auto kMemberships = std::to_array<std::string_view>(
    {"PUBLICATION TABLE", "PUBLICATION TABLES IN SCHEMA", "SUBSCRIPTION TABLE"});
// Kinds that the `dependents` switch governs. A copy refuses them, because selectEntries then goes
// by kCopied, which lacks them.
constexpr auto kDependents =
    std::to_array<std::string_view>({"VIEW", "MATERIALIZED VIEW", "MATERIALIZED VIEW DATA"});
// Kinds that are looked up in TargetObjects::relations. As an unchosen dependency, one of these
// counts as present only when the target holds it.
constexpr auto kRelations =
    std::to_array<std::string_view>({"TABLE", "VIEW", "MATERIALIZED VIEW", "SEQUENCE", "FOREIGN TABLE"});
// Kinds whose presence in the target is inferred from the relations they depend on, not looked up
// by their own name.
constexpr auto kOnRelation =
    std::to_array<std::string_view>({"CONSTRAINT", "CHECK CONSTRAINT", "FK CONSTRAINT", "INDEX"});
// Kinds that selectEntries takes to be in the target without looking, except SCHEMA, which it does
// check unless the request is a copy. prerequisiteEntries starts from the same list, so a kind
// added here changes both.
constexpr auto kPrerequisites = std::to_array<std::string_view>({
    "SCHEMA",
    "EXTENSION",
    "TYPE",
    "SHELL TYPE",
    "DOMAIN",
    "FUNCTION",
    "PROCEDURE",
    "AGGREGATE",
    "OPERATOR",
    "OPERATOR CLASS",
    "OPERATOR FAMILY",
    "COLLATION",
    "CONVERSION",
    "CAST",
    "TRANSFORM",
    "PROCEDURAL LANGUAGE",
    "TEXT SEARCH PARSER",
    "TEXT SEARCH TEMPLATE",
    "TEXT SEARCH DICTIONARY",
    "TEXT SEARCH CONFIGURATION",
    "ACCESS METHOD",
    "FOREIGN DATA WRAPPER",
    "SERVER",
    "LANGUAGE",
});

// The whole text has to be one int: "", "12a" and a value out of range all give none.
std::optional<int> number(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Cuts the text before the first space off `line` and returns it.
std::string_view word(std::string_view& line) {
    // Without a space, find gives npos; the min turns that into the full length, so the last word
    // is returned whole and `line` ends up empty. Two spaces in a row yield an empty word.
    const std::size_t space = std::min(line.find(' '), line.size());
    const std::string_view w = line.substr(0, space);
    line.remove_prefix(std::min(space + 1, line.size()));
    return w;
}

// Exactly two spaces mean three words, the one shape that splits without doubt: "core orders
// alice" yields "alice". Entries of any other shape add nothing.
std::set<std::string> ownersOf(const std::vector<TocEntry>& entries) {
    std::set<std::string> owners;
    for (const TocEntry& e : entries)
        if (std::ranges::count(e.rest, ' ') == 2) owners.insert(e.rest.substr(e.rest.rfind(' ') + 1));
    return owners;
}

// When no owner could be learned, every text passes, so callers then match on the name prefix
// alone.
bool isOwner(const std::set<std::string>& owners, std::string_view owner) {
    return owners.empty() || owners.contains(std::string(owner));
}

// `rest` without its owner: the longest known owner after a space, else the last word.
std::string_view withoutOwner(const std::set<std::string>& owners, std::string_view rest) {
    for (std::size_t space = rest.find(' '); space != std::string_view::npos;
         space = rest.find(' ', space + 1))
        if (isOwner(owners, rest.substr(space + 1))) return rest.substr(0, space);
    // If `rest` holds no space, rfind gives npos and the whole text is returned.
    return rest.substr(0, rest.rfind(' '));
}

// The first key of `objects` that `rest` begins with, at a space.
const std::string* found(const std::map<std::string, std::string>& objects, std::string_view rest) {
    // Keys end in a space, so each prefix is tried with its space included: "core orders alice" is
    // looked up as "core ", then as "core orders ". The last word has no space after it and is not
    // tried. The shortest key that fits wins, and the result points into `objects`, so the map
    // must outlive it.
    for (std::size_t space = rest.find(' '); space != std::string_view::npos;
         space = rest.find(' ', space + 1)) {
        const auto at = objects.find(std::string(rest.substr(0, space + 1)));
        if (at != objects.end()) return &at->second;
    }
    return nullptr;
}

// The object of the target that `entry` would create again, if there is one.
const std::string* existingObject(const TocEntry& entry, const TargetObjects& target) {
    const std::string_view d = entry.desc;
    if (d == "SCHEMA") return found(target.schemas, entry.rest);
    // In PostgreSQL a table or view also creates a row type of its own name, so a relation entry
    // can collide with a type, and a type entry with a relation. An index creates no type and is
    // looked up among relations only.
    if (isOneOf(d, kRelations) || d == "INDEX") {
        if (const std::string* r = found(target.relations, entry.rest)) return r;
        return d == "INDEX" ? nullptr : found(target.types, entry.rest);
    }
    if (d == "TYPE" || d == "DOMAIN" || d == "SHELL TYPE") {
        if (const std::string* t = found(target.types, entry.rest)) return t;
        return found(target.relations, entry.rest);
    }
    if (d == "FUNCTION" || d == "PROCEDURE" || d == "AGGREGATE") return found(target.functions, entry.rest);
    // Other kinds, such as TRIGGER or CONSTRAINT, are not looked up, so they do not show up in
    // Selection::existing.
    return nullptr;
}

// "<listed schema> " of every SCHEMA entry, and of "public", which the archive need not list.
std::vector<std::string> schemaKeysOf(const std::vector<TocEntry>& entries,
                                      const std::set<std::string>& owners) {
    // A SCHEMA entry has "-" where others have their schema, so "- core alice" loses its owner and
    // its first two characters and becomes "core ". The space at the end keeps schema "a" from
    // matching an entry of schema "ab".
    std::vector<std::string> keys = {"public "};
    for (const TocEntry& e : entries)
        if (e.desc == "SCHEMA" && e.rest.starts_with("- "))
            keys.push_back(std::string(withoutOwner(owners, e.rest).substr(2)) + " ");
    return keys;
}

// The relation an entry names, for an operator: its schema is the longest of the archive's that
// begins the line, the owner is left out.
QualifiedName relationOf(const TocEntry& e, const std::set<std::string>& owners,
                         const std::vector<std::string>& schemaKeys) {
    const std::string_view named = withoutOwner(owners, e.rest);
    std::size_t cut = 0;
    // With the keys "a " and "a b ", the text "a b orders" is cut at 4, giving schema "a b" and
    // name "orders".
    for (const std::string& key : schemaKeys)
        if (key.size() > cut && std::string(named).starts_with(key)) cut = key.size();
    // No known schema begins the text, so the first word is taken: "core orders" is cut at 5, and
    // cut - 1 leaves the space out of the schema.
    if (cut == 0) cut = named.find(' ') + 1;
    return {std::string(named.substr(0, cut - 1)), std::string(named.substr(cut))};
}

// Dependencies in both directions, by position in the listing. It keeps a reference to the
// entries, so they must outlive the graph and must not be changed or reordered while it is in use.
struct Graph {
    const std::vector<TocEntry>& entries;
    std::unordered_map<int, std::size_t> at;      // id -> position
    std::vector<std::vector<std::size_t>> users;  // position -> positions of entries that depend on it

    explicit Graph(const std::vector<TocEntry>& e) : entries(e), users(e.size()) {
        // All ids go in before any dependency is resolved, because an entry may depend on one
        // listed after it. If an id occurs twice, emplace keeps the first position.
        for (std::size_t i = 0; i < e.size(); ++i)
            at.emplace(e[i].id, i);
        // A dependency id that is repeated within an entry puts that entry into `users` twice;
        // selectEntries copes, since it skips entries already chosen.
        for (std::size_t i = 0; i < e.size(); ++i)
            for (const int d : e[i].deps)
                if (const auto p = at.find(d); p != at.end()) users[p->second].push_back(i);
    }
    // The dependencies that are entries of the listing (some are of entries it leaves out).
    std::vector<std::size_t> depsOf(std::size_t i) const {
        // Repeated ids are dropped, and the order of `deps` is kept.
        std::vector<std::size_t> out;
        for (const int d : entries[i].deps)
            if (const auto p = at.find(d); p != at.end() && std::ranges::find(out, p->second) == out.end())
                out.push_back(p->second);
        return out;
    }
};

}  // namespace

Result<std::string> parseSchemaName(std::string_view text) {
    // A made-up schema "x" lets parseTableName apply its quoting and folding to a single
    // identifier: "Core" is parsed as "x.Core" and comes back as "core".
    const Result<QualifiedName> parsed = parseTableName(std::string("x.") + std::string(text));
    if (!parsed) {
        // Reworded for one identifier: the "x." is ours.
        std::string why = parsed.error().text;
        // Relies on the form that parseTableName's `refuse` builds, the quoted input, then ": ",
        // then the reason, and keeps the reason.
        why = why.substr(why.find(": ") + 2);
        // The "x." already fills one part, so "a.b" arrives as three parts and gets the "more
        // than" message, which would mislead here. The test depends on that wording, so the two
        // have to change together.
        if (why.starts_with("more than")) why = "a dot outside double quotes (quote a name that holds one)";
        return fail(ErrorKind::usage, "\"" + std::string(text) + "\": " + why);
    }
    return parsed->name;
}

// One pass over the characters with a single state, inside or outside quotes; each unquoted dot
// starts a new part. Core."Order ""x""" gives schema core and name Order "x". Quotes may also open
// in the middle of a part, so a"B"c reads as aBc.
Result<QualifiedName> parseTableName(std::string_view text) {
    const auto refuse = [&](std::string_view why) {
        return fail(ErrorKind::usage, "\"" + std::string(text) + "\": " + std::string(why));
    };
    std::vector<std::string> parts(1);
    std::vector<bool> quoted(1, false);
    bool inQuotes = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inQuotes) {
            if (c != '"') {
                parts.back() += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                // A doubled quote stands for one. The extra step skips its second half, which
                // would otherwise be read as a quote of its own.
                parts.back() += '"';
                ++i;
            } else {
                inQuotes = false;
            }
            continue;
        }
        if (c == '"') {
            inQuotes = true;
            quoted.back() = true;
        } else if (c == '.') {
            parts.emplace_back();
            quoted.push_back(false);
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            return refuse("a space outside double quotes (quote a name that holds one)");
        } else if (c == '*' || c == '?') {
            // Reached only outside quotes, so a quoted name may hold these characters.
            return refuse("a pattern; name one table exactly (quote a name that holds * or ?)");
        } else if (c >= 'A' && c <= 'Z') {
            // Folded by arithmetic on A to Z alone, so the result does not depend on the locale
            // and the bytes of a non-ASCII character stay whole.
            parts.back() += static_cast<char>(c - 'A' + 'a');
        } else {
            parts.back() += c;
        }
    }
    // Tested before the parts are counted: an open quote swallows dots, so an input like "a.b with
    // no closing quote would otherwise be reported as having no schema.
    if (inQuotes) return refuse("a double quote that is not closed");
    if (parts.size() == 1) return refuse("no schema; write SCHEMA.NAME");
    if (parts.size() > 2) return refuse("more than SCHEMA.NAME (quote a name that holds a dot)");
    // Also catches a pair of quotes with nothing between them, since only the collected text
    // counts.
    if (parts[0].empty() || parts[1].empty()) return refuse("an empty name");
    return QualifiedName{std::move(parts[0]), std::move(parts[1])};
}

std::string shownIdentifier(std::string_view name) {
    // orders_2 stays bare, while Orders, 2024 and an empty name get quotes, and a quote inside is
    // doubled. For a name that is not empty, parseTableName reads the shown form back as the same
    // name.
    const bool bare = !name.empty() && !isAsciiDigit(static_cast<unsigned char>(name.front())) &&
                      std::ranges::all_of(name, [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                      });
    if (bare) return std::string(name);
    std::string out = "\"";
    for (const char c : name)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string shownName(const QualifiedName& name) {
    return shownIdentifier(name.schema) + "." + shownIdentifier(name.name);
}

std::vector<TocEntry> parseListing(std::string_view listing) {
    std::vector<TocEntry> entries;
    // True while the last entry line was kept, which is when a "depends on" line belongs to
    // entries.back().
    bool afterEntry = false;
    while (!listing.empty()) {
        const std::size_t end = std::min(listing.find('\n'), listing.size());
        std::string_view line = listing.substr(0, end);
        listing.remove_prefix(std::min(end + 1, listing.size()));
        constexpr std::string_view kDepends = ";\tdepends on:";
        if (line.starts_with(kDepends)) {
            // Dependencies of a skipped entry are dropped with it; otherwise they would be added
            // to the entry before it.
            if (!afterEntry) continue;
            line.remove_prefix(kDepends.size());
            while (!line.empty()) {
                // The text after the colon starts with a space, so the first word is empty;
                // `number` refuses it, like anything else that is not an id.
                const std::string_view w = word(line);
                if (const auto d = number(w)) entries.back().deps.push_back(*d);
            }
            continue;
        }
        // Any line other than a "depends on" line ends the current entry, even one that is then
        // skipped.
        afterEntry = false;
        const std::size_t semi = line.find("; ");
        // The npos test has to come first: it ends the check on an empty line before front() is
        // called.
        if (semi == std::string_view::npos || line.front() == ';') continue;
        const auto id = number(line.substr(0, semi));
        if (!id) continue;
        // For "215; 1259 16386 TABLE core orders alice" the id is 215; dropping two words leaves
        // "TABLE core orders alice", which splits into desc "TABLE" and rest "core orders alice".
        line.remove_prefix(semi + 2);
        (void)word(line);  // tableoid
        (void)word(line);  // oid
        // A desc fits only with a space after it, so a longer word that merely begins with "TABLE"
        // is not read as a TABLE entry.
        const auto* const desc = std::ranges::find_if(kDescs, [&](std::string_view d) {
            return line.starts_with(d) && line.size() > d.size() && line[d.size()] == ' ';
        });
        if (desc == kDescs.end()) continue;
        entries.push_back({*id, std::string(*desc), std::string(line.substr(desc->size() + 1)), {}});
        afterEntry = true;
    }
    return entries;
}

// "core" and "orders" give "core orders ". The last space ends the tag, so the key does not fit
// the entry of a table orders_old.
std::string listedKey(std::string_view schema, std::string_view tag) {
    return listedName(schema) + " " + listedName(tag) + " ";
}

std::string shownEntry(const std::vector<TocEntry>& entries, const TocEntry& entry) {
    return entry.desc + " " + std::string(withoutOwner(ownersOf(entries), entry.rest));
}

// Failures are collected over the whole request and reported at the end, so one run shows the
// operator every name that was not found. Either the full list of ids comes back or an error.
Result<std::vector<int>> namedEntries(const std::vector<TocEntry>& entries, const SelectRequest& request) {
    const std::set<std::string> owners = ownersOf(entries);
    std::vector<int> named;
    std::vector<std::string> unknown;
    std::vector<std::string> doubtful;
    for (const QualifiedName& table : request.tables) {
        const std::string key = listedKey(table.schema, table.name);
        std::vector<int> hits;
        for (const TocEntry& e : entries) {
            const bool kind = request.copy ? e.desc == "TABLE" : isOneOf(e.desc, kRelations);
            // What follows the key must be an owner: for table orders, the entry "core orders x
            // alice" leaves "x alice", so it is taken as another table's unless that is a known
            // owner.
            if (kind && e.rest.starts_with(key) &&
                isOwner(owners, std::string_view(e.rest).substr(key.size())))
                hits.push_back(e.id);
        }
        if (hits.empty())
            unknown.push_back((request.copy ? "table " : "table, view or sequence ") + shownName(table));
        if (hits.size() > 1) doubtful.push_back(shownName(table));
        if (hits.size() == 1) named.push_back(hits.front());
    }
    // Schemas of the archive, to tell "a" from "a b" when an entry's listed schema is either.
    std::vector<std::string> schemaKeys = schemaKeysOf(entries, owners);
    // Requested schemas count too, so "a b" is told apart from "a" even when the archive has no
    // SCHEMA entry for it.
    for (const std::string& schema : request.schemas)
        schemaKeys.push_back(listedName(schema) + " ");
    for (const std::string& schema : request.schemas) {
        const std::string key = listedName(schema) + " ";
        // Duplicates are removed only after this loop, so a table that was already named by itself
        // still counts as a find for its schema.
        const std::size_t before = named.size();
        for (const TocEntry& e : entries) {
            const bool isSchema = e.desc == "SCHEMA" && e.rest.starts_with("- " + key) &&
                                  isOwner(owners, std::string_view(e.rest).substr(2 + key.size()));
            // The longest schema that fits owns the entry: for schema "a", the entry "a b t alice"
            // is passed over when "a b " is among the keys.
            const bool inSchema =
                e.rest.starts_with(key) && std::ranges::none_of(schemaKeys, [&](const std::string& other) {
                    return other.size() > key.size() && e.rest.starts_with(other);
                });
            // Kinds in kBelonging are not named here, because selectEntries reaches them through
            // their dependency on a named entry and can then give a reason for leaving one out.
            const bool kind = request.copy ? e.desc == "TABLE"
                                           : !isOneOf(e.desc, kBelonging) && !isOneOf(e.desc, kMemberships);
            // The last test matters for a schema called "-": its key "- " begins the rest of every
            // SCHEMA entry.
            if ((isSchema && !request.copy) || (inSchema && kind && e.desc != "SCHEMA"))
                named.push_back(e.id);
        }
        // Tells a schema that is listed but gave nothing from one the archive lacks; for a copy
        // the first case means a schema without tables.
        const bool any = std::ranges::any_of(
            entries, [&](const TocEntry& e) { return e.desc == "SCHEMA" && e.rest.starts_with("- " + key); });
        if (named.size() == before && !any) unknown.push_back("schema " + shownIdentifier(schema));
        if (named.size() == before && any && request.copy)
            unknown.push_back("table in schema " + shownIdentifier(schema));
    }
    if (!unknown.empty())
        return fail("the archive holds no " + joined(unknown, ", no ") + ": nothing was restored");
    if (!doubtful.empty())
        return fail("the archive's table of contents cannot tell which entry is " + joined(doubtful, ", ") +
                    " (names with spaces list alike): nothing was restored");
    // unique removes only neighbours that are equal, so the sort must come first. The ids end up
    // in numeric order; selectEntries goes back to listing order.
    std::ranges::sort(named);
    named.erase(std::ranges::unique(named).begin(), named.end());
    return named;
}

// Works in two passes: first it spreads from the named entries to what hangs on them, then it
// walks the listing once to fill the Selection. The second pass needs the final `chosen`, because
// both the reasons and the missing schemas depend on it.
Selection selectEntries(const std::vector<TocEntry>& entries, const std::vector<int>& named,
                        const SelectRequest& request, const TargetObjects& target) {
    const Graph graph(entries);
    const std::set<std::string> owners = ownersOf(entries);
    const std::vector<std::string> schemaKeys = schemaKeysOf(entries, owners);
    std::vector<bool> chosen(entries.size(), false);
    std::vector<bool> wasNamed(entries.size(), false);
    std::vector<std::size_t> work;
    for (const int id : named)
        if (const auto p = graph.at.find(id); p != graph.at.end()) {
            // Named entries are chosen without asking `refusal`, so one may depend on something
            // that is not there.
            chosen[p->second] = wasNamed[p->second] = true;
            work.push_back(p->second);
        }
    const auto inTarget = [&](std::size_t d) {
        return !request.copy && found(target.relations, entries[d].rest) != nullptr;
    };
    // Why dependency `d`, not chosen, keeps an entry out; empty when it does not.
    const auto missing = [&](std::size_t d) -> std::string {
        const TocEntry& dep = entries[d];
        bool there = true;
        if (isOneOf(dep.desc, kRelations)) {
            there = inTarget(d);
        } else if (isOneOf(dep.desc, kOnRelation)) {
            // Example: a foreign key of a chosen table depends on the primary key constraint of
            // core.orders. That constraint counts as there when the table it depends on is in the
            // target. The any_of is needed because all_of is true for an empty list, which would
            // let a constraint without a listed relation pass.
            const std::vector<std::size_t> on = graph.depsOf(d);
            there = std::ranges::any_of(
                        on, [&](std::size_t r) { return isOneOf(entries[r].desc, kRelations); }) &&
                    std::ranges::all_of(on, [&](std::size_t r) {
                        return !isOneOf(entries[r].desc, kRelations) || inTarget(r);
                    });
        } else if (dep.desc == "SCHEMA") {
            there = request.copy || found(target.schemas, dep.rest) != nullptr;
        } else if (!isOneOf(dep.desc, kPrerequisites)) {
            // Kinds such as TABLE DATA or TRIGGER cannot be looked up in the target, so they count
            // as absent. Prerequisites other than SCHEMA fall through with `there` still true.
            there = false;
        }
        if (there) return {};
        return "needs " + shownEntry(entries, dep) +
               (request.copy ? ", which the copy leaves out"
                             : ", which is neither restored nor in the target");
    };
    // Why `i` is not taken along; empty when it is.
    const auto refusal = [&](std::size_t i) -> std::string {
        const TocEntry& e = entries[i];
        // TABLE is in neither kBelonging nor kCopied, so a table is pulled in only by depending
        // directly on a chosen table, as a partition does on its parent.
        const bool partition = e.desc == "TABLE" && std::ranges::any_of(graph.depsOf(i), [&](std::size_t d) {
                                   return chosen[d] && entries[d].desc == "TABLE";
                               });
        if (isOneOf(e.desc, kDependents) && !request.copy) {
            if (!request.dependents) return "left out by --no-dependents";
        } else if (!partition &&
                   !isOneOf(e.desc, request.copy ? std::span<const std::string_view>(kCopied)
                                                 : std::span<const std::string_view>(kBelonging))) {
            return request.copy ? "not part of a copy" : "not restored with a table";
        }
        // The first dependency that is absent gives the reason; later ones are not reported.
        for (const std::size_t d : graph.depsOf(i))
            if (!chosen[d])
                if (std::string why = missing(d); !why.empty()) return why;
        return {};
    };
    // A refused entry is not marked, so it is tried again when another of its dependencies is
    // chosen. Choosing more can only remove reasons to refuse, so the result does not depend on
    // the order of `work`. An entry is pushed only when it becomes chosen, so the loop ends.
    while (!work.empty()) {
        const std::size_t from = work.back();
        work.pop_back();
        for (const std::size_t u : graph.users[from]) {
            if (chosen[u] || !refusal(u).empty()) continue;
            chosen[u] = true;
            work.push_back(u);
        }
    }

    Selection out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TocEntry& e = entries[i];
        if (!chosen[i]) {
            // Only entries that depend directly on a chosen one are reported; the rest of the
            // archive is passed over in silence.
            const bool hangs = std::ranges::any_of(graph.depsOf(i), [&](std::size_t d) { return chosen[d]; });
            if (!hangs) continue;
            const std::string why = refusal(i);
            // A copy leaves out whole kinds by design, so it reports only entries of a fitting
            // kind that lack a dependency. The prefix is the one `missing` writes, so both must
            // change together.
            if (!request.copy || why.starts_with("needs "))
                out.leftOut.push_back(shownEntry(entries, e) + ": " + why);
            continue;
        }
        out.ids.push_back(e.id);
        if (e.desc == "TABLE") out.tableIds.push_back(e.id);
        if (isOneOf(e.desc, kRelations) && e.desc != "SEQUENCE") {
            out.relations.push_back(relationOf(e, owners, schemaKeys));
        }
        // What follows compares with the target, which a copy does not regard.
        if (request.copy) continue;
        if (const std::string* there = existingObject(e, target)) {
            out.existing.push_back(*there);
            // A view the operator named does not set the flag, only one that came in through its
            // dependencies.
            if (isOneOf(e.desc, kDependents) && !wasNamed[i]) out.existingDependent = true;
        }
        for (const std::size_t d : graph.depsOf(i)) {
            // This can hold only for named entries: any other entry whose schema is neither chosen
            // nor in the target was already refused by `missing`.
            if (chosen[d] || entries[d].desc != "SCHEMA" || found(target.schemas, entries[d].rest)) continue;
            const std::string schema(withoutOwner(owners, entries[d].rest).substr(2));
            if (std::ranges::find(out.missingSchemas, schema) == out.missingSchemas.end())
                out.missingSchemas.push_back(schema);
        }
    }
    return out;
}

// Starts with every prerequisite kept and strikes out those that cannot stand. An entry that is
// both a prerequisite and chosen can appear in the result as well.
std::vector<int> prerequisiteEntries(const std::vector<TocEntry>& entries, const std::vector<int>& chosen) {
    const Graph graph(entries);
    std::vector<bool> kept(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i)
        kept[i] = isOneOf(entries[i].desc, kPrerequisites);
    std::vector<bool> isChosen(entries.size(), false);
    for (const int id : chosen)
        if (const auto p = graph.at.find(id); p != graph.at.end()) isChosen[p->second] = true;
    // Repeats until a pass changes nothing, because striking one entry can undo another listed
    // before it. If a function depends on a table that is not chosen, it goes, and then so does an
    // operator that depends on the function. Entries are only ever struck, so the loop ends, and
    // prerequisites that depend on each other in a ring stay.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!kept[i]) continue;
            const std::vector<std::size_t> deps = graph.depsOf(i);
            if (std::ranges::all_of(deps, [&](std::size_t d) { return kept[d] || isChosen[d]; })) continue;
            kept[i] = false;
            changed = true;
        }
    }
    std::vector<int> out;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (kept[i]) out.push_back(entries[i].id);
    return out;
}

// Bridges the two numberings by text. If "TABLE core orders alice" is 215 in `entries` and 198 in
// `privileges`, then choosing 215 matches 198, and an ACL that depends on 198 is returned. The
// owner is part of the compared text, so an object with another owner in the second listing does
// not match.
std::vector<int> privilegeEntries(const std::vector<TocEntry>& entries, const std::vector<int>& chosen,
                                  const std::vector<TocEntry>& privileges) {
    const std::set<int> ids(chosen.begin(), chosen.end());
    std::set<std::pair<std::string, std::string>> wanted;
    for (const TocEntry& e : entries)
        if (ids.contains(e.id)) wanted.emplace(e.desc, e.rest);
    // Ids of the `privileges` listing from here on; they must not be mixed with those in `ids`.
    std::set<int> matched;
    for (const TocEntry& e : privileges)
        if (wanted.contains({e.desc, e.rest})) matched.insert(e.id);
    std::vector<int> out;
    for (const TocEntry& e : privileges)
        if ((e.desc == "ACL" || e.desc == "DEFAULT ACL") &&
            std::ranges::any_of(e.deps, [&](int d) { return matched.contains(d); }))
            out.push_back(e.id);
    return out;
}

// One id per line, in the order given. pg_restore follows the order of its list file, so the
// caller's order is the restore order.
std::string useListText(const std::vector<int>& ids) {
    std::string text;
    for (const int id : ids)
        text += std::to_string(id) + "\n";
    return text;
}

}  // namespace velkaro
