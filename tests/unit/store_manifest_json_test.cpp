/*
 * Checks how manifest text becomes a record, by running tables of documents through the decoder
 * and comparing what comes back. Grammar rows look at success or failure alone, the field rows
 * compare the four decoded values, and the refusal rows hold documents with a wrong type or bad
 * grammar. Two reading paths exist, a direct one for the exact layout a run writes and a general
 * one, and the last test holds them to the same answers. That test also covers the view entry
 * point, while another reuses one record across two calls to show that nothing carries over.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "store/manifest_json.h"

namespace velkaro {
namespace {

using namespace std::string_literals;

// The grammar, judged through a member the record ignores: every valid JSON value there must
// decode, and every grammar error anywhere must make the whole text fail.
TEST(DecodeManifest, FollowsTheJsonGrammar) {
    // Rows that contain a NUL byte need the s suffix. "{}\0"s is three bytes long and must fail,
    // whereas without the suffix the conversion to std::string stops at the NUL and leaves "{}",
    // which decodes.
    const struct {
        std::string doc;
        bool decodes;
    } cases[] = {
        // structure
        {R"({})", true},
        {"null", true},
        {" \t\r\n{ \t\r\n} \t\r\n", true},
        {" null\n", true},
        {R"({"x":1,"y":2})", true},
        {R"({ "x" : [ ] , "y" : { } })", true},
        {R"({"x":{"a":{"b":[true,false,null,"s",{},[[]]]}}})", true},
        {R"({"":0})", true},
        {R"({"x":{"a":1,"b":[2,{"c":3,"d":4}],"e":5}})", true},
        {R"({"x":{"a":1,2}})", false},
        {R"({"x":{"a":1,"b"}})", false},
        {R"({"x":{"a":1,"b":}})", false},
        {R"({"x":1,"x":[2]})", true},
        {"", false},
        {" ", false},
        {"{", false},
        {"}", false},
        {R"({"x"})", false},
        {R"({"x":})", false},
        {R"({"x" 1})", false},
        {R"({"x"::1})", false},
        {R"({,})", false},
        {R"({"x":1,})", false},
        {R"({"x":1,,"y":2})", false},
        {R"({"x":1 "y":2})", false},
        {R"({"x":[1,]})", false},
        {R"({"x":[,1]})", false},
        {R"({"x":[1,,2]})", false},
        {R"({"x":[1 2]})", false},
        {R"({"x":[1,2})", false},
        {R"({"x":[1,2)", false},
        {R"({"x":{"a":1]})", false},
        {R"({"x":{"a"}})", false},
        {R"({"x":{1:2}})", false},
        {R"({x:1})", false},
        {R"({'x':1})", false},
        {R"({"x":'s'})", false},
        // literals
        {R"({"x":true,"y":false,"z":null})", true},
        {R"({"x":tru})", false},
        {R"({"x":True})", false},
        {R"({"x":nulll})", false},
        {"nul", false},
        {"NULL", false},
        {R"({"x":undefined})", false},
        // numbers: any size is fine where nothing is converted
        {R"({"x":[0,-0,1,-1,0.5,-1.5e+10,1E-2,0e0,2E+00]})", true},
        {R"({"x":123456789012345678901234567890123456789e999999999})", true},
        {R"({"x":-0.000000000000000000000000000000000000001})", true},
        {R"({"x":01})", false},
        {R"({"x":-01})", false},
        {R"({"x":00})", false},
        {R"({"x":-})", false},
        {R"({"x":1.})", false},
        {R"({"x":1.e5})", false},
        {R"({"x":.5})", false},
        {R"({"x":1e})", false},
        {R"({"x":1e+})", false},
        {R"({"x":+1})", false},
        {R"({"x":0x10})", false},
        {R"({"x":NaN})", false},
        {R"({"x":-Infinity})", false},
        {R"({"x":1_000})", false},
        // strings
        {R"({"x":"\"\\\/\b\f\n\r\t\u00e9\u00E9"})", true},
        {R"({"x":"\ud800"})", true},
        {R"({"x":"\udc00\ud800x"})", true},
        {"{\"x\":\"\xff\xfe\xc0\x80\xed\xa0\x80\"}", true},
        {"{\"x\":\"caf\xc3\xa9\"}", true},
        {R"({"x":"\x41"})", false},
        {R"({"x":"\a"})", false},
        {R"({"x":"\U0041"})", false},
        {R"({"x":"\u12"})", false},
        {R"({"x":"\u12g4"})", false},
        {R"({"x":"\u"})", false},
        {R"({"x":"\ud800\u12"})", false},
        {R"({"x":"\)", false},
        {R"({"x":"abc})", false},
        {R"({"x":"abc)", false},
        {"{\"x\":\"a\tb\"}", false},
        {"{\"x\":\"a\nb\"}", false},
        {"{\"x\":\"a\x1f\"}", false},
        {"{\"x\":\"a\0b\"}"s, false},
        {"{\"x\":\"a\x7f\"}", true},
        // what follows the value
        {R"({} x)", false},
        {R"({}{})", false},
        {R"({} null)", false},
        {R"(null null)", false},
        {R"({}})", false},
        {"{}\0"s, false},
        // white space is the four JSON characters and nothing else
        {"\f{}", false},
        {"{}\f", false},
        {"{\"x\":\f1}", false},
        {"\v{}", false},
        {"{\"x\"\v:1}", false},
        {"\xc2\xa0{}", false},
        {"\xef\xbb\xbf{}", false},  // byte order mark
        // comments
        {R"({/* c */})", false},
        {"{} // c", false},
        {"{\"x\":1 # c\n}", false},
        // the top-level value must be an object or null
        {R"([])", false},
        {R"([{}])", false},
        {R"("s")", false},
        {R"(1)", false},
        {R"(true)", false},
        {R"(false)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        // Only success is compared, because x is not a field of the record and leaves nothing to
        // inspect. A new row that uses a known member name would also be judged by that member's
        // type rules.
        EXPECT_EQ(decodeManifest(c.doc).has_value(), c.decodes);
    }
}

