// The text codecs of age keys and headers: canonical unpadded base64, Bech32, and the key files.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "age/base64.h"
#include "age/bech32.h"
#include "age/keys.h"
#include "age_support.h"

namespace velkaro::age {
namespace {

using testing::bytes;

// The iterator pair converts each char to unsigned char, so "\xff" becomes 255 and compares equal
// to a decoded byte even where char is signed.
std::vector<unsigned char> vec(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(AgeBase64, EncodesWithoutPaddingAndDecodesBack) {
    struct Case {
        const char* plain;
        const char* encoded;
    };
    // Lengths 0 to 6 go through each remainder modulo 3 twice or more. The last case reaches the
    // end of the alphabet: 0xff 0xfe splits into 111111 111111 1110 plus two zero bits, which is
    // 63, 63, 56, or "//4".
    const Case kCases[] = {
        {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(encodeBase64(bytes(c.plain)), c.encoded);
        const Result<std::vector<unsigned char>> decoded = decodeBase64(c.encoded);
        // Dereferencing below needs a value, so a failed decode has to end the test here.
        ASSERT_TRUE(decoded) << decoded.error().text;
        EXPECT_EQ(*decoded, vec(c.plain));
    }
}

TEST(AgeBase64, RefusesAnythingButTheCanonicalForm) {
    // The unused-bits cases differ from a good text only in bits that carry no data. "Zh" ends in
    // h = 33 = 100001, and only its top two bits belong to the byte, so the low four must be zero.
    // "Zg" ends in 100000. Accepting both would give one byte string several spellings.
    const char* const kRejected[] = {
        "Zg==",      // padding
        "Zm8=",      // padding
        "Z",         // 4n+1 characters
        "Zm9vY",     // 4n+1 characters
        "Zh",        // unused bits set: "f" is "Zg"
        "Zm9",       // unused bits set: "fo" is "Zm8"
        "Zm9v\n",    // line feed
        "Zm 9v",     // space
        "Zm9-",      // URL alphabet
        "Zm9_",      // URL alphabet
        "Zm9v\r",    // carriage return
        "\xc3\xa9",  // non-ASCII
    };
    for (const char* text : kRejected) {
        SCOPED_TRACE(text);
        const Result<std::vector<unsigned char>> decoded = decodeBase64(text);
        ASSERT_FALSE(decoded);
        // One error text serves every kind of damage, so the table holds inputs only.
        EXPECT_EQ(decoded.error().text, "invalid base64");
    }
}

TEST(AgeBech32, RoundTripsDataOfEveryLength) {
    // Each remainder modulo 5 occurs many times, so each possible amount of padding is met. The
    // range also goes past the 90 characters that BIP 173 allows: 70 bytes make 112 groups, and
    // with "age", the separator and the checksum that is 122 characters. A length limit in the
    // decoder would fail this test.
    for (std::size_t size = 0; size <= 70; ++size) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> data(size);
        // 37 is odd, so these bytes are all different within the range: 11, 48, 85 and so on,
        // wrapping at i = 7, where 270 becomes 14. A swapped or lost byte therefore shows in the
        // comparison.
        for (std::size_t i = 0; i < size; ++i)
            data[i] = static_cast<unsigned char>(i * 37 + 11);
        const std::string text = encodeBech32("age", data);
        // Each text is tried as encoded and wholly in upper case, since Bech32 allows either but
        // no mixture. The digits, including the separator "1", are unchanged by toupper.
        for (const std::string& form : {text, [&] {
                                            std::string upper = text;
                                            for (char& c : upper)
                                                c = static_cast<char>(std::toupper(c));
                                            return upper;
                                        }()}) {
            const Result<Bech32> decoded = decodeBech32(form);
            ASSERT_TRUE(decoded) << decoded.error().text;
            // The human-readable part comes back in lower case for the upper-case form too, so
            // callers compare against one spelling.
            EXPECT_EQ(decoded->hrp, "age");
            EXPECT_EQ(decoded->data, data);
        }
    }
}

TEST(AgeBech32, AcceptsPublishedValidStrings) {
    struct Case {
        const char* text;
        const char* hrp;
        std::size_t size;
    };
    // The size follows from the characters between the separator and the six of the checksum.
    // "A12UEL5L" has none, so its data is empty. The "abcdef" string has 32, which is 160 bits or
    // 20 bytes. The identity has 52, which is 260 bits: 32 bytes and 4 bits of padding.
    const Case kCases[] = {
        {"A12UEL5L", "a", 0},
        {"a12uel5l", "a", 0},
        {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", "abcdef", 20},
        {"AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX", "age-secret-key-", 32},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        const Result<Bech32> decoded = decodeBech32(c.text);
        ASSERT_TRUE(decoded) << decoded.error().text;
        EXPECT_EQ(decoded->hrp, c.hrp);
        EXPECT_EQ(decoded->data.size(), c.size);
    }
    // The example identity is 32 bytes of 0x42.
    EXPECT_EQ(decodeBech32(kCases[3].text)->data, std::vector<unsigned char>(32, 0x42));
}

TEST(AgeBech32, RefusesDamagedStrings) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The expected texts also fix which check reports first. "a12UEL5L" must fail for its case,
    // although lowering it would give a valid string. An empty prefix and a checksum of five
    // characters both count as a missing separator. The long strings are the example recipient
    // with its last letter changed, and with its tail in upper case.
    const Case kCases[] = {
        {"pzry9x0s0muk", "invalid Bech32: no separator"},
        {"1pzry9x0s0muk", "invalid Bech32: no separator"},   // empty human-readable part
        {"li1dgmt3", "invalid Bech32: no separator"},        // checksum too short
        {"x1b4n0q5v", "invalid Bech32: invalid character"},  // "b" is not in the data alphabet
        {"a12UEL5L", "invalid Bech32: mixed case"},
        {"A1G7SGD8", "invalid Bech32: invalid checksum"},  // checksum made over the upper-case part
        {"a12uel5m", "invalid Bech32: invalid checksum"},
        {"a 12uel5l", "invalid Bech32: invalid character"},
        {"age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwk",
         "invalid Bech32: invalid checksum"},
        {"age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73eQUNUJWJ", "invalid Bech32: mixed case"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        const Result<Bech32> decoded = decodeBech32(c.text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().text, c.error);
    }
}

// Bech32 text for raw 5-bit groups, which the encoder never makes with bad padding.
std::string bech32OfGroups(const std::string& hrp, const std::vector<unsigned char>& groups) {
    // The position of a character is its group value, from q = 0 to l = 31, so groups passed in
    // must be below 32.
    const std::string charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    // The checksum covers the prefix in expanded form: the high bits of each character, a zero,
    // then the low five bits of each. For "age" that is 3 3 3, 0, 1 7 5. The data groups follow.
    std::vector<unsigned char> values;
    for (const char c : hrp)
        values.push_back(static_cast<unsigned char>(c) >> 5);
    values.push_back(0);
    for (const char c : hrp)
        values.push_back(static_cast<unsigned char>(c) & 31);
    values.insert(values.end(), groups.begin(), groups.end());
    // Six zero groups stand where the checksum will go, so that the remainder computed below is
    // exactly what has to fill them.
    values.insert(values.end(), 6, 0);
    std::uint32_t chk = 1;
    for (const unsigned char v : values) {
        // The checksum state is 30 bits wide. The five bits about to be shifted out are kept, and
        // each one that is set folds its generator constant back in.
        const std::uint32_t top = chk >> 25;
        chk = ((chk & 0x1ffffff) << 5) ^ v;
        const std::uint32_t gen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
        for (int i = 0; i < 5; ++i)
            if (((top >> i) & 1) != 0) chk ^= gen[i];
    }
    // Bech32 defines a valid string as one whose final state is 1, hence this last XOR.
    chk ^= 1;
    std::string text = hrp + "1";
    for (const unsigned char g : groups)
        text += charset[g];
    // The checksum is written with its most significant group first: the shifts run 25, 20, 15,
    // 10, 5, 0.
    for (int i = 0; i < 6; ++i)
        text += charset[(chk >> (5 * (5 - i))) & 31];
    return text;
}

TEST(AgeBech32, RefusesPaddingThatIsNotZeroOrTooLong) {
    struct Case {
        std::vector<unsigned char> groups;
        const char* error;  // nullptr: accepted
    };
    // In bits, {31, 28} is 11111 11100: eight ones, then 00. With 29 the rest is 01, which is not
    // zero.
    const Case kCases[] = {
        {{31, 28}, nullptr},                               // 0xff and two zero bits
        {{31, 29}, "invalid Bech32: invalid padding"},     // a padding bit set
        {{31, 28, 0}, "invalid Bech32: invalid padding"},  // 7 bits of padding: a whole group too many
        {{0}, "invalid Bech32: invalid padding"},          // 5 bits: no whole byte
    };
    for (const Case& c : kCases) {
        // The checksum is correct for every case, so a refusal can only come from the padding
        // rule.
        const std::string text = bech32OfGroups("age", c.groups);
        SCOPED_TRACE(text);
        const Result<Bech32> decoded = decodeBech32(text);
        if (c.error == nullptr) {
            ASSERT_TRUE(decoded) << decoded.error().text;
            // The one accepted case decodes to 0xff, so the value is fixed here. Another accepted
            // case would need its expected data in the table.
            EXPECT_EQ(decoded->data, std::vector<unsigned char>{0xff});
        } else {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error().text, c.error);
        }
    }
}

TEST(AgeKeys, FormatsAndParsesKeyPairs) {
    const testing::KeyPair pair = testing::newKeyPair();
    const std::string recipientText = formatRecipient(pair.recipient);
    const std::string identityText = formatIdentity(pair.identity);
    EXPECT_TRUE(recipientText.starts_with("age1")) << recipientText;
    // 32 key bytes take 52 groups. "age", the separator and the six checksum characters bring that
    // to 62; the identity's prefix of 15 characters gives 74.
    EXPECT_EQ(recipientText.size(), 62U);
    EXPECT_TRUE(identityText.starts_with("AGE-SECRET-KEY-1"));
    EXPECT_EQ(identityText.size(), 74U);
    EXPECT_EQ(parseRecipient(recipientText)->publicKey, pair.recipient.publicKey);
    EXPECT_EQ(parseIdentity(identityText)->secretKey.bytes, pair.identity.secretKey.bytes);
}

TEST(AgeKeys, PublishedExampleKeyPairMatches) {
    const char* const kIdentity =
        "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX";
    const char* const kRecipient = "age1zvkyg2lqzraa2lnjvqej32nkuu0ues2s82hzrye869xeexvn73equnujwj";
    const Result<Identity> identity = parseIdentity(kIdentity);
    ASSERT_TRUE(identity) << identity.error().text;
    EXPECT_EQ(formatIdentity(*identity), kIdentity);
    // The recipient is computed from the identity alone, so this ties the key derivation to a
    // known pair and not just to our own output.
    EXPECT_EQ(formatRecipient(*recipientOf(*identity)), kRecipient);
}

TEST(AgeKeys, RefusesKeysOfTheWrongKind) {
    const testing::KeyPair pair = testing::newKeyPair();
    const std::string recipientText = formatRecipient(pair.recipient);
    const std::string identityText = formatIdentity(pair.identity);
    struct Case {
        std::string text;
        bool asRecipient;
        const char* error;
    };
    // The strings made here have valid checksums, so only prefix and length can be at fault.
    // "age1pq" gives a text that also starts with "age1": the prefix ends at the last "1", and a
    // test of the first four characters would let it through.
    const std::vector<Case> kCases = {
        {identityText, true, "not an X25519 recipient (age1...)"},
        {recipientText, false, "not an X25519 identity (AGE-SECRET-KEY-1...)"},
        {encodeBech32("age", std::vector<unsigned char>(31, 1)), true, "not an X25519 recipient (age1...)"},
        {encodeBech32("age", std::vector<unsigned char>(33, 1)), true, "not an X25519 recipient (age1...)"},
        {encodeBech32("age1pq", std::vector<unsigned char>(32, 1)), true,
         "not an X25519 recipient (age1...)"},
        {encodeBech32("agf", std::vector<unsigned char>(32, 1)), true, "not an X25519 recipient (age1...)"},
        {encodeBech32("age-secret-key-pq-", std::vector<unsigned char>(32, 1)), false,
         "not an X25519 identity (AGE-SECRET-KEY-1...)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        const std::string error =
            c.asRecipient ? parseRecipient(c.text).error().text : parseIdentity(c.text).error().text;
        EXPECT_EQ(error, c.error);
    }
}

TEST(AgeKeys, ReadsKeyFilesLineByLine) {
    const testing::KeyPair a = testing::newKeyPair();
    const testing::KeyPair b = testing::newKeyPair();
    // The file mixes both line endings, a blank line and a line of only spaces and a tab. Two keys
    // must come out, in file order.
    const std::string recipients = "# backup keys\n\n" + formatRecipient(a.recipient) + "\n  \t\n# next\r\n" +
                                   formatRecipient(b.recipient) + "\r\n";
    const Result<std::vector<Recipient>> parsed = parseRecipients(recipients);
    ASSERT_TRUE(parsed) << parsed.error().text;
    ASSERT_EQ(parsed->size(), 2U);
    EXPECT_EQ((*parsed)[0].publicKey, a.recipient.publicKey);
    EXPECT_EQ((*parsed)[1].publicKey, b.recipient.publicKey);

    // As written by the key generator: comments, then the key without a final newline.
    const std::string identities =
        "# created: 2026-01-01T00:00:00Z\n# public key: " + formatRecipient(a.recipient) + "\n" +
        formatIdentity(a.identity) + "\n\n" + formatIdentity(b.identity);
    // The public key inside the comment must not be taken for an entry, and both identities must
    // be found although the last line has no newline.
    const Result<std::vector<Identity>> ids = parseIdentities(identities);
    ASSERT_TRUE(ids) << ids.error().text;
    ASSERT_EQ(ids->size(), 2U);
    EXPECT_EQ((*ids)[0].secretKey.bytes, a.identity.secretKey.bytes);
    EXPECT_EQ((*ids)[1].secretKey.bytes, b.identity.secretKey.bytes);
}

TEST(AgeKeys, KeyFileErrorsNameTheLineButNeverItsText) {
    const testing::KeyPair pair = testing::newKeyPair();
    const std::string secret = formatIdentity(pair.identity);
    const std::string recipient = formatRecipient(pair.recipient);
    struct Case {
        std::string text;
        bool recipients;
        const char* error;
    };
    const std::vector<Case> kCases = {
        {recipient + "\n\n" + secret + "\n", true, "line 3: not an X25519 recipient (age1...)"},
        {"# a\n" + recipient + " # inline comment\n", true, "line 2: invalid Bech32: invalid character"},
        {recipient + "x\n", true, "line 1: invalid Bech32: invalid checksum"},
        {"", true, "no recipients found"},
        {"# only comments\n\n", true, "no recipients found"},
        {"#\n#\n" + secret.substr(0, 40) + "\n", false, "line 3: invalid Bech32: invalid checksum"},
        {secret + "\n" + recipient + "\n", false, "line 2: not an X25519 identity (AGE-SECRET-KEY-1...)"},
        {"\n", false, "no identities found"},
        {secret + "Q\n", false, "line 1: invalid Bech32: invalid checksum"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.error);
        const std::string error =
            c.recipients ? parseRecipients(c.text).error().text : parseIdentities(c.text).error().text;
        EXPECT_EQ(error, c.error);
        // Offset 16 skips "AGE-SECRET-KEY-1", which error texts may contain, and takes 20
        // characters of the key itself. They lie within the 40 that the shortened identity keeps,
        // so that case is covered as well.
        EXPECT_EQ(error.find(secret.substr(16, 20)), std::string::npos);
    }
}

}  // namespace
}  // namespace velkaro::age
