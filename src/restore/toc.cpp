/*
 * Turns pg_restore's text listing into table entries and pairs them with tables that exist in a
 * database. The listing parts schema, name and owner by single spaces without quoting, so an entry
 * with spaces in its names has several readings. matchTables settles that by trying each reading
 * against the real names, while guessTable takes the simplest one when there is nothing to compare
 * with.
 */
#include "restore/toc.h"

#include <algorithm>

#include "archives/archive_check.h"
#include "pg/tool_env.h"
#include "sys/child.h"
#include "sys/text.h"

namespace velkaro {

// Returns what follows the kind: "215; 1259 16385 TABLE core orders app" gives "core orders app".
std::vector<std::string> tableEntries(std::string_view listing) {
    std::vector<std::string> entries;
    while (!listing.empty()) {
        // A last line without a newline ends at the end of the text; both min calls keep the cut
        // within bounds.
        const std::size_t end = std::min(listing.find('\n'), listing.size());
        std::string_view line = listing.substr(0, end);
        listing.remove_prefix(std::min(end + 1, listing.size()));
        // "<id>; <tableoid> <oid> <desc> ..."; comment lines start with ";".
        const std::size_t semi = line.find("; ");
        if (semi == std::string_view::npos || semi == 0 || line.front() == ';') continue;
        line.remove_prefix(semi + 2);
        // Drops the two catalog numbers. A line with too few fields becomes empty and then fails
        // the TABLE test.
        for (int field = 0; field < 2; ++field) {
            const std::size_t space = line.find(' ');
            if (space == std::string_view::npos) {
                line = {};
                break;
            }
            line.remove_prefix(space + 1);
        }
        // "TABLE DATA" and "TABLE ATTACH" are other kinds of entry for the same table.
        if (!line.starts_with("TABLE ") || line.starts_with("TABLE DATA ") ||
            line.starts_with("TABLE ATTACH "))
            continue;
        entries.emplace_back(line.substr(6));
    }
    return entries;
}

Result<std::vector<std::string>> archiveTableEntries(const Fd& archive) {
    ChildRun run = runChild("pg_restore", {"pg_restore", "--list", kInheritedArchive}, toolEnvironment(),
                            {archive.get()});
    if (!run.outcome)
        return std::unexpected(
            wrap("pg_restore --list", std::move(run.outcome).error(), trimSpace(run.output)));
    return tableEntries(run.output);
}

// Gives a name the form it has in a listing, where an entry must stay on one line, so that both
// sides compare equal.
std::string listedName(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

std::optional<TableName> matchTable(std::string_view entry, const std::vector<TableName>& existing) {
    TableMatch match = matchTables({std::string(entry)}, existing);
    if (match.found.empty()) return std::nullopt;
    return std::move(match.found.front());
}

// Each existing table is given to at most one entry, so two tables whose names look alike once
// listed are not both matched to the same one.
TableMatch matchTables(const std::vector<std::string>& entries, const std::vector<TableName>& existing) {
    // The listed form of each table beside its place in `existing`, sorted for searching.
    std::vector<std::pair<TableName, std::size_t>> listed;
    listed.reserve(existing.size());
    for (std::size_t i = 0; i < existing.size(); ++i)
        listed.push_back({{listedName(existing[i].schema), listedName(existing[i].name)}, i});
    // Pairs with equal names sort by index, so look-alikes are handed out in the order of
    // `existing`.
    std::ranges::sort(listed);
    std::vector<bool> taken(existing.size(), false);

    // The first table not yet taken whose listed name is `candidate`.
    const auto take = [&](const TableName& candidate) -> std::optional<std::size_t> {
        auto at = std::ranges::lower_bound(listed, candidate, {}, &std::pair<TableName, std::size_t>::first);
        for (; at != listed.end() && at->first == candidate; ++at) {
            if (taken[at->second]) continue;
            taken[at->second] = true;
            return at->second;
        }
        return std::nullopt;
    };
    TableMatch out;
    for (const std::string& e : entries) {
        const std::string_view entry = e;
        std::optional<std::size_t> index;
        // Moves the end of the schema rightwards and, for each, the end of the name leftwards; the
        // rest is the owner. "my app big table bob" tries schema "my" with three names before "my
        // app" with "big table". The first reading that exists wins.
        for (std::size_t first = entry.find(' '); !index && first != std::string_view::npos;
             first = entry.find(' ', first + 1)) {
            for (std::size_t last = entry.rfind(' ');
                 !index && last != std::string_view::npos && last > first;
                 last = entry.rfind(' ', last - 1)) {
                index = take({std::string(entry.substr(0, first)),
                              std::string(entry.substr(first + 1, last - first - 1))});
            }
        }
        if (index) {
            out.found.push_back(existing[*index]);
        } else {
            out.missing.push_back(e);
        }
    }
    return out;
}

// Splits at the first and last space: "core orders app" gives core and orders. With fewer than two
// spaces the whole entry becomes the name, under an empty schema.
TableName guessTable(std::string_view entry) {
    const std::size_t first = entry.find(' ');
    const std::size_t last = entry.rfind(' ');
    if (first == std::string_view::npos || last <= first) return {"", std::string(entry)};
    return {std::string(entry.substr(0, first)), std::string(entry.substr(first + 1, last - first - 1))};
}

}  // namespace velkaro
