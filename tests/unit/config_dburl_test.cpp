#include <gtest/gtest.h>

#include <span>
#include <string_view>
#include <utility>

#include "config/dburl.h"

namespace velkaro {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kBadUrl = "DATABASE_URL must be a PostgreSQL URL with a host";

struct Case {
    std::string_view url;
    std::string_view conn;
    std::string_view password;
};

void expectSplits(std::span<const Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Result<PgTarget> got = pgConnWithoutPassword(c.url);
        if (!got) {
            ADD_FAILURE() << "refused: " << got.error().text;
            continue;
        }
        EXPECT_EQ(got->connString, c.conn);
        EXPECT_EQ(got->password, c.password);
    }
}

TEST(PgConnWithoutPassword, SchemeAndAuthority) {
    const Case cases[] = {
        {"postgres://db1", "postgres://db1", ""},
        {"postgresql://db1:5432/control", "postgresql://db1:5432/control", ""},
        {"POSTGRESQL://db1/control", "postgresql://db1/control", ""},
        {"PostGres://DB1.Example/control", "postgres://DB1.Example/control", ""},
        // A port alone is a host-and-port text; so is a colon with no digits after it.
        {"postgres://:5432/control", "postgres://:5432/control", ""},
        {"postgres://db1:/control", "postgres://db1:/control", ""},
        {"postgres://::1/control", "postgres://::1/control", ""},
        {"postgres://[::1]:5432/control", "postgres://[::1]:5432/control", ""},
        {"postgres://[]", "postgres://[]", ""},
        {"postgres://[fe80::1%25eth0]:5432/control", "postgres://[fe80::1%25eth0]:5432/control", ""},
        // Zone escapes: an escaped letter comes out plain, an escaped space stays escaped.
        {"postgres://[fe80::1%25%65th%200]/control", "postgres://[fe80::1%25eth%200]/control", ""},
        {"postgres://[fe80::1%25a%5Db]/control", "postgres://[fe80::1%25a]b]/control", ""},
        // A raw non-ASCII zone byte is read but comes back as an escape that a zone may not hold,
        // so this one result does not read back.
        {"postgres://[fe80::1%25\xC3\xA9]", "postgres://[fe80::1%25%C3%A9]", ""},
        // Host escapes come back upper-case; raw non-ASCII comes back escaped.
        {"postgres://b%c3%bccher.example/control", "postgres://b%C3%BCcher.example/control", ""},
        {"postgres://b\xC3\xBC"
         "cher.example/control",
         "postgres://b%C3%BCcher.example/control", ""},
        {"postgres://db%251/control", "postgres://db%251/control", ""},
        {"postgres://<db>\"!$&'()*+,;=[x]/control", "postgres://<db>\"!$&'()*+,;=[x]/control", ""},
    };
    expectSplits(cases);
}

TEST(PgConnWithoutPassword, UserInformation) {
    const Case cases[] = {
        {"postgres://backup@db1/control", "postgres://backup@db1/control", ""},
        {"postgres://backup:s3cret@db1/control", "postgres://backup@db1/control", "s3cret"},
        // Percent-decoded, and "+" is no space here.
        {"postgres://backup:s%40c%2fr+t%25@db1/control", "postgres://backup@db1/control", "s@c/r+t%"},
        {"postgres://backup:a:b@c@db1", "postgres://backup@db1", "a:b@c"},
        {"postgres://backup:@db1", "postgres://backup@db1", ""},
        {"postgres://:s3cret@db1", "postgres://@db1", "s3cret"},
        {"postgres://@db1", "postgres://@db1", ""},
        // The user name is written from its decoded form.
        {"postgres://b%61ckup@db1", "postgres://backup@db1", ""},
        {"postgres://a%3Ab:pw@db1", "postgres://a%3Ab@db1", "pw"},
        {"postgres://a@b:pw@db1", "postgres://a%40b@db1", "pw"},
        {"postgres://j%c3%bcrgen!$&'()*+,;=~@db1", "postgres://j%C3%BCrgen%21$&%27%28%29%2A+,;=~@db1", ""},
        {"postgres://%2F%3F%23%25@db1", "postgres://%2F%3F%23%25@db1", ""},
    };
    expectSplits(cases);
}

