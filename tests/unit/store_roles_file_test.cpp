/*
 * Checks how a cluster's role script and a database's own entries are split into statements and
 * filtered, how roles and privileges are packed into one file, and how a manifest records such a
 * file. The role tests share kDumpall and pick statements by position, so a statement added or
 * moved there shifts the indices 8, 12 and 13 used below. The codec and manifest tests encode a
 * value, decode the text and compare, then go on to damaged or odd input, where either an error or
 * a fallback value is expected.
 */
#include <gtest/gtest.h>

#include "store/manifest.h"
#include "store/manifest_json.h"
#include "store/roles_file.h"

namespace velkaro {
namespace {

using Kind = RoleStatement::Kind;

// pg_dumpall's role output as PostgreSQL 15 writes it, with names and a comment that hold the
// characters a statement splitter could trip over.
constexpr std::string_view kDumpall = R"(--
-- PostgreSQL database cluster dump
--

\restrict AbC123

SET default_transaction_read_only = off;

SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;

--
-- Roles
--

CREATE ROLE app_owner;
ALTER ROLE app_owner WITH NOSUPERUSER INHERIT NOCREATEROLE NOCREATEDB NOLOGIN NOREPLICATION NOBYPASSRLS;
CREATE ROLE "odd ""name"";
x";
ALTER ROLE "odd ""name"";
x" WITH NOSUPERUSER INHERIT NOCREATEROLE NOCREATEDB NOLOGIN NOREPLICATION NOBYPASSRLS;
CREATE ROLE readers;
COMMENT ON ROLE readers IS 'it''s; a
group -- of readers';
CREATE ROLE unrelated;
SECURITY LABEL FOR "lab" ON ROLE unrelated IS 'x';

--
-- User Config "app_user"
--

ALTER ROLE app_user SET search_path TO 's', 'public';

--
-- Role memberships
--

GRANT readers TO app_user WITH ADMIN OPTION GRANTED BY "odd ""name"";
x";
GRANT readers TO unrelated GRANTED BY postgres;

\unrestrict AbC123
)";

TEST(RolesFile, SplitsPgDumpallOutputIntoStatementsFollowingQuotes) {
    const std::vector<RoleStatement> got = roleStatements(kDumpall);
    struct Want {
        Kind kind;
        std::string role;
        std::string group;
    };
    // One entry per statement, in the order of the text. Comment lines and the \restrict pair
    // yield nothing, so the first entries are the three SETs. Names come back unquoted: "odd
    // ""name"";, a newline and x" turn into one name with single quotes, its semicolon and its
    // newline. COMMENT and SECURITY LABEL count as define for the role they are on. In a
    // membership, role is the member and group is what was granted.
    const std::vector<Want> want = {
        {Kind::session, "", ""},
        {Kind::session, "", ""},
        {Kind::session, "", ""},
        {Kind::create, "app_owner", ""},
        {Kind::define, "app_owner", ""},
        {Kind::create, "odd \"name\";\nx", ""},
        {Kind::define, "odd \"name\";\nx", ""},
        {Kind::create, "readers", ""},
        {Kind::define, "readers", ""},
        {Kind::create, "unrelated", ""},
        {Kind::define, "unrelated", ""},
        {Kind::define, "app_user", ""},
        {Kind::membership, "app_user", "readers"},
        {Kind::membership, "unrelated", "readers"},
    };
    // Stops the test on a mismatch, because the loop and the fixed indices after it read got
    // without a bounds check.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].kind, want[i].kind) << i << ": " << got[i].sql;
        EXPECT_EQ(got[i].role, want[i].role) << i;
        EXPECT_EQ(got[i].group, want[i].group) << i;
    }
    // Index 8 follows three SETs, two statements each for app_owner and the odd name, and CREATE
    // ROLE readers. The semicolon and the -- inside the literal must neither end the statement nor
    // start a comment.
    EXPECT_EQ(got[8].sql, "COMMENT ON ROLE readers IS 'it''s; a\ngroup -- of readers';");
    // While role and group are unquoted, sql keeps the source text as it stood, doubled quotes
    // included, so it can be run again.
    EXPECT_EQ(got[12].sql,
              "GRANT readers TO app_user WITH ADMIN OPTION GRANTED BY \"odd \"\"name\"\";\nx\";");
}

TEST(RolesFile, KeepsOnlyTheNamedRolesAndTheirMemberships) {
    // The session settings stay although they name no role. A membership needs both its member and
    // its group in the set: the grant of readers to unrelated goes, since unrelated is not listed.
    // The grantor does not count, so the other grant stays although the odd name is not listed
    // either. That leaves 3 SETs, 2 statements for readers, 1 for app_user and 1 grant, 7 in all.
    const std::string kept = keptRoleStatements(kDumpall, {"readers", "app_user"});
    EXPECT_EQ(kept,
              "SET default_transaction_read_only = off;\n"
              "SET client_encoding = 'UTF8';\n"
              "SET standard_conforming_strings = on;\n"
              "CREATE ROLE readers;\n"
              "COMMENT ON ROLE readers IS 'it''s; a\ngroup -- of readers';\n"
              "ALTER ROLE app_user SET search_path TO 's', 'public';\n"
              "GRANT readers TO app_user WITH ADMIN OPTION GRANTED BY \"odd \"\"name\"\";\nx\";\n");
    // What is kept reads back as the same statements.
    EXPECT_EQ(roleStatements(kept).size(), 7U);
}

