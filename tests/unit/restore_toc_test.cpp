/*
 * Checks how table names are recovered from the text of a pg_restore listing, where schema, table
 * and owner are parted by plain spaces and so cannot be told apart by the text alone. tableEntries
 * cuts the listing down to "schema table owner" strings. matchTable and matchTables settle such
 * strings against the tables known to exist, while guessTable splits one without that knowledge.
 * Each test passes in literal strings, so none relies on the result of another step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restore/toc.h"

namespace velkaro {
namespace {

// What pg_restore --list printed for an archive with an odd schema, a partitioned table and an
// extension (header shortened).
constexpr const char* kListing = R"(;
; Archive created at 2026-12-15 13:50:39 UTC
;     dbname: control
;
; Selected TOC Entries:
;
7; 2615 16504 SCHEMA - my schema postgres
2; 3079 16399 EXTENSION - citext 
219; 1259 16505 TABLE my schema a table postgres
217; 1259 16386 TABLE public clusters postgres
218; 1259 16395 VIEW public big_clusters postgres
216; 1259 16385 SEQUENCE public clusters_id_seq postgres
222; 1259 16516 MATERIALIZED VIEW public mv postgres
220; 1259 16510 TABLE public p postgres
221; 1259 16513 TABLE public p1 postgres
3309; 0 0 TABLE ATTACH public p1 postgres
3460; 0 16505 TABLE DATA my schema a table postgres
3459; 0 16386 TABLE DATA public clusters postgres
3462; 0 16516 MATERIALIZED VIEW DATA public mv postgres
;221; 1259 16513 TABLE public commented_out postgres
)";

// TABLE ATTACH and TABLE DATA begin with the same word yet must not count as tables, and a line
// that starts with a semicolon is skipped even when the rest of it is a valid entry.
TEST(TableEntries, TablesOnlyInListingOrder) {
    EXPECT_EQ(tableEntries(kListing),
              (std::vector<std::string>{"my schema a table postgres", "public clusters postgres",
                                        "public p postgres", "public p1 postgres"}));
    EXPECT_EQ(tableEntries(""), std::vector<std::string>{});
    // A last line without a line break still yields its entry.
    EXPECT_EQ(tableEntries("5; 1259 1 TABLE public last postgres"),
              std::vector<std::string>{"public last postgres"});
}

TEST(MatchTable, SettlesSpacesAgainstWhatExists) {
    // The first two tables both read "a b c" once schema and table are joined by a space, which
    // gives the last case its two valid splits.
    const std::vector<TableName> existing = {
        {"a", "b c"}, {"a b", "c"}, {"my schema", "a table"}, {"public", "clusters"}, {"public", "x y z"}};
    struct Case {
        const char* entry;
        std::optional<TableName> match;
    } const cases[] = {
        {"public clusters postgres", TableName{"public", "clusters"}},
        {"my schema a table postgres", TableName{"my schema", "a table"}},
        {"public x y z owner name", TableName{"public", "x y z"}},  // an owner with a space
        {"public clusters ", TableName{"public", "clusters"}},      // no owner
        {"public missing postgres", std::nullopt},
        {"public", std::nullopt},
        // Both splits exist: either is a table that is there.
        {"a b c postgres", TableName{"a", "b c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(matchTable(c.entry, existing), c.match);
    }
    // With no tables to compare, the schema ends at the first space and the owner starts after the
    // last one. The same entry that matchTable resolves to "my schema" and "a table" therefore
    // comes out here as "my" and "schema a table".
    EXPECT_EQ(guessTable("my schema a table postgres"), (TableName{"my", "schema a table"}));
    EXPECT_EQ(guessTable("public missing postgres"), (TableName{"public", "missing"}));
}

// The listing prints "\n" and "\r" in names as spaces; the match gives back the exact names, each
// table once, however many tables share a listed name.
TEST(MatchTables, FindsLineBreakNamesEachOnce) {
    const std::vector<TableName> existing = {
        {"public", "line break"}, {"public", "line\nbreak"}, {"public", "line\rbreak"}, {"two\nlines", "t"}};
    // Four equal entries meet three tables that share the listed name. Each entry takes a table
    // not yet taken, the exact spelling first, and the fourth finds none left. The order of found
    // follows the entries, which puts "two\nlines" second.
    const TableMatch match =
        matchTables({"public line break postgres", "two lines t postgres", "public line break postgres",
                     "public line break postgres", "public line break postgres"},
                    existing);
    EXPECT_EQ(match.found, (std::vector<TableName>{{"public", "line break"},
                                                   {"two\nlines", "t"},
                                                   {"public", "line\nbreak"},
                                                   {"public", "line\rbreak"}}));
    // A missing entry is reported as it was listed, owner included.
    EXPECT_EQ(match.missing, std::vector<std::string>{"public line break postgres"});
    // Each character is replaced on its own, so "\r\n" becomes two spaces, not one.
    EXPECT_EQ(listedName("a\r\nb"), "a  b");
}

}  // namespace
}  // namespace velkaro