TEST(PgConnWithoutPassword, PasswordParameter) {
    const Case cases[] = {
        {"postgres://backup@db1/control?password=s3cret", "postgres://backup@db1/control", "s3cret"},
        {"postgres://backup:user@db1/control?password=query&sslmode=require",
         "postgres://backup@db1/control?sslmode=require", "query"},
        // An empty parameter, with or without "=", does not hide the user-information password.
        {"postgres://backup:user@db1/control?password=", "postgres://backup@db1/control", "user"},
        {"postgres://backup:user@db1/control?password&x=1", "postgres://backup@db1/control?x=1", "user"},
        // The first value decides, even when it is empty; every value goes.
        {"postgres://db1?password=first&a=1&password=second", "postgres://db1?a=1", "first"},
        {"postgres://backup:user@db1?password=&password=second", "postgres://backup@db1", "user"},
        // A malformed piece is dropped before it can count as the first value.
        {"postgres://db1?password=%zz&password=second", "postgres://db1", "second"},
        {"postgres://db1?password=a+b%2Bc%26d", "postgres://db1", "a b+c&d"},
        // A raw "@" in a value is no stray password, with or without user information.
        {"postgres://db1/control?password=p@ss", "postgres://db1/control", "p@ss"},
        {"postgres://db1?pass%77ord=s3cret", "postgres://db1", "s3cret"},
        {"postgres://db1?%70%61%73%73%77%6F%72%64=s3cret", "postgres://db1", "s3cret"},
        // Only the exact decoded key matches.
        {"postgres://db1?Password=s3cret", "postgres://db1?Password=s3cret", ""},
        {"postgres://db1?password%20=s3cret", "postgres://db1?password+=s3cret", ""},
        {"postgres://db1?password=s3cret;x=1", "postgres://db1", ""},
        {"postgres://db1?password=%3Bs3cret", "postgres://db1", ";s3cret"},
        // The password is not a query parameter inside a fragment.
        {"postgres://db1#password=s3cret", "postgres://db1#password=s3cret", ""},
    };
    expectSplits(cases);
}

TEST(PgConnWithoutPassword, ShownFormHasNoKeyPassphrase) {
    const Case cases[] = {
        {"postgres://backup:pw@db1/control?sslmode=require&sslpassword=k3y",
         "postgres://backup@db1/control?sslmode=require", "pw"},
        {"postgres://db1?sslpass%77ord=k3y&sslpassword=again", "postgres://db1", ""},
        {"postgres://db1/control", "postgres://db1/control", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Result<PgTarget> got = pgConnWithoutPassword(c.url);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->shown, c.conn);
        EXPECT_EQ(got->password, c.password);
    }
    // The connection itself still uses the passphrase.
    EXPECT_EQ(pgConnWithoutPassword("postgres://db1?sslpassword=k3y")->connString,
              "postgres://db1?sslpassword=k3y");
}

TEST(HidePasswords, EveryFormThatMayStandInAMessage) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"not expected: --target=postgresql://u:s3cret@db1/x",
         "not expected: --target=postgresql://u:****@db1/x"},
        // A password that needed escaping but was not: everything up to the last "@" goes.
        {"postgres://backup:/Secr3t@db/x more", "postgres://backup:****@db/x more"},
        {"postgres://u:a@b@db1/x", "postgres://u:****@db1/x"},
        {"postgres://u@db1/x?sslmode=require", "postgres://u@db1/x?sslmode=require"},
        {"postgres://db1/x?a=1&password=s3cret&sslpassword=k3y&b=2",
         "postgres://db1/x?a=1&password=****&sslpassword=****&b=2"},
        {"host=db1 PASSWORD='s3 cr\\'et' user=u", "host=db1 PASSWORD=**** user=u"},
        {"\"password=s3cret\" x", "\"password=****\" x"},
        // Only a whole keyword counts.
        {"mypassword=visible", "mypassword=visible"},
        {"no secret here", "no secret here"},
    };
    for (const auto& [text, hidden] : cases)
        EXPECT_EQ(hidePasswords(text), hidden) << text;
}