TEST(RolesFile, AMembershipRunAgainNamesNoGrantor) {
    const std::vector<RoleStatement> s = roleStatements(kDumpall);
    // The clause cut here holds a quoted name with a semicolon and a newline, so the cut has to
    // reach the real end of the statement. WITH ADMIN OPTION before it stays, and the closing
    // semicolon is still there.
    EXPECT_EQ(withoutGrantor(s[12]), "GRANT readers TO app_user WITH ADMIN OPTION;");
    EXPECT_EQ(withoutGrantor(s[13]), "GRANT readers TO unrelated;");
    // Without a GRANTED BY clause the statement comes back unchanged, with the quotes around the
    // group's name intact.
    const std::vector<RoleStatement> plain = roleStatements("GRANT \"a b\" TO c;");
    ASSERT_EQ(plain.size(), 1U);
    EXPECT_EQ(withoutGrantor(plain[0]), "GRANT \"a b\" TO c;");
}

TEST(RolesFile, EncodesAndDecodesItsTwoParts) {
    // The explicit length 16 is needed because a plain C string would end at the NUL after PGDMP.
    // The blank line and the "roles 1" line inside the data look like a header, so this only reads
    // back if the parts are cut by their sizes.
    const RolesFile file{"CREATE ROLE a;\n", std::string("PGDMP\0\n\nroles 1\n", 16)};
    const std::string bytes = encodeRolesFile(file);
    // The sizes count bytes: "CREATE ROLE a;" and its newline make 15. The parts follow the blank
    // line directly, roles first, with nothing between them.
    EXPECT_TRUE(bytes.starts_with("velkaro roles file 1\nroles 15\nprivileges 16\n\nCREATE ROLE a;\n"));
    const Result<RolesFile> back = decodeRolesFile(bytes, "x.roles");
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->roles, file.roles);
    EXPECT_EQ(back->privileges, file.privileges);
    // Two empty parts are a valid file, not damage.
    const Result<RolesFile> empty = decodeRolesFile(encodeRolesFile({}), "x.roles");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->roles, "");
}

TEST(RolesFile, RefusesWhatIsNotOne) {
    const std::string good = encodeRolesFile({"ab", "cd"});
    for (const std::string& bad : {
             // Each entry breaks one rule of the format. In the one with the huge size,
             // 18446744073709551615 is 2^64 - 1, and adding 5 in 64 bits wraps round to 4, exactly
             // the length of "abcd". A check that merely compared the sum of the sizes with the
             // bytes present would accept it.
             std::string(), std::string("velkaro roles file 2\nroles 2\nprivileges 2\n\nabcd"),
             good.substr(0, good.size() - 1),                                     // cut short
             good + "e",                                                          // longer
             std::string("velkaro roles file 1\nroles 2\nprivileges 2\nabcd"),    // no blank line
             std::string("velkaro roles file 1\nroles x\nprivileges 2\n\nabcd"),  // no size
             std::string("velkaro roles file 1\nroles 18446744073709551615\nprivileges 5\n\nabcd"),
             std::string("velkaro roles file 1\nprivileges 2\nroles 2\n\nabcd"),  // out of order
         }) {
        const Result<RolesFile> got = decodeRolesFile(bad, "/b/x.roles");
        ASSERT_FALSE(got) << bad;
        // The second argument of decodeRolesFile serves to name the file in the error, and the
        // text is the same whatever was wrong.
        EXPECT_EQ(got.error().text, "/b/x.roles is not a roles file");
        EXPECT_EQ(got.error().kind, ErrorKind::damage);
    }
}

TEST(RolesFile, TheManifestCoversItAndReadsBack) {
    manifest m{
        "2026-12-15T07:14:56Z", "cp-20261215T071456Z-0123456789abcdef.dump", 12, std::string(64, 'a'), 0, {}};
    // Encoded before the roles fields are set, so this text has no roles members. It is the base
    // for the comparison below and the input for the reuse check at the end.
    const std::string plain = encodeManifest(m);
    m.rolesBytes = 4125;
    m.rolesSha256 = std::string(64, 'b');
    const std::string text = encodeManifest(m);
    // The last 4 characters of plain are the closing quote of its last value, a newline, the brace
    // and a newline. Cutting them and putting the quote back shows that the two roles members are
    // appended at the end and that everything before them stays byte for byte the same.
    EXPECT_EQ(text, plain.substr(0, plain.size() - 4) +
                        "\",\n  \"roles_bytes\": 4125,\n  \"roles_sha256\": \"" + std::string(64, 'b') +
                        "\"\n}\n");
    const std::optional<manifest> back = decodeManifest(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Bytes, 12);
    EXPECT_EQ(back->rolesBytes, 4125);
    EXPECT_EQ(back->rolesSha256, std::string(64, 'b'));
    // A record reused for one without them forgets them.
    manifest reused = *back;
    ASSERT_TRUE(decodeManifestInto(plain, reused));
    EXPECT_EQ(reused.rolesSha256, "");
    EXPECT_EQ(reused.rolesBytes, 0);
}