TEST(DecodeManifest, DeepNestingCostsNoStack) {
    // A reader that called itself once per level would need 100,000 frames here, about 10 MB at a
    // mere 100 bytes each, so such a change tends to show up as a crash of the test program rather
    // than a failed expectation.
    const std::size_t depth = 100'000;
    // Leaves the outer object and all the arrays open, so each expectation below supplies its own
    // closing text.
    const std::string open = R"({"x":)" + std::string(depth, '[');
    // The member after the arrays is accepted only if the reader has counted its way back to the
    // outer object by then.
    EXPECT_TRUE(decodeManifest(open + std::string(depth, ']') + R"(,"archive":"a"})"));
    // One bracket short: the brace arrives while the outermost array is still open, so the kinds
    // of the open containers matter and not just their number.
    EXPECT_FALSE(decodeManifest(open + std::string(depth - 1, ']') + "}"));
    std::string objects = R"({"x":)";
    for (std::size_t i = 0; i < depth; ++i)
        objects += R"({"k":)";
    // The 1 is the value of the innermost k. The repeated braces close the k objects and the last
    // one closes the outer object, which is exactly what the next expectation lacks.
    EXPECT_TRUE(decodeManifest(objects + "1" + std::string(depth, '}') + "}"));
    EXPECT_FALSE(decodeManifest(objects + "1" + std::string(depth, '}')));
}

// Expected values in the order created_at, archive, bytes, sha256, which the brace lists in the
// rows depend on. An absent or null member is written as "" or 0, so the two cases look alike in
// the result.
struct Fields {
    std::string createdAt, archive;
    std::int64_t bytes;
    std::string sha256;
};

