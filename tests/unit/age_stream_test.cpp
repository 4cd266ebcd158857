// Whole files through the streaming writer and reader: chunk boundaries, odd piece sizes, wrong
// keys, damage, truncation, and payloads put together chunk by chunk to break one rule at a time.
// Then interoperability with the age tool of Debian's "age" package (age, age-keygen): what our
// writer makes, it reads; what it makes, our reader reads. Keys come from both sides.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "age/header.h"
#include "age/keys.h"
#include "age/stream.h"
#include "age_support.h"
#include "support.h"
#include "sys/child.h"

namespace velkaro::age {
namespace {

using testing::bytes;
using testing::decrypt;
using testing::encrypt;
using testing::KeyPair;
using testing::newKeyPair;
using testing::pattern;
using testing::readFile;
using testing::writeFile;

// Size of an encrypted file: header, nonce, and 16 bytes of tag per chunk (at least one chunk).
std::size_t payloadSize(std::size_t plain) {
    // Rounds up, so one byte over a full chunk makes two chunks, and empty input still makes one.
    // The header is not part of the result; callers subtract headerSize from the file size first.
    const std::size_t chunks = plain == 0 ? 1 : (plain + kChunkSize - 1) / kChunkSize;
    return kPayloadNonceSize + plain + chunks * kTagSize;
}

std::size_t headerSize(std::string_view file) {
    // The first match is the header's last line, since the binary payload comes after it. Adding 1
    // steps over the line feed, and 48 is that line's length: "--- ", 43 characters of unpadded
    // base64 for the 32-byte MAC, and a line feed. The file must hold a complete header.
    return file.find("\n--- ") + 1 + 48;
}

// GoogleTest builds a new fixture for each test, so each one gets its own key pair.
class AgeStream : public ::testing::Test {
protected:
    KeyPair pair = newKeyPair();
};

TEST_F(AgeStream, RoundTripsAcrossChunkBoundariesInOddPieces) {
    // The sizes sit on and beside the chunk boundaries, where the writer must decide whether a
    // full chunk is the last one. The largest is many chunks long and ends in a short one.
    const std::size_t kSizes[] = {0,
                                  1,
                                  kChunkSize - 1,
                                  kChunkSize,
                                  kChunkSize + 1,
                                  2 * kChunkSize,
                                  2 * kChunkSize + 1,
                                  3 * 1024 * 1024 + 17};
    // Pieces for writing and reading: single bytes, primes, the chunk and sealed chunk sizes.
    const std::pair<std::size_t, std::size_t> kPieces[] = {
        {1, 1}, {7, 4093}, {kChunkSize, kChunkSize + kTagSize}, {kChunkSize + 1, 65551}, {1 << 22, 1 << 22}};
    for (const std::size_t size : kSizes) {
        const std::string plain = pattern(size);
        for (const auto& [writePiece, readPiece] : kPieces) {
            if (size > 4 * kChunkSize && writePiece == 1) continue;  // slow and adds nothing over 7
            SCOPED_TRACE(::testing::Message()
                         << "size " << size << ", pieces " << writePiece << "/" << readPiece);
            // Pointer and count describe a list of one recipient.
            const Result<std::string> file = encrypt({&pair.recipient, 1}, plain, writePiece);
            ASSERT_TRUE(file) << file.error().text;
            EXPECT_EQ(file->size() - headerSize(*file), payloadSize(size));
            const Result<std::string> back = decrypt({pair.identity}, *file, readPiece);
            ASSERT_TRUE(back) << back.error().text;
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary
            // data, which EXPECT_EQ would do.
            EXPECT_TRUE(*back == plain);
        }
    }
}

TEST_F(AgeStream, EveryRecipientCanReadAndOthersCannot) {
    const KeyPair second = newKeyPair();
    const KeyPair stranger = newKeyPair();
    const std::vector<Recipient> recipients = {pair.recipient, second.recipient};
    const Result<std::string> file = encrypt(recipients, "two readers");
    ASSERT_TRUE(file);
    EXPECT_EQ(*decrypt({pair.identity}, *file), "two readers");
    EXPECT_EQ(*decrypt({second.identity}, *file), "two readers");
    // An identity that matches nothing must not end the search when a later one fits.
    EXPECT_EQ(*decrypt({stranger.identity, second.identity}, *file), "two readers");
    EXPECT_EQ(decrypt({stranger.identity}, *file).error().text, "age: no identity matches");
    EXPECT_EQ(Encryptor::create({}).error().text, "age: no recipients");
}

TEST_F(AgeStream, TwoFilesOfTheSamePlaintextDiffer) {
    const std::string a = *encrypt({&pair.recipient, 1}, "same");
    const std::string b = *encrypt({&pair.recipient, 1}, "same");
    EXPECT_NE(a, b);
    // The last 36 bytes are the whole payload: 16 of nonce, 4 of ciphertext and 16 of tag. The
    // files must differ there too, and not only in their headers.
    EXPECT_NE(a.substr(a.size() - 36), b.substr(b.size() - 36));
}

TEST_F(AgeStream, AnyFlippedByteFails) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{100}, kChunkSize + 100}) {
        const std::string file = *encrypt({&pair.recipient, 1}, pattern(size));
        const std::size_t header = headerSize(file);
        std::vector<std::size_t> positions;
        // Steps of one byte cover the header and the 64 bytes after it, and are also used within
        // 64 bytes of the end. Elsewhere the step is 997, which keeps the number of decryptions
        // small.
        for (std::size_t i = 0; i < file.size(); i += (i < header + 64 || file.size() - i < 64) ? 1 : 997)
            positions.push_back(i);
        // Nonce and tag are both 16 bytes long, so these offsets are the last ciphertext byte and
        // the first tag byte of a full first chunk. Files of one short chunk end before them,
        // hence the bounds check.
        for (const std::size_t at : {header + kChunkSize + kTagSize - 1, header + kChunkSize + kTagSize})
            if (at < file.size()) positions.push_back(at);
        for (const std::size_t at : positions) {
            // The lowest and the highest bit are changed in turn, each time in a fresh copy of the
            // intact file.
            for (const unsigned char mask : {0x01, 0x80}) {
                SCOPED_TRACE(::testing::Message()
                             << "size " << size << ", byte " << at << " ^ " << int{mask});
                std::string damaged = file;
                damaged[at] = static_cast<char>(damaged[at] ^ mask);
                const Result<std::string> back = decrypt({pair.identity}, damaged, 4096);
                // Only failure is required, because the error text depends on which part of the
                // file the byte belongs to.
                EXPECT_FALSE(back);
            }
        }
    }
}