TEST(PgConnWithoutPassword, QueryComesBackCanonical) {
    const Case cases[] = {
        {"postgres://backup@db1/control?sslmode=require&application_name=nightly%20run",
         "postgres://backup@db1/control?application_name=nightly+run&sslmode=require", ""},
        // Sorted by decoded key in byte order, values of one key kept in their order.
        {"postgres://db1?b=2&a=1&b=1&A=0", "postgres://db1?A=0&a=1&b=2&b=1", ""},
        {"postgres://db1?%C3%A9=1&z=2", "postgres://db1?z=2&%C3%A9=1", ""},
        {"postgres://db1?k=%7e-._*/:@!$'()", "postgres://db1?k=~-._%2A%2F%3A%40%21%24%27%28%29", ""},
        {"postgres://db1?k=a%20b+c%2B", "postgres://db1?k=a+b+c%2B", ""},
        {"postgres://db1?sslmode", "postgres://db1?sslmode=", ""},
        {"postgres://db1?=v&==", "postgres://db1?=v&=%3D", ""},
        {"postgres://db1?&&a=1&&", "postgres://db1?a=1", ""},
        {"postgres://db1?&", "postgres://db1", ""},
        // A raw ";" drops its piece; an escaped one survives.
        {"postgres://db1?a=1;b=2&c=3", "postgres://db1?c=3", ""},
        {"postgres://db1?a=1%3Bb=2", "postgres://db1?a=1%3Bb%3D2", ""},
        {"postgres://db1?a=%zz&b%=1&c=%4", "postgres://db1", ""},
        // A lone "?" stays; a "?" with another one before it starts a query.
        {"postgres://db1/control?", "postgres://db1/control?", ""},
        {"postgres://db1/control?#frag", "postgres://db1/control?#frag", ""},
        {"postgres://db1??", "postgres://db1?%3F=", ""},
        {"postgres://db1/a?b?", "postgres://db1/a?b%3F=", ""},
        {"postgres://db1?password=s3cret", "postgres://db1", "s3cret"},
        {"postgres://db1?x=\xC3\xA9 \x7E", "postgres://db1?x=%C3%A9+~", ""},
    };
    expectSplits(cases);
}

TEST(PgConnWithoutPassword, PathAndFragment) {
    const Case cases[] = {
        // Written as given when every byte may stand raw, escapes included.
        {"postgres://db1/control", "postgres://db1/control", ""},
        {"postgres://u@db1/a%2Fb/%7e/[x]:@!$&'()*+,;=", "postgres://u@db1/a%2Fb/%7e/[x]:@!$&'()*+,;=", ""},
        {"postgres://db1/", "postgres://db1/", ""},
        // Otherwise rebuilt from the decoded path.
        {"postgres://db1/control db", "postgres://db1/control%20db", ""},
        {"postgres://db1/a%2Fb c%41", "postgres://db1/a/b%20cA", ""},
        {"postgres://u@db1/[a] b\"^:@%3f", "postgres://u@db1/%5Ba%5D%20b%22%5E:@%3F", ""},
        {"postgres://db1/a%40b#c%40d", "postgres://db1/a%40b#c%40d", ""},
        {"postgres://db1/caf\xC3\xA9", "postgres://db1/caf%C3%A9", ""},
        {"postgres://db1/a+b c", "postgres://db1/a+b%20c", ""},
        {"postgres://db1/control#", "postgres://db1/control", ""},
        {"postgres://db1/control#it's/?x=%41", "postgres://db1/control#it's/?x=%41", ""},
        {"postgres://db1/control#it's here!", "postgres://db1/control#it%27s%20here!", ""},
        {"postgres://db1/control#a#b", "postgres://db1/control#a%23b", ""},
        {"postgres://db1/control#a+b c", "postgres://db1/control#a+b%20c", ""},
        // Control bytes are only refused before the fragment.
        {"postgres://db1/control#x\n", "postgres://db1/control#x%0A", ""},
        {"postgres://db1/control#\x7F\t", "postgres://db1/control#%7F%09", ""},
    };
    expectSplits(cases);
}