// pg_restore --create's text for a database's own entries, as PostgreSQL 15 writes it.
constexpr std::string_view kDatabaseText = R"(--
-- PostgreSQL database dump
--

\restrict Xy1

SET statement_timeout = 0;
SELECT pg_catalog.set_config('search_path', '', false);

CREATE DATABASE "old db" WITH TEMPLATE = template0 ENCODING = 'UTF8' LOCALE_PROVIDER = libc LOCALE = 'C.UTF-8';

ALTER DATABASE "old db" OWNER TO "app owner";

\connect -reuse-previous=on "dbname='old db'"

COMMENT ON DATABASE "old db" IS 'the ''old db''; ON DATABASE x';

ALTER DATABASE "old db" SET search_path TO 's', 'public';

ALTER ROLE readers IN DATABASE "old db" SET work_mem TO '8MB';

REVOKE CONNECT,TEMPORARY ON DATABASE "old db" FROM PUBLIC;
GRANT CONNECT ON DATABASE "old db" TO readers;

\unrestrict Xy1
)";

TEST(RolesFile, TheDatabasesOwnEntriesNameTheTarget) {
    // The target name is passed already quoted and goes into the statements as given; the owner,
    // in contrast, comes back unquoted.
    const DatabaseStatements got = databaseStatements(kDatabaseText, R"("new""db")");
    EXPECT_EQ(got.owner, "app owner");
    // Creating the database, connecting to it, the set_config call and the change of owner are
    // left out; the owner is reported in its own field instead. The name is replaced where it is
    // an identifier, but 'old db' and ON DATABASE x inside the comment's literal stay as they are.
    const std::vector<std::string> want = {
        "SET statement_timeout = 0;",
        R"(COMMENT ON DATABASE "new""db" IS 'the ''old db''; ON DATABASE x';)",
        R"(ALTER DATABASE "new""db" SET search_path TO 's', 'public';)",
        R"(ALTER ROLE readers IN DATABASE "new""db" SET work_mem TO '8MB';)",
        R"(REVOKE CONNECT,TEMPORARY ON DATABASE "new""db" FROM PUBLIC;)",
        R"(GRANT CONNECT ON DATABASE "new""db" TO readers;)",
    };
    EXPECT_EQ(got.apply, want);
    EXPECT_EQ(databaseStatements("", "x").owner, "");
}

// Retention decides on the four members alone: roles members of another kind never make a record
// undecodable, and never match a roles file either.
TEST(RolesFile, OddRolesMembersLeaveTheRecordDecodableAndMatchNoFile) {
    // Ends in a comma after the four required members, so each case adds its own members and the
    // closing brace.
    const std::string head = R"({"created_at":"2026-12-15T07:14:56Z","archive":"a","bytes":1,"sha256":"x",)";
    // A value of the wrong kind, a fraction or a number too large for 64 bits gives -1 or "-",
    // which no file's size or SHA-256 can equal. A null counts as absent and gives 0 or "". The
    // last case also shows that member names match whatever their letter case.
    const struct {
        std::string members;
        std::int64_t bytes;
        std::string sha256;
    } cases[] = {
        {R"("roles_bytes":4,"roles_sha256":"y")", 4, "y"},
        {R"("roles_bytes":"4","roles_sha256":7)", -1, "-"},
        {R"("roles_bytes":1.5,"roles_sha256":{"a":[1]})", -1, "-"},
        {R"("roles_bytes":99999999999999999999,"roles_sha256":null)", -1, ""},
        {R"("roles_bytes":null,"Roles_SHA256":"z")", 0, "z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        const std::optional<manifest> m = decodeManifest(head + c.members + "}");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->Archive, "a");
        EXPECT_EQ(m->rolesBytes, c.bytes);
        EXPECT_EQ(m->rolesSha256, c.sha256);
    }
    // Tolerance ends at the syntax: a lone minus sign is not a JSON number, and an unclosed string
    // is not JSON, so the whole record is refused.
    EXPECT_FALSE(decodeManifest(head + R"("roles_bytes":-,"roles_sha256":"y"})"));
    EXPECT_FALSE(decodeManifest(head + R"("roles_sha256":"y)"));
}

}  // namespace
}  // namespace velkaro
