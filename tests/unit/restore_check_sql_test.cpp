/*
 * Checks how splitStatements cuts a text of SQL into statements at semicolons, returning either
 * the list or an error that names the statement by number. The first two tests compare complete
 * lists, covering ordinary files and then the lexical cases where a semicolon is hidden; the last
 * one covers refusals.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restore/check_sql.h"

namespace velkaro {
namespace {

// The statements are expected without their closing semicolon and without surrounding white space,
// but with inner line breaks and indentation kept.
struct Case {
    const char* label;
    const char* text;
    std::vector<std::string> statements;
};

// A line comment is removed up to its line break, which stays: the break separates the tokens on
// both sides. Quoted text is copied unchanged, including doubled quotes and dashes. A text of
// comments and space alone is a valid empty list, not an error. $1 opens no dollar quote because a
// tag cannot start with a digit.
TEST(SplitStatements, EndsAtSemicolonsOutsideQuotesAndComments) {
    const Case cases[] = {
        {"nothing", "", {}},
        {"only comments and space", "-- a check file\n\n  -- with nothing in it\n", {}},
        {"one per line", "select true;\nselect 1 = 1;\n", {"select true", "select 1 = 1"}},
        {"several lines each",
         "select count(*) > 0\n  from clusters\n  where true;\n",
         {"select count(*) > 0\n  from clusters\n  where true"}},
        {"two on one line", "select true; select false;", {"select true", "select false"}},
        {"comment lines between",
         "-- first\nselect true;\n-- second; not a statement\nselect false;",
         {"select true", "select false"}},
        {"comment inside a statement",
         "select true -- why; because\n  and true;",
         {"select true \n  and true"}},
        {"semicolon in a string", "select ';' = ';';", {"select ';' = ';'"}},
        {"doubled quote in a string", "select 'it''s; fine' <> '';", {"select 'it''s; fine' <> ''"}},
        {"dashes in a string", "select '--' = '--';", {"select '--' = '--'"}},
        {"semicolon in a quoted identifier", "select true as \"a;b\";", {"select true as \"a;b\""}},
        {"dollar quotes", "select $$a;b$$ <> $x$--;$x$;", {"select $$a;b$$ <> $x$--;$x$"}},
        {"parameter is no dollar quote", "select $1;", {"select $1"}},
        {"windows line ends", "select true;\r\nselect false;\r\n", {"select true", "select false"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = splitStatements(c.text);
        // This has to come before the dereference, since a failed result holds no list.
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, c.statements);
    }
}

// Each case hides a ";" (or what would end a quote early) the way the server's lexer reads it.
TEST(SplitStatements, FollowsTheServersLexicalRules) {
    const Case cases[] = {
        {"block comment", "select /* ; */ true;", {"select   true"}},
        {"block comment between statements",
         "select true; /* select false; */ select 1;",
         {"select true", "select 1"}},
        {"nested block comments", "select /* a /* ; */ still inside; */ true;", {"select   true"}},
        {"line comment marker in a block comment",
         "select /* -- */ true;\nselect false;",
         {"select   true", "select false"}},
        {"block comment marker in a line comment",
         "select true; -- /*\nselect false;",
         {"select true", "select false"}},
        {"comment between tokens", "select/**/true;", {"select true"}},
        {"E string with an escaped quote", "select E'it\\'s;' <> '';", {"select E'it\\'s;' <> ''"}},
        {"e string with an escaped backslash",
         R"(select e'\\' = '\'; select 2;)",
         {R"(select e'\\' = '\')", "select 2"}},
        {"E string with a doubled quote", "select E'a''b;c' <> '';", {"select E'a''b;c' <> ''"}},
        {"standard string keeps its backslash", R"(select '\'; select 2;)", {R"(select '\')", "select 2"}},
        {"word ending in e before a string", "select name'a;b' from t;", {"select name'a;b' from t"}},
        {"doubled quote in an identifier", R"(select 1 as "a"";b";)", {R"(select 1 as "a"";b")"}},
        {"tagged dollar quote holding $$",
         "select $fn$ $$ ; $$ $fn$ <> '';",
         {"select $fn$ $$ ; $$ $fn$ <> ''"}},
        {"dollar inside an identifier",
         "select 1 as a$b$; select 'x$b$;';",
         {"select 1 as a$b$", "select 'x$b$;'"}},
        {"dollar tag with a digit after the first", "select $a1$;$a1$;", {"select $a1$;$a1$"}},
        {"quote inside a dollar body", "select $$it's;$$;", {"select $$it's;$$"}},
        {"comment markers in strings", "select '/*', '--', $$/*$$;", {"select '/*', '--', $$/*$$"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = splitStatements(c.text);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, c.statements);
    }
}

// Anything left after the last semicolon other than comments and space is an error, and so is a
// semicolon with nothing before it. An unclosed quote or comment swallows the rest of the text,
// semicolon included, and is therefore reported as a missing end.
TEST(SplitStatements, RefusesWhatIsNotAStatementList) {
    // Numbers count from 1 and go on past the statements already accepted. In E'\'; the backslash
    // escapes the second quote, so the string stays open, and $y$ does not close what $x$ opened.
    const std::pair<const char*, const char*> cases[] = {
        {"select true", "statement 1 does not end with ';'"},
        {"select true;\nselect false\n-- ;\n", "statement 2 does not end with ';'"},
        {"select ';", "statement 1 does not end with ';'"},
        {";", "statement 1 is empty"},
        {"select /* never closed; true;", "statement 1 does not end with ';'"},
        {"select true; /* a /* b */ still open;", "statement 2 does not end with ';'"},
        {"select E'\\';", "statement 1 does not end with ';'"},
        {"select $x$;$y$;", "statement 1 does not end with ';'"},
        {"/* only */ ;", "statement 1 is empty"},
        {"select true;\n  -- nothing\n;", "statement 2 is empty"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto got = splitStatements(text);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, error);
    }
}

}  // namespace
}  // namespace velkaro