TEST_F(AgeStream, TruncationFails) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{100}, kChunkSize, kChunkSize + 100}) {
        const std::string file = *encrypt({&pair.recipient, 1}, pattern(size));
        // The length stays below the file size, so the intact file is not among the cuts. It grows
        // by one up to 400 and again within 64 bytes of the end, and by 331 in between.
        for (std::size_t length = 0; length < file.size();
             length += length < 400 || file.size() - length < 64 ? 1 : 331) {
            SCOPED_TRACE(::testing::Message() << "size " << size << ", cut at " << length);
            const Result<std::string> back =
                decrypt({pair.identity}, std::string_view(file).substr(0, length));
            ASSERT_FALSE(back);
        }
        // Cut exactly after the first full chunk: the chunk itself authenticates, only not as the last.
        if (size > kChunkSize) {
            // Keeps the header, the nonce and one sealed chunk. Only the size of one chunk plus
            // 100 gets here; with exactly one full chunk, that chunk is already the final one.
            const std::string cut =
                file.substr(0, headerSize(file) + kPayloadNonceSize + kChunkSize + kTagSize);
            EXPECT_EQ(decrypt({pair.identity}, cut).error().text, "age: file truncated");
        }
    }
    EXPECT_EQ(decrypt({pair.identity}, "").error().text, "age: empty file");
}

TEST_F(AgeStream, TrailingDataFails) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{100}, kChunkSize, 2 * kChunkSize}) {
        const std::string file = *encrypt({&pair.recipient, 1}, pattern(size));
        // The additions are a single zero byte, as many bytes as a tag has, and a piece of the
        // file's own end.
        for (const std::string& extra :
             {std::string(1, '\0'), std::string(16, 'x'), file.substr(file.size() - 40)}) {
            SCOPED_TRACE(::testing::Message() << "size " << size << ", extra " << extra.size());
            // The error differs by size. After a short final chunk the extra bytes look like more
            // of the same chunk and break its tag; after a full one the reader knows where the
            // chunk ended.
            EXPECT_FALSE(decrypt({pair.identity}, file + extra));
        }
    }
    // A full final chunk followed by anything is recognised as such.
    const std::string full = *encrypt({&pair.recipient, 1}, pattern(kChunkSize));
    EXPECT_EQ(decrypt({pair.identity}, full + "x").error().text, "age: trailing data after the final chunk");
}