TEST(PgConnWithoutPassword, RefusedWithTheOneMessage) {
    const std::string_view refused[] = {
        "",
        "db1",
        "postgres",
        "://db1",
        ":postgres://db1",
        " postgres://db1",
        "1postgres://db1",
        "postgres ://db1",
        "postgre://db1",
        "pgsql://db1",
        "mysql://db1",
        "postgresql+ssl://db1",
        // No authority, or an empty host.
        "postgres:db1",
        "postgres:/db1/control",
        "postgres://",
        "postgres:///control",
        "postgres:///control?host=/var/run/postgresql",
        "postgres://?host=db1",
        "postgres://#db1",
        "postgres://backup@",
        "postgres://backup:s3cret@/control",
        // Control bytes before the fragment.
        "postgres://db1/control\n",
        "postgres://db1/control\r\n",
        "postgres://db1/con\ttrol",
        "postgres://db1/control\x7F",
        "postgres://db1/control\0"sv,
        "postgres://db1/control?a=\x01",
        "postgres://db1/control\n#frag",
        // User information.
        "postgres://back up@db1",
        "postgres://backup:s3c^ret@db1",
        "postgres://backup:s3c[ret]@db1",
        "postgres://backup:s3c\"ret@db1",
        "postgres://backup:s3c\\ret@db1",
        "postgres://j\xC3\xBCrgen@db1",
        "postgres://backup:100%@db1",
        "postgres://backup:s%zz@db1",
        "postgres://backup:s3c/ret@db1/control",
        // Host and port.
        "postgres://db1:54x2/control",
        "postgres://db1:-1",
        "postgres://[::1",
        "postgres://[::1]x",
        "postgres://[::1]:5x",
        "postgres://[::1]%25",
        "postgres://db 1/control",
        "postgres://db^1",
        "postgres://db{1}",
        "postgres://db|1",
        "postgres://db\\1",
        "postgres://db`1",
        "postgres://d%62",
        "postgres://%2Fvar%2Frun%2Fpostgresql/control",
        "postgres://db%2",
        "postgres://[fe80::1%25eth%2F0]",
        "postgres://[fe80::1%25eth%C3%A90]",
        "postgres://[fe80::1%25eth 0]",
        "postgres://[fe80::1%25eth%zz]",
        // No user information, yet a raw "@" after the host: the rest of a password with an
        // unescaped "/", "#" or "?" that would otherwise reach pg_dump's arguments.
        "postgres://backup:/Secr3t@db/control",
        "postgres://backup:12#ab/cd@db/control",
        "postgres://backup:?ab@db/control",
        "postgres://backup:?x=1&ab@db=2",
        "postgres://db1/control#a@b",
        // Path and fragment escapes.
        "postgres://db1/control%zz",
        "postgres://db1/control%4",
        "postgres://db1/control#%zz",
    };
    for (const std::string_view url : refused) {
        SCOPED_TRACE(url);
        Result<PgTarget> got = pgConnWithoutPassword(url);
        ASSERT_FALSE(got.has_value()) << got->connString;
        EXPECT_EQ(got.error().text, kBadUrl);
        EXPECT_EQ(got.error().cause, nullptr);
    }
}

// The connection string is itself a URL that reads back to the same text with no password,
// so nothing that looked like a password survives in it.
TEST(PgConnWithoutPassword, ConnectionStringReadsBackUnchanged) {
    const std::string_view urls[] = {
        "POSTGRESQL://j%c3%bcrgen!*:s3cret@[fe80::1%25en%200]:5432/a b?password=x&k=%3B+&z&=#it's here",
        "postgres://:p@b%C3%BC:1/%2F?password=&password=y&q=a%26b#x#y",
        "postgres://backup:s3cret@db1?",
    };
    for (const std::string_view url : urls) {
        SCOPED_TRACE(url);
        Result<PgTarget> first = pgConnWithoutPassword(url);
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(first->password.empty());
        Result<PgTarget> again = pgConnWithoutPassword(first->connString);
        ASSERT_TRUE(again.has_value()) << first->connString;
        EXPECT_EQ(again->connString, first->connString);
        EXPECT_EQ(again->password, "");
    }
}

}  // namespace
}  // namespace velkaro