TEST(DecodeManifest, ReadsTheFourFields) {
    const struct {
        std::string doc;
        Fields want;
    } cases[] = {
        {"{\n  \"created_at\": \"2026-12-15T07:14:56Z\",\n  \"archive\": \"cp-a.dump\",\n"
         "  \"bytes\": 1234567,\n  \"sha256\": \"00ff\"\n}\n",
         {"2026-12-15T07:14:56Z", "cp-a.dump", 1234567, "00ff"}},
        {"null", {"", "", 0, ""}},
        {R"({})", {"", "", 0, ""}},
        {R"({"x":{"archive":5},"y":[{"bytes":"no"}]})", {"", "", 0, ""}},
        // names ignore ASCII case, after unescaping
        {R"({"CREATED_AT":"c","Archive":"a","bYtEs":5,"SHA256":"s"})", {"c", "a", 5, "s"}},
        {R"({"\u0061rchive":"a","\u0042ytes":7})", {"", "a", 7, ""}},
        {R"({"archive ":"a","archivé":"b","archive\u0000":"c","arch":"d"})", {"", "", 0, ""}},
        // the last occurrence counts, a null one included
        {R"({"archive":"a","archive":"b"})", {"", "b", 0, ""}},
        {R"({"archive":"a","Archive":null})", {"", "", 0, ""}},
        {R"({"bytes":5,"bytes":null})", {"", "", 0, ""}},
        {R"({"created_at":null,"archive":null,"bytes":null,"sha256":null})", {"", "", 0, ""}},
        // bytes: an integer within int64, sign allowed
        {R"({"bytes":-0})", {"", "", 0, ""}},
        {R"({"bytes":-5})", {"", "", -5, ""}},
        {R"({"bytes":9223372036854775807})", {"", "", 9223372036854775807, ""}},
        {R"({"bytes":-9223372036854775808})", {"", "", INT64_MIN, ""}},
        // strings are unescaped; what is not Unicode reads as U+FFFD
        {R"({"archive":"a\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac"})",
         {"", "a\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac", 0, ""}},
        {R"({"archive":"a\u0000b"})", {"", "a\0b"s, 0, ""}},
        {R"({"archive":"\ud83d\ude00"})", {"", "\xf0\x9f\x98\x80", 0, ""}},
        {R"({"archive":"\ud800"})", {"", "\xef\xbf\xbd", 0, ""}},
        {R"({"archive":"\ud800\ud800\udc00"})", {"", "\xef\xbf\xbd\xf0\x90\x80\x80", 0, ""}},
        {R"({"archive":"\udc00\ud800x"})", {"", "\xef\xbf\xbd\xef\xbf\xbdx", 0, ""}},
        {R"({"archive":"\ud800\ue000"})", {"", "\xef\xbf\xbd\xee\x80\x80", 0, ""}},
        {"{\"archive\":\"caf\xc3\xa9\"}", {"", "caf\xc3\xa9", 0, ""}},
        {"{\"archive\":\"\xff\xc3\"}", {"", "\xef\xbf\xbd\xef\xbf\xbd", 0, ""}},
        {"{\"archive\":\"\xed\xa0\x80\"}", {"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 0, ""}},
        {"{\"archive\":\"\xf0\x9f\x98\x80\xf4\x90\x80\x80\"}",
         {"", "\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 0, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        const auto m = decodeManifest(c.doc);
        // Ends the whole test at the first row that fails to decode, since the lines below
        // dereference m.
        ASSERT_TRUE(m);
        EXPECT_EQ(m->CreatedAt, c.want.createdAt);
        EXPECT_EQ(m->Archive, c.want.archive);
        EXPECT_EQ(m->Bytes, c.want.bytes);
        EXPECT_EQ(m->SHA256, c.want.sha256);
    }
}

TEST(DecodeManifest, RefusesAWrongTypeForAKnownMember) {
    // For bytes the spelling decides, not the value: 1e3 equals 1000 yet is refused for its
    // exponent, and 1.0 for its fraction. The two nineteen-digit rows lie one step outside int64
    // on either side. Null is missing here because it is accepted for all four members.
    const std::string cases[] = {
        R"({"bytes":1.0})",
        R"({"bytes":1e3})",
        R"({"bytes":0.5})",
        R"({"bytes":9223372036854775808})",
        R"({"bytes":-9223372036854775809})",
        R"({"bytes":100000000000000000000})",
        R"({"bytes":"5"})",
        R"({"bytes":true})",
        R"({"bytes":[]})",
        R"({"BYTES":{}})",
        R"({"archive":5})",
        R"({"archive":true})",
        R"({"archive":[]})",
        R"({"archive":{}})",
        R"({"created_at":1})",
        R"({"Sha256":false})",
        R"({"archive":1,"archive":"a"})",  // a later good value does not excuse an earlier one
        R"({"archive":"a","x":01})",
    };
    for (const std::string& doc : cases) {
        SCOPED_TRACE(doc);
        EXPECT_FALSE(decodeManifest(doc));
    }
}

TEST(DecodeManifestInto, StartsFromAnEmptyRecordEachTime) {
    manifest m;
    ASSERT_TRUE(decodeManifestInto(R"({"created_at":"c","archive":"a","bytes":3,"sha256":"s"})", m));
    // The second text names archive alone. If the call merged into m instead of resetting it,
    // created_at would still read "c" and bytes 3.
    ASSERT_TRUE(decodeManifestInto(R"({"archive":"b"})", m));
    EXPECT_EQ(m.CreatedAt, "");
    EXPECT_EQ(m.Archive, "b");
    EXPECT_EQ(m.Bytes, 0);
    EXPECT_EQ(m.SHA256, "");
}

// A run's own layout is read without a copy, everything else by the general reading. Each
// variant of that layout, one byte or one value changed, must read as the general reading reads
// it (reached by a leading space, which leaves the layout behind), through both entry points.
TEST(DecodeManifest, TheRunsLayoutReadsAsAnyOther) {
    const std::string created = "2026-12-15T07:14:56Z";
    const std::string archive = "cp-20261215T071456Z-0123456789abcdef.dump";
    const std::string sha = std::string(64, 'a');
    // Takes bytes as text so that rows can insert things that are not numbers. The spacing has to
    // stay identical to what encodeManifest writes; otherwise the documents would no longer match
    // the run's layout and the comparison would test the general reading against itself.
    const auto layout = [](const std::string& c, const std::string& a, const std::string& b,
                           const std::string& h) {
        return "{\n  \"created_at\": \"" + c + "\",\n  \"archive\": \"" + a + "\",\n  \"bytes\": " + b +
               ",\n  \"sha256\": \"" + h + "\"\n}\n";
    };
    std::vector<std::string> docs = {layout(created, archive, "1234567", sha)};
    // Every byte that ends a plain run, and its neighbours, at every place of every string (the
    // reading takes eight bytes at a time, so every offset within eight counts).
    const std::string bytesAt = "\x00\x01\x1f\x20\x21\x22\x5c\x7e\x7f\x80\xc3\xff"s;
    // The order fixes the index that the lambda below takes: 0 for created_at, 1 for archive, 2
    // for sha256.
    const std::array<std::string, 3> strings = {created, archive, sha};
    // The layout with string `field` replaced by `value`.
    const auto with = [&](std::size_t field, const std::string& value) {
        std::array<std::string, 3> s = strings;
        s[field] = value;
        return layout(s[0], s[1], "9", s[2]);
    };
    // The strings are 20, 41 and 64 bytes long, which gives 21 + 42 + 65 = 128 positions. Each
    // adds twelve changed strings and one shortened one, 1664 documents in all.
    for (std::size_t field = 0; field < strings.size(); ++field) {
        const std::string& value = strings[field];
        // The bound includes value.size(), where there is no byte to replace and b is appended
        // instead, making the string one byte longer than usual.
        for (std::size_t at = 0; at <= value.size(); ++at) {
            for (const char b : bytesAt) {
                std::string v = value;
                if (at < v.size())
                    v[at] = b;
                else
                    v += b;
                docs.push_back(with(field, v));
            }
            // Shortened strings run from the empty one, at position 0, up to the unchanged value.
            docs.push_back(with(field, value.substr(0, at)));
        }
    }
    docs.push_back(layout(created, R"(a\u0041\"b)", "9", sha));  // escapes
    // The long numbers sit around the places where digit counting or overflow checks can go wrong:
    // eighteen digits, nineteen digits, the int64 maximum and one more. 18446744073709551617 is
    // 2^64 + 1 and would pass as 1 if the arithmetic wrapped. " 1" and "1 " are valid JSON that
    // merely departs from the layout.
    for (const char* bytes : {"0", "00", "01", "-0", "-1", "1.0", "1e3", "+1", "", " 1", "999999999999999999",
                              "1000000000000000000", "9223372036854775807", "9223372036854775808",
                              "99999999999999999999", "18446744073709551617", "1 ", "0x1"})
        docs.push_back(layout(created, archive, bytes, sha));
    // A copy, not a reference, because the push_back calls below may reallocate docs.
    const std::string base = docs.front();
    // Replaces the final newline, so "" ends the text at the brace and "\n" restores the original.
    for (const char* tail : {"", "\n", " ", "\r\n", "x", "\n\n", "}"})
        docs.push_back(base.substr(0, base.size() - 1) + tail);
    // Drops the closing "\n}\n" and puts it back behind one space, which is valid JSON but one
    // byte off the layout.
    docs.push_back(base.substr(0, base.size() - 3) + " \n}\n");
    // A different letter case keeps the length of the name, so only comparing its bytes tells it
    // from the layout.
    docs.push_back("{\n  \"created_at\": \"" + created + "\",\n  \"Archive\": \"" + archive +
                   "\",\n  \"bytes\": 1,\n  \"sha256\": \"" + sha + "\"\n}\n");

    for (const std::string& doc : docs) {
        SCOPED_TRACE(doc);
        const std::optional<manifest> general = decodeManifest(" " + doc);
        const std::optional<manifest> got = decodeManifest(doc);
        ManifestView view;
        // Declared beside view so that it, like doc, outlives the comparisons on view below.
        manifest spare;
        const bool viewed = decodeManifestView(doc, view, spare);
        ASSERT_EQ(got.has_value(), general.has_value());
        ASSERT_EQ(viewed, general.has_value());
        // Both readings refused the document, so there are no values to compare. Past this line
        // got holds a record too, because the assertion above matched it to general.
        if (!general) continue;
        EXPECT_EQ(got->CreatedAt, general->CreatedAt);
        EXPECT_EQ(got->Archive, general->Archive);
        EXPECT_EQ(got->Bytes, general->Bytes);
        EXPECT_EQ(got->SHA256, general->SHA256);
        EXPECT_EQ(view.createdAt, general->CreatedAt);
        EXPECT_EQ(view.archive, general->Archive);
        EXPECT_EQ(view.bytes, general->Bytes);
        EXPECT_EQ(view.sha256, general->SHA256);
    }
}

}  // namespace
}  // namespace velkaro
