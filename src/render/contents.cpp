/*
 * Renders what an archive holds, and the outcome of fetching one, as text or as one-line JSON. The
 * table is built in two passes: the first turns every schema's objects into rows and finds the
 * widest cells, the second prints them with those widths under a heading per schema. The text form
 * quotes names as SQL does and masks control characters, while the JSON form passes names on as
 * they are.
 */
#include "render/contents.h"

#include <algorithm>
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "render/text.h"
#include "sys/text.h"

namespace velkaro {
namespace {

// True for a name PostgreSQL reads back unchanged without quotes as far as its characters go:
// lower-case letters, digits, '_' and '$', with neither a digit nor '$' first. Upper case fails
// because unquoted names are folded to lower case, and bytes beyond ASCII fail too, so such names
// get quoted.
bool plainName(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9') || name.front() == '$') return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    });
}

// Keeps a name with a newline or an escape sequence from breaking the listing or driving the
// terminal. The cast matters where char is signed: the bytes of a UTF-8 letter would be negative,
// hence below 0x20, and turn into '?'.
std::string withoutControls(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

// One line of the listing, already quoted and masked. An empty size means the kind has none to
// show; a table whose size is unknown has "-" instead.
struct Row {
    std::string kind;
    std::string name;
    std::string size;
};

// Starts as an array, so that an empty list comes out as [] and not as null.
nlohmann::ordered_json names(const std::vector<std::string>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const std::string& n : list)
        out.push_back(n);
    return out;
}

// Kinds with no objects are left out, and a schema with none of any kind reads "empty".
std::string schemaHeading(const SchemaContents& s) {
    std::vector<std::string> parts;
    const auto add = [&parts](std::size_t n, const char* one, const char* many) {
        if (n > 0) parts.push_back(counted(n, one, many));
    };
    add(s.tables.size(), "table", "tables");
    add(s.views.size(), "view", "views");
    add(s.materializedViews.size(), "materialized view", "materialized views");
    add(s.sequences.size(), "sequence", "sequences");
    add(s.functions.size(), "function", "functions");
    return "schema " + shownName(s.name) + ": " + (parts.empty() ? "empty" : joined(parts, ", ")) + "\n";
}

}  // namespace

// A quote inside the name is doubled, as in SQL: a"b becomes "a""b". Masking comes last and leaves
// the added quotes alone, since they aren't control characters.
std::string shownName(std::string_view name) {
    if (plainName(name)) return std::string(name);
    std::string out = "\"";
    for (const char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return withoutControls(out + "\"");
}

std::string contentsTable(const ArchiveContents& c) {
    std::string out = "archive " + c.archive + " (" + std::string(originName(c.origin)) + ", " +
                      formatBytes(c.bytes) + "): database " + withoutControls(c.database) + ", pg_dump " +
                      withoutControls(c.dumpVersion) + "\n";
    std::vector<std::string> extensions;
    extensions.reserve(c.extensions.size());
    for (const std::string& e : c.extensions)
        extensions.push_back(shownName(e));
    out += "extensions: " + (extensions.empty() ? std::string("none") : joined(extensions, ", ")) + "\n";
    out += "large objects: " + std::to_string(c.largeObjects);
    if (c.largeObjects > 0) out += ", " + formatBytes(c.largeObjectBytes) + " in the archive";
    out += "\n";
    // Ends before the column work, which would have no rows to measure.
    if (c.schemas.empty()) return out + "\nno schema holds anything\n";

    // One set of column widths for the whole listing, so that every schema's rows line up.
    std::vector<std::vector<Row>> sections;
    // The widths start at the headings' own lengths, so a column is at least as wide as its title
    // even if every cell is shorter.
    std::array<std::size_t, 2> width{std::string_view("KIND").size(), std::string_view("NAME").size()};
    for (const SchemaContents& s : c.schemas) {
        const std::string prefix = shownName(s.name) + ".";
        std::vector<Row>& rows = sections.emplace_back();
        for (const TableContents& t : s.tables)
            rows.push_back({"table", prefix + shownName(t.name), t.bytes ? formatBytes(*t.bytes) : "-"});
        // Views, sequences and functions carry no size, so their rows end at the name. With quote
        // off, only the control characters are replaced.
        const auto add = [&](const std::vector<std::string>& list, const char* kind, bool quote) {
            for (const std::string& n : list)
                rows.push_back({kind, prefix + (quote ? shownName(n) : withoutControls(n)), ""});
        };
        add(s.views, "view", true);
        add(s.materializedViews, "materialized view", true);
        add(s.sequences, "sequence", true);
        add(s.functions, "function", false);  // a signature, not a name to quote
        for (const Row& r : rows) {
            width[0] = std::max(width[0], r.kind.size());
            width[1] = std::max(width[1], r.name.size());
        }
    }
    // The widths are the maxima over the headings and all rows, so the unsigned subtractions can't
    // wrap, and two spaces part the columns. If "materialized view" (17) is the widest kind,
    // "table" gets 14 spaces. A row without a size isn't padded after its name, which avoids
    // trailing blanks.
    const auto line = [&width](const Row& r) {
        std::string text = "  " + r.kind + std::string(width[0] - r.kind.size() + 2, ' ') + r.name;
        if (!r.size.empty()) text += std::string(width[1] - r.name.size() + 2, ' ') + r.size;
        return text + "\n";
    };
    // sections got one entry per schema in the same order, empty ones included, so one index
    // serves both. A schema without rows shows its heading alone, without column titles.
    for (std::size_t i = 0; i < c.schemas.size(); ++i) {
        out += "\n" + schemaHeading(c.schemas[i]);
        if (sections[i].empty()) continue;
        out += line({"KIND", "NAME", "SIZE IN ARCHIVE"});
        for (const Row& r : sections[i])
            out += line(r);
    }
    return out;
}

// Sizes are plain byte counts here, not the rounded text of the table, and names are neither
// quoted nor prefixed with their schema, which encloses them instead.
std::string contentsJson(const ArchiveContents& c) {
    nlohmann::ordered_json j;
    j["archive"] = c.archive;
    j["location"] = c.location;
    j["source"] = std::string(originName(c.origin));
    j["bytes"] = c.bytes;
    j["database"] = c.database;
    j["pg_dump_version"] = c.dumpVersion;
    j["extensions"] = names(c.extensions);
    j["large_objects"] = {{"count", c.largeObjects}, {"bytes", c.largeObjectBytes}};
    nlohmann::ordered_json schemas = nlohmann::ordered_json::array();
    for (const SchemaContents& s : c.schemas) {
        nlohmann::ordered_json tables = nlohmann::ordered_json::array();
        for (const TableContents& t : s.tables) {
            nlohmann::ordered_json table{{"name", t.name}};
            // Null means the size isn't known, which differs from a table whose data takes 0
            // bytes.
            table["bytes"] = t.bytes ? nlohmann::ordered_json(*t.bytes) : nlohmann::ordered_json(nullptr);
            tables.push_back(std::move(table));
        }
        nlohmann::ordered_json schema{{"name", s.name}};
        schema["tables"] = std::move(tables);
        schema["views"] = names(s.views);
        schema["materialized_views"] = names(s.materializedViews);
        schema["sequences"] = names(s.sequences);
        schema["functions"] = names(s.functions);
        schemas.push_back(std::move(schema));
    }
    j["schemas"] = std::move(schemas);
    return compactJson(j) + "\n";
}

// Gives the exact byte count rather than formatBytes' form, so it can be compared with the size of
// the output file.
std::string fetchLine(const FetchResult& r) {
    return "fetched " + r.archive + " (" + std::string(originName(r.origin)) + ", " +
           std::to_string(r.bytes) + " bytes) to " + r.output + "\n";
}

std::string fetchJson(const FetchResult& r) {
    nlohmann::ordered_json j;
    j["ok"] = true;
    j["archive"] = r.archive;
    j["location"] = r.location;
    j["source"] = std::string(originName(r.origin));
    j["output"] = r.output;
    j["bytes"] = r.bytes;
    return compactJson(j) + "\n";
}

// The counterpart of fetchJson: "ok" comes first in both, and its value tells a program whether to
// read "error" or the archive's members.
std::string fetchErrorJson(const std::string& error) {
    nlohmann::ordered_json j;
    j["ok"] = false;
    j["error"] = error;
    return compactJson(j) + "\n";
}

}  // namespace velkaro