TEST_F(AgeStream, ErrorsStickAndNothingIsTakenAfterFinish) {
    const std::string file = *encrypt({&pair.recipient, 1}, "data");
    Decryptor decryptor({pair.identity});
    std::string out;
    const Sink sink = testing::appendTo(out);
    // The whole file goes in at once, yet finish is still needed: a short chunk can be opened only
    // when the reader knows that no more bytes will come.
    ASSERT_TRUE(decryptor.update(bytes(file), sink));
    ASSERT_TRUE(decryptor.finish(sink));
    EXPECT_EQ(out, "data");
    EXPECT_EQ(decryptor.update(bytes("x"), sink).error().text, "age: trailing data after the final chunk");
    // The same call succeeded above. Once data has arrived after the end, the decryptor keeps that
    // error and reports it again.
    EXPECT_EQ(decryptor.finish(sink).error().text, "age: trailing data after the final chunk");

    Encryptor encryptor = *Encryptor::create({&pair.recipient, 1});
    // Finishing without any update is allowed and writes the file of an empty plaintext. After
    // that the encryptor takes no more input.
    ASSERT_TRUE(encryptor.finish(sink));
    EXPECT_FALSE(encryptor.update(bytes("late"), sink));
}

TEST_F(AgeStream, SinkErrorsComeBackUnchanged) {
    const Sink refusing = [](std::span<const unsigned char>) -> Result<void> {
        return fail("upload: refused");
    };
    Encryptor encryptor = *Encryptor::create({&pair.recipient, 1});
    // One byte does not fill a chunk, but the first update already writes to the sink, so its
    // error shows up here.
    EXPECT_EQ(encryptor.update(bytes("x"), refusing).error().text, "upload: refused");
    const std::string file = *encrypt({&pair.recipient, 1}, "x");
    Decryptor decryptor({pair.identity});
    // The reader holds back a short chunk until finish, so update succeeds without calling the
    // sink and the refusal appears only in the next call.
    ASSERT_TRUE(decryptor.update(bytes(file), refusing));
    EXPECT_EQ(decryptor.finish(refusing).error().text, "upload: refused");
}

// Files put together by hand under a known file key, one chunk at a time.
class AgeCraftedPayload : public AgeStream {
protected:
    // The final flag and the counter go into the chunk's nonce just as given, whatever the chunk's
    // position or length. This is what lets a case break a single rule while the tags stay
    // genuine.
    struct Chunk {
        std::string plain;
        bool final;
        std::uint64_t counter;
    };

    // Builds a file as the writer would, with a real header for the fixture's recipient, so
    // decrypt gets as far as the payload. It does not check the chunk list.
    std::string craft(const std::vector<Chunk>& chunks) {
        const Stanza stanza = *wrapFileKey(pair.recipient, fileKey);
        std::string file = *formatHeader({&stanza, 1}, fileKey);
        // The remaining bytes are zero. A fixed nonce will do here, since the reader takes
        // whatever nonce follows the header.
        const std::array<unsigned char, kPayloadNonceSize> nonce{7, 7, 7};
        file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
        Aead aead = *payloadAead(fileKey, nonce);
        for (const Chunk& c : chunks) {
            std::vector<unsigned char> data(c.plain.begin(), c.plain.end());
            // Makes room for the tag behind the text. The seal call encrypts the front part in
            // place and puts the tag into the last bytes, so the buffer can be appended as it is.
            data.resize(c.plain.size() + kTagSize);
            const std::span<unsigned char> span(data);
            EXPECT_TRUE(aead.seal(chunkNonce(c.counter, c.final), span.first(c.plain.size()),
                                  span.subspan(c.plain.size()).first<kTagSize>()));
            file.append(data.begin(), data.end());
        }
        return file;
    }

    // Chosen by the test because craft needs the same key three times: to wrap it for the
    // recipient, to authenticate the header and to derive the payload key.
    FileKey fileKey = [] {
        FileKey key;
        key.bytes.fill(0x5a);
        return key;
    }();
};

