/*
 * Builds PostgreSQL custom-format archives in memory and checks what is read back from them.
 * ArchiveMaker writes the bytes, readMade passes them to readArchiveToc through a read callback,
 * and groupContents sorts the entries into schemas with sizes taken from the data offsets. Damaged
 * or unsupported archives come from the same maker with one setting changed, or from a good file
 * that is cut or patched. The last test renders contents built by hand, without any archive.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "render/contents.h"
#include "restore/contents.h"

namespace velkaro {
namespace {

// One entry of a made archive; `data` is its data block's payload when it has one.
struct Entry {
    // The kind of entry, such as TABLE or TABLE DATA; BLOBS also selects another block type.
    std::string desc;
    // Empty is written as an absent string, not as one of length 0.
    std::string schema;
    std::string tag;
    // An empty string still makes a block, of 6 bytes with no payload; nullopt makes none.
    std::optional<std::string> data;
    std::string defn;
};

// A custom-format archive as pg_dump writes one to a file: header, table of contents with each
// data entry's offset set, then the data blocks in entry order.
class ArchiveMaker {
public:
    // Decides which fields toc writes, so one list of entries can be laid out for several format
    // versions.
    int minor = 14;
    int blockIdShift = 0;  // a data block naming another entry than the one pointing at it
    // Replaces the offset of every entry that has data, whatever the blocks' real places are.
    std::optional<std::int64_t> offsetOverride;

    // Works in two passes, because the offsets stand in the table of contents but depend on its
    // length. The first pass writes zeros just to measure it; since an offset takes 8 bytes
    // whatever its value, the second pass has the same length and the offsets hold.
    [[nodiscard]] std::string make(const std::vector<Entry>& entries) const {
        const std::string probe = toc(entries, std::vector<std::int64_t>(entries.size(), 0));
        std::vector<std::int64_t> offsets;
        std::string blocks;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Pushed for entries without data too, so that offsets[i] keeps belonging to
            // entries[i]; toc writes 0 for those.
            offsets.push_back(static_cast<std::int64_t>(probe.size() + blocks.size()));
            if (!entries[i].data) continue;
            blocks += static_cast<char>(entries[i].desc == "BLOBS" ? 3 : 1);
            // Without a shift this equals the id that toc gives the entry, which lets a reader
            // confirm that an offset leads to the right block.
            appendInt(blocks, static_cast<std::int64_t>(i) + 1 + blockIdShift);
            blocks += *entries[i].data;
        }
        return toc(entries, offsets) + blocks;
    }

private:
    // Writes a sign byte and then four magnitude bytes, lowest first: 258 becomes 0, 2, 1, 0, 0
    // and -1 becomes 1, 1, 0, 0, 0. The magnitude has to fit in 32 bits.
    static void appendInt(std::string& out, std::int64_t v) {
        out += static_cast<char>(v < 0 ? 1 : 0);
        const auto magnitude = static_cast<std::uint32_t>(v < 0 ? -v : v);
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((magnitude >> (8 * i)) & 0xff);
    }
    // Writes the length and then the bytes. A length of -1 marks an absent string, which readers
    // can tell from an empty one of length 0.
    static void appendStr(std::string& out, const std::optional<std::string>& s) {
        if (!s) {
            appendInt(out, -1);
            return;
        }
        appendInt(out, static_cast<std::int64_t>(s->size()));
        out += *s;
    }

    [[nodiscard]] std::string toc(const std::vector<Entry>& entries,
                                  const std::vector<std::int64_t>& offsets) const {
        std::string out = "PGDMP";
        // After the five magic bytes come the version in three parts, the integer size, the offset
        // size and the format, where 1 means custom. The two sizes must match appendInt's four
        // magnitude bytes and the eight offset bytes below.
        out += {1, static_cast<char>(minor), 0, 4, 8, 1};
        // From 1.15 on the compression field is a single byte instead of an integer.
        if (minor >= 15)
            out += '\0';
        else
            appendInt(out, -1);
        // These seven integers take the place of the creation time.
        for (int i = 0; i < 7; ++i)
            appendInt(out, i);
        appendStr(out, "control");
        appendStr(out, "15.18");
        appendStr(out, "15.18");
        appendInt(out, static_cast<std::int64_t>(entries.size()));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            // Ids start at 1 and follow the list order, as in make.
            appendInt(out, static_cast<std::int64_t>(i) + 1);
            appendInt(out, e.data ? 1 : 0);
            appendStr(out, "0");
            appendStr(out, "16384");
            appendStr(out, e.tag);
            appendStr(out, e.desc);
            appendInt(out, 2);
            appendStr(out, e.defn);
            appendStr(out, "DROP ...;");
            appendStr(out, std::string());
            appendStr(out, e.schema.empty() ? std::nullopt : std::optional(e.schema));
            appendStr(out, std::string());
            // Access method and relation kind exist only from 1.14 and 1.16 on. One field too many
            // or too few would shift everything read after it.
            if (minor >= 14) appendStr(out, std::string("heap"));
            if (minor >= 16) appendInt(out, 'r');
            appendStr(out, "postgres");
            appendStr(out, "false");
            // The dependencies are a list of ids written as strings, and the absent string ends
            // it.
            appendStr(out, "1");
            appendStr(out, std::nullopt);
            // The flag tells whether an offset is set (2) or the entry has no data (3).
            out += static_cast<char>(e.data ? 2 : 3);
            const std::int64_t at = e.data ? offsetOverride.value_or(offsets[i]) : 0;
            // Offsets are plain eight-byte values, lowest byte first, without the sign byte that
            // integers have.
            for (int b = 0; b < 8; ++b)
                out += static_cast<char>((at >> (8 * b)) & 0xff);
        }
        return out;
    }
};

// Serves reads from the string as a file would: fewer bytes near the end and 0 from the end on, so
// a cut archive looks like a short file. The name passed along is the one that the error messages
// start with.
Result<ArchiveToc> readMade(const std::string& file) {
    const ReadAtFn read = [&file](std::span<std::byte> buf, std::int64_t offset) -> Result<std::size_t> {
        const auto at = static_cast<std::size_t>(offset);
        if (at >= file.size()) return 0;
        const std::size_t n = std::min(buf.size(), file.size() - at);
        std::memcpy(buf.data(), file.data() + at, n);
        return n;
    };
    return readArchiveToc(read, static_cast<std::int64_t>(file.size()), "cp-x.dump");
}

// An archive with a bit of everything: a name with a space and one with a line break, a table
// without data (partitioned), views of both kinds, functions, large objects, an empty schema.
std::vector<Entry> richEntries() {
    return {
        {"SCHEMA", "", "odd schema", {}, ""},
        {"SCHEMA", "", "empty", {}, ""},
        {"EXTENSION", "", "citext", {}, ""},
        {"FUNCTION", "public", "f(integer)", {}, ""},
        {"PROCEDURE", "public", "p()", {}, ""},
        {"TABLE", "public", "orders", {}, ""},
        {"TABLE", "odd schema", "a table", {}, ""},
        {"TABLE", "public", "line\nbreak", {}, ""},
        {"TABLE", "public", "parted", {}, ""},
        {"VIEW", "public", "v", {}, ""},
        {"MATERIALIZED VIEW", "public", "mv", {}, ""},
        {"SEQUENCE", "public", "orders_id_seq", {}, ""},
        {"BLOB", "", "424242", {}, ""},
        {"BLOB", "", "424243", {}, ""},
        {"TABLE DATA", "public", "orders", std::string(1000, 'o'), ""},
        {"TABLE DATA", "odd schema", "a table", std::string(10, 'a'), ""},
        {"TABLE DATA", "public", "line\nbreak", std::string(), ""},
        {"MATERIALIZED VIEW DATA", "public", "mv", {}, ""},
        {"BLOBS", "", "BLOBS", std::string(77, 'b'), ""},
    };
}

TEST(ArchiveToc, GroupsEveryKindBySchemaWithDataSizes) {
    // These versions cover each layout branch in toc, and the grouped result must be the same for
    // all of them.
    for (const int minor : {12, 14, 15, 16}) {
        SCOPED_TRACE(minor);
        ArchiveMaker maker;
        maker.minor = minor;
        const std::string file = maker.make(richEntries());
        const auto toc = readMade(file);
        ASSERT_TRUE(toc) << toc.error().text;
        EXPECT_EQ(toc->database, "control");
        EXPECT_EQ(toc->version, "1." + std::to_string(minor));
        // The file size is needed because the table of contents holds offsets but no lengths.
        const ArchiveContents c = groupContents(*toc, static_cast<std::int64_t>(file.size()));

        // There are three schemas although only two have a SCHEMA entry: public appears through
        // its members, and "empty" through its own entry alone. They are sorted by name.
        ASSERT_EQ(c.schemas.size(), 3U);
        EXPECT_EQ(c.schemas[0].name, "empty");
        EXPECT_TRUE(c.schemas[0].tables.empty());
        EXPECT_EQ(c.schemas[1].name, "odd schema");
        ASSERT_EQ(c.schemas[1].tables.size(), 1U);
        EXPECT_EQ(c.schemas[1].tables[0].name, "a table");
        // A block is its type byte, the entry's id (5 bytes) and the payload; the blob block is last,
        // so its size runs to the end of the file.
        EXPECT_EQ(c.schemas[1].tables[0].bytes, 16);
        const SchemaContents& pub = c.schemas[2];
        ASSERT_EQ(pub.tables.size(), 3U);
        // Tables are sorted by name as well; in the archive, orders comes first.
        EXPECT_EQ(pub.tables[0].name, "line\nbreak");
        EXPECT_EQ(pub.tables[0].bytes, 6);
        EXPECT_EQ(pub.tables[1].name, "orders");
        EXPECT_EQ(pub.tables[1].bytes, 1006);
        EXPECT_EQ(pub.tables[2].name, "parted");
        // No data entry belongs to this table, which is not the same as the 6 bytes of an empty
        // block.
        EXPECT_EQ(pub.tables[2].bytes, std::nullopt);
        EXPECT_EQ(pub.views, std::vector<std::string>{"v"});
        EXPECT_EQ(pub.materializedViews, std::vector<std::string>{"mv"});
        EXPECT_EQ(pub.sequences, std::vector<std::string>{"orders_id_seq"});
        // Functions and procedures share one list.
        EXPECT_EQ(pub.functions, (std::vector<std::string>{"f(integer)", "p()"}));
        EXPECT_EQ(c.extensions, std::vector<std::string>{"citext"});
        EXPECT_EQ(c.largeObjects, 2);
        // The 77 bytes of payload plus 6 for the block's type and id.
        EXPECT_EQ(c.largeObjectBytes, 83);
    }
}

// One metadata entry can stand for several large objects, so counting entries would give 2 here.
// The first covers 16400 to 16402 and the second a single one, 4 in all. The data block is 20 + 6
// = 26 bytes.
TEST(ArchiveToc, CountsBatchedLargeObjects) {
    ArchiveMaker maker;
    maker.minor = 16;
    const std::string file = maker.make({
        {"BLOB METADATA",
         "",
         "16400..16402",
         {},
         "SELECT pg_catalog.lo_create('16400');\nSELECT pg_catalog.lo_create('16401');\n"
         "SELECT pg_catalog.lo_create('16402');\n"},
        {"BLOB METADATA", "", "16500", {}, "SELECT pg_catalog.lo_create('16500');\n"},
        {"BLOBS", "", "BLOBS", std::string(20, 'x'), ""},
    });
    const auto toc = readMade(file);
    ASSERT_TRUE(toc) << toc.error().text;
    const ArchiveContents c = groupContents(*toc, static_cast<std::int64_t>(file.size()));
    EXPECT_EQ(c.largeObjects, 4);
    EXPECT_EQ(c.largeObjectBytes, 26);
}

// Each case departs from a readable archive in one respect and expects an error that names the
// file, and the place where that helps.
TEST(ArchiveToc, RefusesWhatItCannotReadExactly) {
    const std::vector<Entry> entries = {{"TABLE", "public", "t", {}, ""},
                                        {"TABLE DATA", "public", "t", "rows", ""}};
    const std::string good = ArchiveMaker().make(entries);
    ArchiveMaker newer;
    newer.minor = 17;
    ArchiveMaker older;
    older.minor = 11;
    ArchiveMaker misplaced;
    // The block of entry 2 now claims to belong to entry 3.
    misplaced.blockIdShift = 1;
    ArchiveMaker past;
    // This is 1073741824, far beyond the small file.
    past.offsetOverride = 1 << 30;
    std::string directoryFormat = good;
    // Byte 10 holds the format, after five magic bytes, three of version and two of sizes.
    directoryFormat[10] = 3;
    struct Case {
        const char* what;
        std::string file;
        std::string error;
    };
    // The cuts fall in different parts. With minor 14 the time fields start at byte 16, so byte 30
    // is inside the third of them. The first entry starts at byte 88, and its tag ends exactly at
    // 120, where the next string is missing. The reported byte is the length of the cut file.
    const std::vector<Case> cases = {
        {"plain SQL", "--\n-- PostgreSQL database dump\n", "cp-x.dump is not a custom-format archive"},
        {"empty", "", "cp-x.dump is not a custom-format archive"},
        {"another format", directoryFormat, "cp-x.dump is not a custom-format archive"},
        {"newer format", newer.make(entries),
         "cp-x.dump: archive format 1.17 is not one that contents reads (1.12 to 1.16)"},
        {"older format", older.make(entries),
         "cp-x.dump: archive format 1.11 is not one that contents reads (1.12 to 1.16)"},
        {"cut in the header", good.substr(0, 30), "cp-x.dump: table of contents cut short at byte 30"},
        {"cut in an entry", good.substr(0, 120), "cp-x.dump: table of contents cut short at byte 120"},
        {"data of another entry", misplaced.make(entries),
         "cp-x.dump: table of contents: the data of entry 2 (TABLE DATA) is not at offset "},
        {"offset past the end", past.make(entries),
         "cp-x.dump: table of contents: a data offset (1073741824) past the end of the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto toc = readMade(c.file);
        ASSERT_FALSE(toc);
        // Only the beginning is compared, because the message about misplaced data goes on with
        // the offset.
        EXPECT_TRUE(toc.error().text.starts_with(c.error)) << toc.error().text;
    }
    // A string whose length runs past the file is refused before anything is allocated for it.
    std::string longString = good;
    const std::size_t at = longString.find("control") - 4;
    longString[at] = '\x7f';
    const auto toc = readMade(longString);
    ASSERT_FALSE(toc);
    EXPECT_EQ(toc.error().text,
              "cp-x.dump: table of contents cut short at byte " + std::to_string(good.size()));
}

// A name stays bare if it has only lower-case ASCII letters, digits, underscores and dollars and
// does not start with a digit. Other names, the empty one included, are quoted with inner quotes
// doubled, and a line break is shown as a question mark.
TEST(ContentsRender, NamesAsRestoreTakesThemAndJsonExactly) {
    struct Case {
        std::string name;
        std::string shown;
    };
    for (const Case& c : std::vector<Case>{{"orders", "orders"},
                                           {"_x$1", "_x$1"},
                                           {"Orders", "\"Orders\""},
                                           {"a table", "\"a table\""},
                                           {"1st", "\"1st\""},
                                           {R"(say "hi")", R"("say ""hi""")"},
                                           {"a.b", "\"a.b\""},
                                           {"line\nbreak", "\"line?break\""},
                                           {"tää", "\"tää\""},
                                           {"", "\"\""}})
        EXPECT_EQ(shownName(c.name), c.shown) << c.name;

    ArchiveContents c;
    c.archive = "cp-x.dump";
    c.bytes = 2048;
    // The two empty lists must leave no trace in the schema's heading, which counts only the kinds
    // that are present.
    c.schemas.push_back(
        {"odd schema", {{"a table", 16}, {"parted", std::nullopt}}, {"v"}, {}, {}, {"f(integer)"}});
    const std::string table = contentsTable(c);
    EXPECT_NE(table.find("schema \"odd schema\": 2 tables, 1 view, 1 function\n"), std::string::npos)
        << table;
    // Schema and table are quoted separately, so a plain table name stays bare beside a quoted
    // schema. Sizes are aligned on the right, with a dash where there is no data.
    EXPECT_NE(table.find("  table     \"odd schema\".\"a table\"   16 B\n"), std::string::npos) << table;
    EXPECT_NE(table.find("  table     \"odd schema\".parted      -\n"), std::string::npos) << table;
    EXPECT_NE(table.find("  function  \"odd schema\".f(integer)\n"), std::string::npos) << table;
    const std::string json = contentsJson(c);
    // JSON carries the raw names without SQL quotes, and null for a table without data.
    EXPECT_NE(json.find(R"("tables":[{"name":"a table","bytes":16},{"name":"parted","bytes":null}])"),
              std::string::npos)
        << json;
}

}  // namespace
}  // namespace velkaro
