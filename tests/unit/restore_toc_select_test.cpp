/*
 * Checks how a partial restore picks its entries from pg_restore's listing, with listings held as
 * text so that no server is needed. parseListing turns the text into entries with ids and
 * dependencies, namedEntries resolves the requested names to ids or an error, and selectEntries
 * widens those ids to what belongs with them, given what the target holds. prerequisiteEntries and
 * privilegeEntries then start from a set of chosen ids. Most expectations are ids from the one
 * shared listing, so an entry changed there can move the results of several tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "restore/toc_select.h"

namespace velkaro {
namespace {

// pg_restore --list --verbose of a database with a schema "core": customers, orders (serial key,
// check, default, index, trigger, rule, policy, comments, a grant, extended statistics, foreign
// keys to customers and from items), items (identity key), views over orders, a materialized
// view, a partitioned table m with one partition, and two tables in public with odd names.
constexpr const char* kListing = R"(3423; 0 0 ENCODING - ENCODING 
3424; 0 0 STDSTRINGS - STDSTRINGS 
3425; 0 0 SEARCHPATH - SEARCHPATH 
3426; 1262 16384 DATABASE - src postgres
6; 2615 16385 SCHEMA - core postgres
228; 1255 16425 FUNCTION core touch() postgres
;	depends on: 6
218; 1259 16398 TABLE core orders postgres
;	depends on: 6
3427; 0 0 COMMENT core TABLE orders postgres
;	depends on: 218
3428; 0 0 COMMENT core COLUMN orders.total postgres
;	depends on: 218
3429; 0 0 ACL core TABLE orders postgres
;	depends on: 218
221; 1259 16430 VIEW core big postgres
;	depends on: 218 218 218 218 6
216; 1259 16387 TABLE core customers postgres
;	depends on: 6
215; 1259 16386 SEQUENCE core customers_id_seq postgres
;	depends on: 6 216
3430; 0 0 SEQUENCE OWNED BY core customers_id_seq postgres
;	depends on: 215
220; 1259 16414 TABLE core items postgres
;	depends on: 6
219; 1259 16413 SEQUENCE core items_id_seq postgres
;	depends on: 6 220
222; 1259 16434 VIEW core joined postgres
;	depends on: 216 218 216 218 6
224; 1259 16443 TABLE core m postgres
;	depends on: 6
225; 1259 16448 TABLE core m1 postgres
;	depends on: 224 6
223; 1259 16438 MATERIALIZED VIEW core mv postgres
;	depends on: 218 6
217; 1259 16397 SEQUENCE core orders_id_seq postgres
;	depends on: 218 6
3431; 0 0 SEQUENCE OWNED BY core orders_id_seq postgres
;	depends on: 217
226; 1259 16455 TABLE public Odd "x" s postgres
227; 1259 16458 TABLE public a b postgres
3237; 0 0 TABLE ATTACH core m1 postgres
;	depends on: 225 224
3238; 2604 16390 DEFAULT core customers id postgres
;	depends on: 215 216 216
3239; 2604 16401 DEFAULT core orders id postgres
;	depends on: 217 218 218
3412; 0 16387 TABLE DATA core customers postgres
;	depends on: 216
3416; 0 16414 TABLE DATA core items postgres
;	depends on: 220
3418; 0 16448 TABLE DATA core m1 postgres
;	depends on: 225
3414; 0 16398 TABLE DATA core orders postgres
;	depends on: 218
3419; 0 16455 TABLE DATA public Odd "x" s postgres
;	depends on: 226
3420; 0 16458 TABLE DATA public a b postgres
;	depends on: 227
3432; 0 0 SEQUENCE SET core customers_id_seq postgres
;	depends on: 215
3433; 0 0 SEQUENCE SET core items_id_seq postgres
;	depends on: 219
3434; 0 0 SEQUENCE SET core orders_id_seq postgres
;	depends on: 217
3243; 2606 16396 CONSTRAINT core customers customers_name_key postgres
;	depends on: 216
3245; 2606 16394 CONSTRAINT core customers customers_pkey postgres
;	depends on: 216
3250; 2606 16418 CONSTRAINT core items items_pkey postgres
;	depends on: 220
3253; 2606 16447 CONSTRAINT core m m_pkey postgres
;	depends on: 224 224
3256; 2606 16452 CONSTRAINT core m1 m1_pkey postgres
;	depends on: 225 225 3253 225
3248; 2606 16407 CONSTRAINT core orders orders_pkey postgres
;	depends on: 218
3251; 1259 16453 INDEX core m_at_idx postgres
;	depends on: 224
3254; 1259 16454 INDEX core m1_at_idx postgres
;	depends on: 3251 225 225
3246; 1259 16424 INDEX core orders_customer_idx postgres
;	depends on: 218
3257; 0 0 INDEX ATTACH core m1_at_idx postgres
;	depends on: 3254 3251 225 224
3258; 0 0 INDEX ATTACH core m1_pkey postgres
;	depends on: 225 3253 3256 3253 225 224
3259; 3381 16442 STATISTICS core st postgres
;	depends on: 218 6 218
3405; 2618 16427 RULE core orders r postgres
;	depends on: 218 218 218
3262; 2620 16426 TRIGGER core orders t postgres
;	depends on: 228 218
3261; 2606 16419 FK CONSTRAINT core items items_order_fkey postgres
;	depends on: 220 218 3248
3260; 2606 16408 FK CONSTRAINT core orders orders_customer_fkey postgres
;	depends on: 218 216 3245
3409; 0 16398 ROW SECURITY core orders postgres
;	depends on: 218
3410; 3256 16428 POLICY core orders p postgres
;	depends on: 218 218
3417; 0 16438 MATERIALIZED VIEW DATA core mv postgres
;	depends on: 223 3422
)";

// Takes its argument by value, so the caller's list keeps its order. Used where a test compares
// which ids were chosen; their order has a test of its own.
std::vector<int> sorted(std::vector<int> ids) {
    std::ranges::sort(ids);
    return ids;
}

// Builds a target that has the named relations in schema core, plus the schema public. With core
// false the schema itself is absent, as in a database that was never given it. The mapped strings
// are the texts that come back in Selection::existing.
TargetObjects holding(const std::vector<std::string>& relations, bool core = true) {
    TargetObjects t;
    for (const std::string& r : relations)
        t.relations.emplace(listedKey("core", r), "table core." + r);
    // A schema lies in no other schema, so its key takes the "-" that the listing prints in that
    // column, as in "SCHEMA - core postgres".
    if (core) t.schemas.emplace(listedKey("-", "core"), "schema core");
    t.schemas.emplace(listedKey("-", "public"), "schema public");
    return t;
}

// Runs the two steps that most tests need: names to ids, then ids to the full selection. The same
// request goes to both, since its flags matter to each.
Selection chosen(const SelectRequest& request, const TargetObjects& target) {
    const std::vector<TocEntry> entries = parseListing(kListing);
    const Result<std::vector<int>> named = namedEntries(entries, request);
    // The text after << is evaluated only when the expectation fails, so error() is not asked for
    // on a result that holds a value. The failure does not end the function, which is why the next
    // line falls back to an empty list instead of dereferencing an error.
    EXPECT_TRUE(named) << named.error().text;
    return selectEntries(entries, named ? *named : std::vector<int>{}, request, target);
}

// Unquoted parts fold to lower case, quoted parts keep theirs, and a doubled quote inside quotes
// stands for one. A dot inside quotes does not split the name: "My.Schema"."a""b" gives the schema
// My.Schema and the name a"b.
TEST(ParseTableName, FoldsAndQuotesAsTheServerDoes) {
    struct Case {
        std::string text;
        std::string schema, name;
    };
    const std::vector<Case> cases = {
        {"core.orders", "core", "orders"},
        {"Core.Orders", "core", "orders"},
        {R"(core."Audit Log")", "core", "Audit Log"},
        {R"("My.Schema"."a""b")", "My.Schema", "a\"b"},
        {"public.Ünïcode", "public", "Ünïcode"},  // only ASCII folds
        {"public.ÄBC", "public", "Äbc"},
        {"s.t$1", "s", "t$1"},
    };
    for (const Case& c : cases) {
        const Result<QualifiedName> parsed = parseTableName(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text;
        EXPECT_EQ(*parsed, (QualifiedName{c.schema, c.name})) << c.text;
    }
}

TEST(ParseTableName, RefusesWhatIsNotOneExactName) {
    // The second string is a fragment looked for anywhere in the message, so the wording around it
    // may change without touching this table.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"orders", "no schema"},
        {"a.b.c", "more than SCHEMA.NAME"},
        {"core.", "an empty name"},
        {".orders", "an empty name"},
        {R"(core."orders)", "not closed"},
        {"core.audit log", "a space outside double quotes"},
        {"core.ord*", "a pattern"},
        {"core.ord?rs", "a pattern"},
        {"", "no schema"},
    };
    for (const auto& [text, why] : cases) {
        const Result<QualifiedName> parsed = parseTableName(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().kind, ErrorKind::usage);
        EXPECT_NE(parsed.error().text.find(why), std::string::npos) << parsed.error().text;
    }
    // A schema name follows the same folding and quoting but is a single part, so the dot that a
    // table name requires is an error here.
    EXPECT_EQ(parseSchemaName(R"("Sales Q1")"), "Sales Q1");
    EXPECT_EQ(parseSchemaName("Core"), "core");
    EXPECT_FALSE(parseSchemaName("a.b"));
    EXPECT_FALSE(parseSchemaName(""));
}

// Quotes go on where the bare text would not read back as the same name: "Core" would fold to
// core, and 1x starts with a digit. The rule is stricter than the parser's, which takes a bare ü
// while this prints it quoted.
TEST(ShownName, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(shownName({"core", "orders_2"}), "core.orders_2");
    EXPECT_EQ(shownName({"Core", "a \"b\""}), R"("Core"."a ""b""")");
    EXPECT_EQ(shownIdentifier("1x"), "\"1x\"");
    EXPECT_EQ(shownIdentifier("ü"), "\"ü\"");
}

TEST(ParseListing, ReadsEntriesAndTheirDependencies) {
    const std::vector<TocEntry> entries = parseListing(kListing);
    // The "depends on" lines are not entries of their own: they fill deps of the entry above them.
    ASSERT_EQ(entries.size(), 55U);
    // Dereferences what it finds without a check, so an id passed here must occur in the listing.
    // It returns a copy of the entry.
    const auto at = [&](int id) { return *std::ranges::find(entries, id, &TocEntry::id); };
    EXPECT_EQ(at(3261).desc, "FK CONSTRAINT");
    EXPECT_EQ(at(3261).rest, "core items items_order_fkey postgres");
    EXPECT_EQ(at(3261).deps, (std::vector<int>{220, 218, 3248}));
    EXPECT_EQ(at(3430).desc, "SEQUENCE OWNED BY");
    // The listing does not mark where the type ends and the rest begins, so the longest known type
    // has to win. Stopping at MATERIALIZED VIEW would leave "DATA core mv postgres" as the rest.
    EXPECT_EQ(at(3417).desc, "MATERIALIZED VIEW DATA");
    // The trailing space is kept: it stands before an owner that is empty for this entry.
    EXPECT_EQ(at(3423).rest, "- ENCODING ");
    EXPECT_TRUE(at(6).deps.empty());
}

TEST(SelectEntries, ATableWithWhatBelongsToIt) {
    struct Case {
        std::string label;
        SelectRequest request;
        TargetObjects target;
        std::vector<int> ids;
        std::vector<std::string> leftOut;  // each a prefix of one left-out line, in order
    };
    // The entries expected with core.orders whatever its neighbours: comments, grant, owned
    // sequence, default, data, key, index, statistics, rule, trigger, row security and policy. The
    // trigger 3262 is among them although the function 228 it depends on is neither chosen nor
    // reported as left out.
    const std::vector<int> orders = {218,  3427, 3428, 3429, 217,  3431, 3239, 3414,
                                     3434, 3248, 3246, 3259, 3405, 3262, 3409, 3410};
    const auto with = [&](std::vector<int> more) {
        more.insert(more.end(), orders.begin(), orders.end());
        return sorted(more);
    };
    // The request's fields are tables, schemas, whether dependents come along, and whether this is
    // a copy. In the second case view 222 depends on 216 (customers), which is neither chosen nor
    // in the target, so it stays out, while 221 and 223 need just orders and the schema. The
    // left-out lines follow the listing, which is why 3261 comes before 3260.
    const std::vector<Case> cases = {
        {"both neighbours there: foreign keys both ways, every view",
         {{{"core", "orders"}}, {}, true, false},
         holding({"customers", "items"}),
         with({3260, 3261, 221, 222, 223, 3417}),
         {}},
        {"no neighbour there: the foreign keys and the view over customers stay out",
         {{{"core", "orders"}}, {}, true, false},
         holding({}),
         with({221, 223, 3417}),
         {"VIEW core joined: needs TABLE core customers, which is neither restored nor in the target",
          "FK CONSTRAINT core items items_order_fkey: needs TABLE core items",
          "FK CONSTRAINT core orders orders_customer_fkey: needs TABLE core customers"}},
        {"--no-dependents",
         {{{"core", "orders"}}, {}, false, false},
         holding({"customers", "items"}),
         with({3260, 3261}),
         {"VIEW core big: left out by --no-dependents", "VIEW core joined: left out by --no-dependents",
          "MATERIALIZED VIEW core mv: left out by --no-dependents"}},
        {"a copy: the table as data, with its own keys, index, default and sequence",
         {{{"core", "orders"}}, {}, true, true},
         holding({"customers", "items"}),
         {217, 218, 3239, 3246, 3248, 3414, 3431, 3434},
         {"FK CONSTRAINT core items items_order_fkey: needs TABLE core items, which the copy leaves out",
          "FK CONSTRAINT core orders orders_customer_fkey: needs TABLE core customers"}},
        {"two tables: the foreign key between them, one view over both",
         {{{"core", "orders"}, {"core", "customers"}}, {}, true, false},
         holding({}),
         with({216, 215, 3430, 3238, 3412, 3432, 3243, 3245, 3260, 221, 222, 223, 3417}),
         {"FK CONSTRAINT core items items_order_fkey: needs TABLE core items"}},
        {"a partitioned table brings its partition, attached, with their indexes",
         {{{"core", "m"}}, {}, true, false},
         holding({}),
         {224, 225, 3237, 3418, 3253, 3256, 3251, 3254, 3257, 3258},
         {}},
        {"an identity column's sequence",
         {{{"core", "items"}}, {}, true, false},
         holding({"orders"}),
         {220, 219, 3416, 3433, 3250, 3261},
         {}},
    };
    for (const Case& c : cases) {
        const Selection s = chosen(c.request, c.target);
        EXPECT_EQ(sorted(s.ids), sorted(c.ids)) << c.label;
        // Fatal on purpose: the loop below indexes s.leftOut by the length of the expected list.
        ASSERT_EQ(s.leftOut.size(), c.leftOut.size())
            << c.label << ": " << ::testing::PrintToString(s.leftOut);
        for (std::size_t i = 0; i < c.leftOut.size(); ++i)
            EXPECT_TRUE(s.leftOut[i].starts_with(c.leftOut[i])) << c.label << ": " << s.leftOut[i];
        // No target in the table holds a relation its own case restores, so a clash reported here
        // would be a false one.
        EXPECT_TRUE(s.existing.empty()) << c.label;
        EXPECT_TRUE(s.missingSchemas.empty()) << c.label;
    }
}

TEST(SelectEntries, TheChosenEntriesKeepTheListingsOrder) {
    const std::vector<TocEntry> entries = parseListing(kListing);
    const Selection s = chosen({{{"core", "orders"}}, {}, true, false}, holding({}));
    std::vector<std::size_t> positions;
    positions.reserve(s.ids.size());
    // Ids do not rise through the listing: 218 (the table) stands before 217 (its sequence). Order
    // is therefore judged by each entry's position, not by its number.
    for (const int id : s.ids)
        positions.push_back(
            static_cast<std::size_t>(std::ranges::find(entries, id, &TocEntry::id) - entries.begin()));
    EXPECT_TRUE(std::ranges::is_sorted(positions));
    // One id to a line, kept in the order given. pg_restore follows the order of such a list, so a
    // table has to come before its data, as 218 before 3414 here.
    EXPECT_EQ(useListText({218, 3414}), "218\n3414\n");
    // Holds the tables and views but not the owned sequence 217, though that is restored as well.
    // View joined is absent because customers is not in this target.
    EXPECT_EQ(s.relations, (std::vector<QualifiedName>{{"core", "orders"}, {"core", "big"}, {"core", "mv"}}));
}

TEST(SelectEntries, SaysWhatIsThereAlreadyAndWhatSchemaIsMissing) {
    TargetObjects there = holding({"customers"});
    there.relations.emplace(listedKey("core", "orders"), "table core.orders");
    there.relations.emplace(listedKey("core", "big"), "view core.big");
    Selection s = chosen({{{"core", "orders"}}, {}, true, false}, there);
    EXPECT_EQ(s.existing, (std::vector<std::string>{"table core.orders", "view core.big"}));
    // The flag comes from view big, which was not asked for and is in the selection just because
    // it depends on orders.
    EXPECT_TRUE(s.existingDependent);

    there = holding({});
    there.types.emplace(listedKey("core", "customers"), "type core.customers");  // the row type's name
    s = chosen({{{"core", "customers"}}, {}, true, false}, there);
    EXPECT_EQ(s.existing, (std::vector<std::string>{"type core.customers"}));
    // Here the clash is with the requested table itself, so no dependent is to blame and the flag
    // stays false.
    EXPECT_FALSE(s.existingDependent);

    s = chosen({{{"core", "orders"}}, {}, true, false}, holding({}, false));
    EXPECT_EQ(s.missingSchemas, (std::vector<std::string>{"core"}));
}

TEST(SelectEntries, ASchemaWithEverythingInIt) {
    const std::vector<TocEntry> entries = parseListing(kListing);
    const Selection s = chosen({{}, {"core"}, true, false}, holding({}, false));
    // The expected ids come from the listing itself rather than a second hand-written list. The
    // prefix "core " matches what lies in the schema, and "- core " matches the SCHEMA entry,
    // whose own schema column is a dash.
    std::vector<int> inCore;
    for (const TocEntry& e : entries)
        if (e.rest.starts_with("core ") || e.rest.starts_with("- core ")) inCore.push_back(e.id);
    EXPECT_EQ(sorted(s.ids), sorted(inCore));
    EXPECT_TRUE(s.leftOut.empty()) << ::testing::PrintToString(s.leftOut);
    // The target lacks core, yet it is not reported as missing, because entry 6, which creates it,
    // is part of the selection. A request for a table alone does report it, as the test above
    // shows.
    EXPECT_TRUE(s.missingSchemas.empty());

    const TargetObjects there = holding({});
    EXPECT_EQ(chosen({{}, {"core"}, true, false}, there).existing, (std::vector<std::string>{"schema core"}));
}

// Names are printed unquoted and followed by the owner, so in "public a b postgres" nothing marks
// where the name ends. The requested name has to match up to exactly the owner.
TEST(NamedEntries, NamesWithSpacesQuotesAndUnknownOnes) {
    const std::vector<TocEntry> entries = parseListing(kListing);
    EXPECT_EQ(namedEntries(entries, {{{"public", "a b"}}, {}, true, false}), std::vector<int>{227});
    EXPECT_EQ(namedEntries(entries, {{{"public", "Odd \"x\" s"}}, {}, true, false}), std::vector<int>{226});
    EXPECT_EQ(namedEntries(entries, {{{"core", "big"}}, {}, true, false}), std::vector<int>{221});
    // Asked for with "a b" first, while the expected relations have Odd "x" s first: the result
    // follows the listing (226, then 227) and not the request.
    const SelectRequest spaced{{{"public", "a b"}, {"public", "Odd \"x\" s"}}, {}, true, false};
    EXPECT_EQ(selectEntries(entries, *namedEntries(entries, spaced), spaced, holding({})).relations,
              (std::vector<QualifiedName>{{"public", "Odd \"x\" s"}, {"public", "a b"}}));
    // A copy is of tables only.
    EXPECT_FALSE(namedEntries(entries, {{{"core", "big"}}, {}, true, true}));

    // Every unknown name is gathered into one error, of both kinds, and core.orders, which does
    // exist, is not mentioned in it.
    const Result<std::vector<int>> unknown =
        namedEntries(entries, {{{"core", "orderz"}, {"core", "orders"}}, {"nope"}, true, false});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(
        unknown.error().text,
        "the archive holds no table, view or sequence core.orderz, no schema nope: nothing was restored");
    // "a" is not "a b", whose listed line begins the same: what follows is no owner.
    EXPECT_FALSE(namedEntries(entries, {{{"public", "a"}}, {}, true, false}));
}

TEST(SelectEntries, APublicationsMembershipStaysOutAndIsNamed) {
    // The raw string opens with a line break, so the parser meets an empty first line and has to
    // pass over it.
    const std::vector<TocEntry> entries = parseListing(R"(
1; 2615 1 SCHEMA - core postgres
2; 1259 2 TABLE core orders postgres
;	depends on: 1
3; 6104 3 PUBLICATION - pub postgres
4; 6106 4 PUBLICATION TABLE core pub orders postgres
;	depends on: 3 2
5; 0 2 TABLE DATA core orders postgres
;	depends on: 2
)");
    for (const SelectRequest& request :
         {SelectRequest{{{"core", "orders"}}, {}, true, false}, SelectRequest{{}, {"core"}, true, false}}) {
        const Result<std::vector<int>> named = namedEntries(entries, request);
        ASSERT_TRUE(named);
        // For the schema request the target is built without core, since entry 1 creates it; with
        // core there the schema would count as already existing.
        const Selection s = selectEntries(entries, *named, request, holding({}, request.schemas.empty()));
        EXPECT_EQ(sorted(s.ids),
                  request.schemas.empty() ? (std::vector<int>{2, 5}) : (std::vector<int>{1, 2, 5}));
        // Entry 4 is reported because it depends on the chosen table 2. The publication itself,
        // entry 3, is neither chosen nor mentioned.
        EXPECT_EQ(s.leftOut,
                  std::vector<std::string>{"PUBLICATION TABLE core pub orders: not restored with a table"});
    }
}

TEST(PrerequisiteEntries, WhatACopyNeedsInAnEmptyDatabase) {
    const std::vector<TocEntry> entries = parseListing(kListing);
    const Selection s = chosen({{{"core", "orders"}}, {}, true, true}, {});
    // The schema 6 is a direct dependency of the table. None of the entries that the copy case
    // above expects lists 228, since the trigger that does is not copied, so the function is here
    // on wider grounds than the dependency lines.
    EXPECT_EQ(prerequisiteEntries(entries, s.ids), (std::vector<int>{6, 228}));
}

// The roles file's dump numbers its entries apart from the archive's: its grants are found through
// the entries they hang on, matched by name and owner. The archive holds s.t with its sequence and
// view, s.u, s.w and the schema; the dump has the same, but s.w's owner changed: not matched.
TEST(PrivilegeEntries, TheGrantsOfTheChosenObjectsInAnotherListing) {
    const std::vector<TocEntry> archive = parseListing(R"(6; 2615 16388 SCHEMA - s app_owner
216; 1259 16390 TABLE s t app_owner
;	depends on: 6
215; 1259 16389 SEQUENCE s t_id_seq app_owner
;	depends on: 6 216
217; 1259 16398 VIEW s v app_owner
;	depends on: 216 6
219; 1259 16400 TABLE s u app_owner
;	depends on: 6
220; 1259 16401 TABLE s w other
;	depends on: 6
)");
    // The same objects under other ids: 216 is 316 here, and 219 is 318. View v has its grant
    // listed as "TABLE v", so the grant is tied to the view by its dependency on 317 and not by
    // its type word.
    const std::vector<TocEntry> kept = parseListing(R"(7; 2615 16388 SCHEMA - s app_owner
3358; 0 0 ACL - SCHEMA s app_owner
;	depends on: 7
316; 1259 16390 TABLE s t app_owner
;	depends on: 7
3360; 0 0 ACL s TABLE t app_owner
;	depends on: 316
3361; 0 0 ACL s COLUMN t.v app_owner
;	depends on: 316 3360
315; 1259 16389 SEQUENCE s t_id_seq app_owner
;	depends on: 7 316
3363; 0 0 ACL s SEQUENCE t_id_seq app_owner
;	depends on: 315
317; 1259 16398 VIEW s v app_owner
;	depends on: 316 7
3364; 0 0 ACL s TABLE v app_owner
;	depends on: 317
318; 1259 16400 TABLE s u app_owner
;	depends on: 7
3365; 0 0 ACL s TABLE u app_owner
;	depends on: 318
320; 1259 16401 TABLE s w someone_else
;	depends on: 7
3366; 0 0 ACL s TABLE w someone_else
;	depends on: 320
3206; 2606 16397 CONSTRAINT s t t_pkey app_owner
;	depends on: 316
2041; 826 16402 DEFAULT ACL s DEFAULT PRIVILEGES FOR TABLES app_owner
;	depends on: 7
2042; 826 16403 DEFAULT ACL - DEFAULT PRIVILEGES FOR TABLES app_owner
)");
    // The chosen ids belong to the archive and the grants to the dump. Table 216 matches 316 by
    // name and owner, and 3360 and 3361 depend on 316; the key 3206 does too but is no grant. With
    // the schema comes 2041, a default privilege that depends on it, while 2042 depends on nothing
    // and is expected nowhere.
    const struct {
        std::string label;
        std::vector<int> chosen;
        std::vector<int> grants;
    } cases[] = {
        {"a table with its sequence and view", {216, 215, 217}, {3360, 3361, 3363, 3364}},
        {"a table alone", {216}, {3360, 3361}},
        {"the schema with everything in it",
         {6, 216, 215, 217, 219},
         {3358, 3360, 3361, 3363, 3364, 3365, 2041}},
        {"another table", {219}, {3365}},
        {"a table whose owner differs between the two", {220}, {}},
        {"nothing chosen", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Compared without sorting, so the order counts too: grants come in the dump's order,
        // which puts 2041 last although its number is the smallest.
        EXPECT_EQ(privilegeEntries(archive, c.chosen, kept), c.grants);
    }
}

}  // namespace
}  // namespace velkaro