TEST_F(AgeCraftedPayload, FollowsTheChunkRules) {
    const std::string full = pattern(kChunkSize);
    struct Case {
        const char* name;
        std::vector<Chunk> chunks;
        const char* error;  // nullptr: reads back as the chunks' plaintext
    };
    // The reader counts chunks from 0 and cuts the payload by size alone. In "short chunk before
    // the last" it sees 3 + 16 + 3 + 16 = 38 bytes as one final chunk, and the tag fails. In
    // "counter skips" it expects 1 where the chunk was sealed with 2. A chunk that opens only as
    // non-final at the end of the file is reported as truncation.
    const std::vector<Case> kCases = {
        {"one empty final chunk", {{"", true, 0}}, nullptr},
        {"short final chunk", {{"abc", true, 0}}, nullptr},
        {"full then short", {{full, false, 0}, {"abc", true, 1}}, nullptr},
        {"full final chunk", {{full, false, 0}, {full, true, 1}}, nullptr},
        {"empty final chunk after data",
         {{full, false, 0}, {"", true, 1}},
         "age: empty final chunk after data"},
        {"no final chunk", {{full, false, 0}, {full, false, 1}}, "age: file truncated"},
        {"short chunk not final", {{"abc", false, 0}}, "age: file truncated"},
        {"short chunk before the last",
         {{"abc", false, 0}, {"def", true, 1}},
         "age: payload authentication failed"},
        {"final chunk then more",
         {{full, true, 0}, {"abc", true, 1}},
         "age: trailing data after the final chunk"},
        {"chunks swapped",
         {{full, false, 1}, {full, false, 0}, {"x", true, 2}},
         "age: payload authentication failed"},
        {"counter skips", {{full, false, 0}, {"x", true, 2}}, "age: payload authentication failed"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string file = craft(c.chunks);
        // Pieces of 3 bytes split nonce, chunks and tags at odd places, while 1 MiB delivers each
        // of these files in one call. Both must give the same result.
        for (const std::size_t piece : {std::size_t{3}, std::size_t{1} << 20}) {
            const Result<std::string> back = decrypt({pair.identity}, file, piece);
            if (c.error == nullptr) {
                std::string expected;
                for (const Chunk& chunk : c.chunks)
                    expected += chunk.plain;
                ASSERT_TRUE(back) << back.error().text;
                EXPECT_TRUE(*back == expected);
            } else {
                ASSERT_FALSE(back);
                EXPECT_EQ(back.error().text, c.error);
            }
        }
    }
}

TEST(AgeChunkNonce, CountsBigEndianAndMarksTheLast) {
    EXPECT_EQ(chunkNonce(0, false), (AeadNonce{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(chunkNonce(1, true), (AeadNonce{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
    // The counter fills the first eleven bytes, big-endian, and the twelfth is the final flag. An
    // eight-byte counter therefore starts at index 3, after three zero bytes.
    EXPECT_EQ(chunkNonce(0x0102030405060708, false), (AeadNonce{0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0}));
}

// Runs a tool of the age package; its output (stdout and stderr) on success.
Result<std::string> run(const std::string& name, std::vector<std::string> args) {
    // The argument list of a process starts with the program's own name. args is passed by value,
    // so the caller's list does not change.
    args.insert(args.begin(), name);
    ChildRun child = runChild(name, args, processEnvironment());
    // A failure carries the tool's output along, so a failed assertion shows what the tool said.
    if (!child.outcome) return std::unexpected(wrap(name, child.outcome.error(), child.output));
    return child.output;
}

// Needs age and age-keygen installed. Each test starts with two new key files, tool.key written by
// the tool and our.key written by our formatter.
class AgeInterop : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests can rely on both
    // key files and the recipient text.
    void SetUp() override {
        // The tool's own key pair, and one of ours.
        ASSERT_TRUE(run("age-keygen", {"-o", dir / "tool.key"}));
        // With -y the tool prints the recipient that belongs to an identity file. The line feed is
        // cut off below so the text can be parsed and compared.
        const Result<std::string> toolRecipient = run("age-keygen", {"-y", dir / "tool.key"});
        ASSERT_TRUE(toolRecipient) << toolRecipient.error().text;
        toolRecipientText = toolRecipient->substr(0, toolRecipient->find('\n'));
        ours = testing::newKeyPair();
        writeFile(dir / "our.key", "# ours\n" + formatIdentity(ours.identity) + "\n");
    }

    const std::vector<std::size_t> sizes = {
        0, 1, kChunkSize - 1, kChunkSize, kChunkSize + 1, 2 * kChunkSize, 3 * 1024 * 1024 + 5};
    testing::TempDir dir;
    std::string toolRecipientText;
    testing::KeyPair ours;
};

TEST_F(AgeInterop, KeysMeanTheSameToBoth) {
    const Result<std::vector<Identity>> toolIdentity = parseIdentities(readFile(dir / "tool.key"));
    ASSERT_TRUE(toolIdentity) << toolIdentity.error().text;
    EXPECT_EQ(formatRecipient(*recipientOf(toolIdentity->front())), toolRecipientText);
    // The tool's file has comments before the key. The text from "AGE-" on, cut to the 74
    // characters of an identity, drops them and the line feed.
    EXPECT_EQ(formatIdentity(toolIdentity->front()),
              readFile(dir / "tool.key").substr(readFile(dir / "tool.key").find("AGE-")).substr(0, 74));
    const Result<std::string> ourRecipient = run("age-keygen", {"-y", dir / "our.key"});
    ASSERT_TRUE(ourRecipient) << ourRecipient.error().text;
    EXPECT_EQ(*ourRecipient, formatRecipient(ours.recipient) + "\n");
}

TEST_F(AgeInterop, ToolReadsWhatWeWrite) {
    const Recipient toolRecipient = *parseRecipient(toolRecipientText);
    // Both recipients are in every file, so the tool can be run once with each key file.
    const std::vector<Recipient> recipients = {ours.recipient, toolRecipient};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string plain = testing::pattern(size);
        const Result<std::string> file = testing::encrypt(recipients, plain, 4099);
        ASSERT_TRUE(file) << file.error().text;
        writeFile(dir / "ours.age", *file);
        const Result<std::string> out =
            run("age", {"-d", "-i", dir / "tool.key", "-o", dir / "plain", dir / "ours.age"});
        ASSERT_TRUE(out) << out.error().text;
        EXPECT_TRUE(readFile(dir / "plain") == plain);
        // Our identity is in the header too; the tool finds it among its own.
        ASSERT_TRUE(run("age", {"-d", "-i", dir / "our.key", "-o", dir / "plain2", dir / "ours.age"}));
        EXPECT_TRUE(readFile(dir / "plain2") == plain);
    }
}

TEST_F(AgeInterop, WeReadWhatToolWrites) {
    // The tool reads a recipient file made by us, with a comment and a blank line in it, and must
    // accept both keys.
    writeFile(dir / "recipients",
              "# two\n" + toolRecipientText + "\n\n" + formatRecipient(ours.recipient) + "\n");
    const std::vector<Identity> toolIdentity = *parseIdentities(readFile(dir / "tool.key"));
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string plain = testing::pattern(size);
        writeFile(dir / "plain", plain);
        // -r with our recipient alone, then -R with a file of both.
        ASSERT_TRUE(run("age", {"-r", formatRecipient(ours.recipient), "-o", dir / "r.age", dir / "plain"}));
        ASSERT_TRUE(run("age", {"-R", dir / "recipients", "-o", dir / "R.age", dir / "plain"}));
        // The two names differ only in case, so the file system must be case-sensitive to keep
        // them apart.
        for (const char* name : {"r.age", "R.age"}) {
            SCOPED_TRACE(name);
            const Result<std::string> back = testing::decrypt({ours.identity}, readFile(dir / name), 7919);
            ASSERT_TRUE(back) << back.error().text;
            EXPECT_TRUE(*back == plain);
        }
        // Only R.age was encrypted to the tool's recipient as well, so the tool's identity is
        // tried on that file alone.
        const Result<std::string> back = testing::decrypt(toolIdentity, readFile(dir / "R.age"));
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_TRUE(*back == plain);
    }
}

TEST_F(AgeInterop, ToolRefusesOurFileDamaged) {
    std::string file = *testing::encrypt({&ours.recipient, 1}, testing::pattern(1000));
    // The last 16 bytes are the tag and the 1000 before it the ciphertext, so this changes
    // ciphertext byte 516, in the middle of the only chunk.
    file[file.size() - 500] ^= 1;
    writeFile(dir / "bad.age", file);
    // The key file matches the recipient and the header is intact, so the refusal comes from the
    // payload.
    EXPECT_FALSE(run("age", {"-d", "-i", dir / "our.key", "-o", dir / "out", dir / "bad.age"}));
}

}  // namespace
}  // namespace velkaro::age
