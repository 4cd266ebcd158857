// The header as text (one text per header) and as the reader meets it: which stanzas it takes,
// passes over or refuses, and how it answers a header that is damaged, unsupported or not there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "age/base64.h"
#include "age/header.h"
#include "age/stream.h"
#include "age_support.h"

namespace velkaro::age {
namespace {

using testing::decrypt;
using testing::KeyPair;
using testing::newKeyPair;

// The published example header, in its three parts.
class AgeParseHeader : public ::testing::Test {
protected:
    // The dashes of the MAC line belong to none of the three parts. Each test puts "---" in
    // itself, which lets it drop, change or repeat one part and leave the others as they are.
    const std::string version = "age-encryption.org/v1\n";
    const std::string stanza =
        "-> X25519 "
        "XEl0dJ6y3C7KZkgmgWUicg63EyXJiwBJW8PdYJ/cYBE\nqRS0AMjdjPvZ/WT08U2KL4G+PIooA3hy38SvLpvaC1E\n";
    // The leading space is part of the MAC line's syntax, and a test that writes its own MAC has
    // to supply it too.
    const std::string mac = " HK2NmOBN9Dpq0Gw6xMCuhFcQlQLvZ/wQUi/2scLG75s\n";
};

TEST_F(AgeParseHeader, ReadsThePublishedExample) {
    const std::string text = version + stanza + "---" + mac;
    const Result<Header> header = parseHeader(text);
    ASSERT_TRUE(header) << header.error().text;
    ASSERT_EQ(header->stanzas.size(), 1U);
    EXPECT_EQ(header->stanzas[0].args,
              (std::vector<std::string>{"X25519", "XEl0dJ6y3C7KZkgmgWUicg63EyXJiwBJW8PdYJ/cYBE"}));
    EXPECT_EQ(header->stanzas[0].body.size(), 32U);
    // The MAC covers the header up to and including the three dashes, but not the space or the MAC
    // itself. Here that is 22 bytes of version line, 98 of stanza and 3 dashes, 123 in all.
    EXPECT_EQ(header->macedSize, text.find("---") + 3);
    EXPECT_EQ(encodeBase64(header->mac), "HK2NmOBN9Dpq0Gw6xMCuhFcQlQLvZ/wQUi/2scLG75s");
}

TEST_F(AgeParseHeader, ReadsBodiesOfEveryShape) {
    const std::string line64(64, 'A');
    struct Case {
        std::string body;
        std::size_t size;
    };
    // A body ends at its first line shorter than 64 characters, and that line may be empty. A full
    // line holds 64 * 6 / 8 = 48 bytes, so the last case is 48 + 48 + 3 = 99.
    const std::vector<Case> kCases = {
        {"\n", 0},                                  // empty body: one empty line
        {"AA\n", 1},                                //
        {line64 + "\n\n", 48},                      // a full line needs an empty one after it
        {line64 + "\n" + line64 + "\nAAAA\n", 99},  //
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.body);
        std::string text = version;
        text += "-> a b c\n";
        text += c.body;
        text += "---";
        text += mac;
        const Result<Header> header = parseHeader(text);
        ASSERT_TRUE(header) << header.error().text;
        EXPECT_EQ(header->stanzas[0].args, (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(header->stanzas[0].body.size(), c.size);
    }
}

TEST_F(AgeParseHeader, RefusesEveryOtherText) {
    const std::string line64(64, 'A');
    struct Case {
        std::string text;
        const char* error;
    };
    const std::vector<Case> kCases = {
        {"", "age: malformed header: line 0: no version line"},
        {"age-encryption.org/v2\n" + stanza + "---" + mac, "age: unsupported format version"},
        {"age-encryption.org/v1 \n" + stanza + "---" + mac, "age: unsupported format version"},
        {"age-encryption.org/v1\r\n" + stanza + "---" + mac, "age: unsupported format version"},
        {"AGE-encryption.org/v1\n" + stanza + "---" + mac,
         "age: malformed header: line 1: not an age version line"},
        {version + "---" + mac, "age: malformed header: line 2: no recipient stanza"},
        {version + stanza, "age: malformed header: line 3: no MAC line"},
        {version + "->\n\n---" + mac, "age: malformed header: line 2: stanza without arguments"},
        {version + "-> \n\n---" + mac, "age: malformed header: line 2: invalid stanza argument"},
        {version + "->  a\n\n---" + mac, "age: malformed header: line 2: invalid stanza argument"},
        {version + "-> a \n\n---" + mac, "age: malformed header: line 2: invalid stanza argument"},
        {version + "-> a\tb\n\n---" + mac, "age: malformed header: line 2: invalid stanza argument"},
        {version + "-> a\xc3\xa9\n\n---" + mac, "age: malformed header: line 2: invalid stanza argument"},
        {version + "-> a\n" + line64 + "A\n---" + mac,
         "age: malformed header: line 3: stanza body line too long"},
        {version + "-> a\n" + line64 + "\n---" + mac, "age: malformed header: line 4: invalid stanza body"},
        {version + "-> a\nAA==\n---" + mac, "age: malformed header: line 3: invalid stanza body"},
        {version + "-> a\nAB\n---" + mac, "age: malformed header: line 3: invalid stanza body"},  // bits set
        {version + "-> a\nA\n---" + mac, "age: malformed header: line 3: invalid stanza body"},
        {version + "-> a\nAA\r\n---" + mac, "age: malformed header: line 3: invalid stanza body"},
        {version + "-> a\n", "age: malformed header: line 2: stanza body not ended"},
        {version + stanza + "x\n---" + mac,
         "age: malformed header: line 4: expected a stanza or the MAC line"},
        {version + stanza + "---\n", "age: malformed header: line 4: expected a stanza or the MAC line"},
        {version + stanza + "--- \n", "age: malformed header: line 4: invalid MAC"},
        {version + stanza + "--- HK2NmOBN9Dpq0Gw6xMCuhFcQlQLvZ/wQUi/2scLG75t\n",
         "age: malformed header: line 4: invalid MAC"},  // unused bits set
        {version + stanza + "--- HK2NmOBN9Dpq0Gw6xMCuhFcQlQLvZ/wQUi/2scLG75s=\n",
         "age: malformed header: line 4: invalid MAC"},
        {version + stanza + "--- HK2NmOBN9Dpq0Gw6xMCuhFcQlQLvZ/wQUi/2scLG7\n",
         "age: malformed header: line 4: invalid MAC"},
        {version + stanza + "---" + mac + "x\n", "age: malformed header: line 5: text after the MAC line"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        const Result<Header> header = parseHeader(c.text);
        ASSERT_FALSE(header);
        EXPECT_EQ(header.error().text, c.error);
    }
}

TEST(AgeFormatHeader, WrapsBodiesAt64ColumnsAndReadsBack) {
    const FileKey key;
    // The sizes sit around the wrap: 47 bytes give 63 characters, 48 give exactly 64 and so need
    // an empty line after them, 49 spill 2 characters over. 200 bytes give 267 characters, four
    // full lines and 11 more. The parser refuses longer lines and unended bodies, so reading back
    // proves the wrapping.
    for (const std::size_t size : {0, 1, 47, 48, 49, 96, 200}) {
        SCOPED_TRACE(size);
        const Stanza stanza{{"example.com/x", "arg"}, std::vector<unsigned char>(size, 0xab)};
        // The braces form a view of the single stanza, which has to outlive the call.
        const std::string text = *formatHeader({&stanza, 1}, key);
        const Result<Header> header = parseHeader(text);
        ASSERT_TRUE(header) << header.error().text;
        EXPECT_EQ(header->stanzas[0].args, stanza.args);
        EXPECT_EQ(header->stanzas[0].body, stanza.body);
        // Verification takes the text along with the parsed header, since the MAC is made over the
        // bytes as written and the header records how many of them it covers.
        EXPECT_TRUE(verifyHeaderMac(text, *header, key));
        // This key must differ from the one that made the MAC. That holds as long as a default
        // FileKey does not itself begin with the byte 1.
        FileKey other;
        other.bytes[0] = 1;
        EXPECT_EQ(verifyHeaderMac(text, *header, other).error().text, "age: header MAC mismatch");
    }
}

// Whole files whose header holds chosen stanzas under a known file key, read by the reader.
class AgeReaderHeader : public ::testing::Test {
protected:
    // The result is a complete file: the header, the payload nonce, and one chunk holding "ok"
    // with its tag. The header MAC is made over whatever stanzas are passed in, so even a file
    // with a damaged stanza has a matching MAC, and the reader's complaint is about the stanza.
    std::string file(const std::vector<Stanza>& stanzas) {
        std::string text = *formatHeader(stanzas, fileKey);
        // The nonce written to the file must be the one the payload key is derived from, or the
        // reader would derive another key. All zeros will do here, and with the fixed file key it
        // makes the payload the same in each run.
        const std::array<unsigned char, kPayloadNonceSize> nonce{};
        text.append(nonce.size(), '\0');
        Aead aead = *payloadAead(fileKey, nonce);
        std::array<unsigned char, 2 + kTagSize> chunk{'o', 'k'};
        const std::span<unsigned char> span(chunk);
        // Sealing works in place: the first two bytes of the array are the text and the rest
        // receives the tag. The chunk is number 0 and also the last one, and its nonce must say so
        // for the reader to accept the end of the file. The call must stay inside a macro that
        // evaluates it.
        EXPECT_TRUE(aead.seal(chunkNonce(0, true), span.first(2), span.subspan<2, kTagSize>()));
        text.append(chunk.begin(), chunk.end());
        return text;
    }

    // The stanza wraps the same file key that file() uses for the MAC and the payload. With any
    // other key the reader would unwrap it and then fail on the MAC.
    Stanza x25519() { return *wrapFileKey(pair.recipient, fileKey); }

    KeyPair pair = newKeyPair();
    // A fixed, known key lets file() build header and payload separately and still have them fit
    // together. The fixture is built anew for each test, so changes to it do not carry over.
    FileKey fileKey = [] {
        FileKey key;
        key.bytes.fill(0x11);
        return key;
    }();
};

TEST_F(AgeReaderHeader, TakesX25519AmongOtherStanzasAndRefusesBadOnes) {
    // A 70-byte body encodes to 94 characters, so the reader has to pass over an unknown stanza
    // whose body runs over two lines.
    const Stanza grease{{"x-grease", "a", "b"}, std::vector<unsigned char>(70, 1)};
    // Each bad stanza starts as a good one and is changed in one place, so the refusal has a
    // single cause. The type counts as an argument: a proper X25519 stanza has two, and this one
    // has three.
    Stanza threeArgs = x25519();
    threeArgs.args.emplace_back("extra");
    Stanza oneArg = x25519();
    oneArg.args.pop_back();
    Stanza shortShare = x25519();
    shortShare.args[1] = encodeBase64(std::vector<unsigned char>(31, 9));
    Stanza nonCanonicalShare = x25519();
    nonCanonicalShare.args[1].back() = static_cast<char>(nonCanonicalShare.args[1].back() + 1);
    Stanza longBody = x25519();
    longBody.body.push_back(0);
    Stanza shortBody = x25519();
    shortBody.body.pop_back();
    // Well formed, but wrapped for another recipient: the reader must treat it as not ours and go
    // on, not as an error.
    Stanza otherKey = *wrapFileKey(newKeyPair().recipient, fileKey);
    const Stanza scrypt{{"scrypt", "c2FsdHNhbHRzYWx0c2FsdA", "18"}, std::vector<unsigned char>(32, 2)};
    const Stanza lowerCase = [&] {
        Stanza s = x25519();
        s.args[0] = "x25519";
        return s;
    }();

    struct Case {
        const char* name;
        std::vector<Stanza> stanzas;
        const char* error;  // nullptr: reads "ok"
    };
    // A malformed X25519 stanza spoils the file even beside a good one, whether it comes after it
    // or before it. Unknown types and stanzas for others are passed over, and if nothing else is
    // left the answer is that no identity matches. A scrypt stanza has two answers: alone it is
    // unsupported, with company it breaks the rule that it must stand alone.
    const std::vector<Case> kCases = {
        {"ours alone", {x25519()}, nullptr},
        {"unknown types first", {grease, otherKey, x25519()}, nullptr},
        {"ours then unknown", {x25519(), grease}, nullptr},
        {"not ours", {otherKey, grease}, "age: no identity matches"},
        {"type is case-sensitive", {lowerCase}, "age: no identity matches"},
        {"three arguments", {x25519(), threeArgs}, "age: malformed X25519 stanza"},
        {"one argument", {oneArg, x25519()}, "age: malformed X25519 stanza"},
        {"31-byte share", {shortShare}, "age: malformed X25519 stanza"},
        {"non-canonical share", {nonCanonicalShare}, "age: malformed X25519 stanza"},
        {"33-byte body", {longBody}, "age: malformed X25519 stanza"},
        {"31-byte body", {shortBody}, "age: malformed X25519 stanza"},
        {"scrypt alone", {scrypt}, "age: passphrase-encrypted files are not supported"},
        {"scrypt and X25519", {x25519(), scrypt}, "age: scrypt stanza mixed with other stanzas"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The small odd size of 5 makes lines, nonce and chunk straddle the pieces in which the
        // reader gets the file.
        const Result<std::string> back = decrypt({pair.identity}, file(c.stanzas), 5);
        if (c.error == nullptr) {
            ASSERT_TRUE(back) << back.error().text;
            EXPECT_EQ(*back, "ok");
        } else {
            ASSERT_FALSE(back);
            EXPECT_EQ(back.error().text, c.error);
        }
    }
}

TEST_F(AgeReaderHeader, RefusesDamagedOrMissingHeaders) {
    const std::string good = file({x25519()});
    // "\n--- " is five characters long, so macAt is the first character of the MAC. The MAC takes
    // 43 characters and a line feed, which puts the payload nonce at macAt + 44.
    const std::size_t macAt = good.find("\n--- ") + 5;
    std::string wrongMac = good;
    // The replacement differs whatever stood there. All six bits of the first character are data,
    // so the MAC stays canonical and the reader gets as far as comparing it.
    wrongMac[macAt] = wrongMac[macAt] == 'A' ? 'B' : 'A';
    std::string noMac = good;
    // Going back 4 reaches the first dash; 4 + 43 + 1 = 48 characters take out the whole line with
    // its line feed, and the payload then follows the stanza directly.
    noMac.erase(macAt - 4, 48);
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // The binary case gives its length, because a plain literal starting with NUL would be empty.
    // The last three cuts fall at the end of the header, inside the 16-byte nonce and right after
    // it. The last shows that a file must hold at least one chunk, so a cut there is not taken for
    // empty content.
    const std::vector<Case> kCases = {
        {"wrong MAC", wrongMac, "age: header MAC mismatch"},
        {"no MAC line", noMac, "age: file truncated"},
        {"not age at all", "hello, world\n", "age: not an age file"},
        {"armored", "-----BEGIN AGE ENCRYPTED FILE-----\n", "age: not an age file"},
        {"binary", std::string("\x00\x01\x02", 3), "age: not an age file"},
        {"other version", "age-encryption.org/v2\n-> X\n\n--- x\n", "age: unsupported format version"},
        {"endless line", "age-encryption.org/v1\n-> " + std::string(20000, 'a'), "age: header line too long"},
        {"endless header",
         "age-encryption.org/v1\n" +
             [] {
                 // Each stanza is 11 bytes of short lines, 1,100,000 bytes in total. No single
                 // line is too long, so the limit on the whole header has to stop it.
                 std::string lines;
                 for (int i = 0; i < 100000; ++i)
                     lines += "-> grease\n\n";
                 return lines;
             }(),
         "age: header too long"},
        {"header only", good.substr(0, macAt + 44), "age: file truncated"},
        {"half a nonce", good.substr(0, macAt + 44 + 8), "age: file truncated"},
        {"no chunk", good.substr(0, macAt + 44 + 16), "age: file truncated"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The verdict must not depend on how the input is split: one byte at a time, or 1 MiB,
        // which holds each of these texts whole except the endless header.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
            const Result<std::string> back = decrypt({pair.identity}, c.text, piece);
            ASSERT_FALSE(back);
            EXPECT_EQ(back.error().text, c.error);
        }
    }
}

}  // namespace
}  // namespace velkaro::age
