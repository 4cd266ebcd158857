// Interoperability with the age tool of Debian's "age" package (age, age-keygen): what our writer
// makes, it reads; what it makes, our reader reads. Keys come from both sides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "age/keys.h"
#include "age_support.h"
#include "support.h"
#include "sys/child.h"

namespace velkaro::age {
namespace {

using testing::readFile;
using testing::writeFile;

// Runs a tool of the age package; its output (stdout and stderr) on success.
Result<std::string> run(const std::string& name, std::vector<std::string> args) {
    // runChild takes the whole argument vector, so the tool's name has to go in front as argv[0].
    args.insert(args.begin(), name);
    ChildRun child = runChild(name, args, processEnvironment());
    if (!child.outcome) return std::unexpected(wrap(name, child.outcome.error(), child.output));
    return child.output;
}

class AgeInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // The tool's own key pair, and one of ours.
        ASSERT_TRUE(run("age-keygen", {"-o", dir / "tool.key"}));
        // -y derives the recipient from an identity file, so this must follow the call that writes
        // tool.key.
        const Result<std::string> toolRecipient = run("age-keygen", {"-y", dir / "tool.key"});
        ASSERT_TRUE(toolRecipient) << toolRecipient.error().text;
        // Cut before the newline, because the text is later parsed as one recipient and compared
        // with formatRecipient's bare output.
        toolRecipientText = toolRecipient->substr(0, toolRecipient->find('\n'));
        ours = testing::newKeyPair();
        writeFile(dir / "our.key", "# ours\n" + formatIdentity(ours.identity) + "\n");
    }

    // Both sides of a chunk boundary, an exact multiple, and 3 MiB + 5, which at age's 64 KiB per
    // chunk makes 48 full chunks and a last one of 5 bytes.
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
    // The tool's key file opens with # lines, so the comparison starts at the first "AGE-". One
    // identity is 74 characters in Bech32: a 15-character prefix, the separator, 52 for the 32 key
    // bytes at 5 bits each, and 6 of checksum.
    EXPECT_EQ(formatIdentity(toolIdentity->front()),
              readFile(dir / "tool.key").substr(readFile(dir / "tool.key").find("AGE-")).substr(0, 74));
    const Result<std::string> ourRecipient = run("age-keygen", {"-y", dir / "our.key"});
    ASSERT_TRUE(ourRecipient) << ourRecipient.error().text;
    EXPECT_EQ(*ourRecipient, formatRecipient(ours.recipient) + "\n");
}

TEST_F(AgeInterop, ToolReadsWhatWeWrite) {
    const Recipient toolRecipient = *parseRecipient(toolRecipientText);
    // Ours comes first, so the run with tool.key has to pass over a stanza it cannot open before
    // it reaches its own.
    const std::vector<Recipient> recipients = {ours.recipient, toolRecipient};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string plain = testing::pattern(size);
        // 4099 does not divide the chunk size, so pieces straddle chunk boundaries: the 16th
        // covers bytes 61485 to 65583, across 65536.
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
    // The comment and the blank line check that a recipients file may hold both between its keys.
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
        for (const char* name : {"r.age", "R.age"}) {
            SCOPED_TRACE(name);
            const Result<std::string> back = testing::decrypt({ours.identity}, readFile(dir / name), 7919);
            ASSERT_TRUE(back) << back.error().text;
            EXPECT_TRUE(*back == plain);
        }
        // Only R.age is tried with the tool's identity, since r.age is encrypted to our recipient
        // alone.
        const Result<std::string> back = testing::decrypt(toolIdentity, readFile(dir / "R.age"));
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_TRUE(*back == plain);
    }
}

TEST_F(AgeInterop, ToolRefusesOurFileDamaged) {
    std::string file = *testing::encrypt({&ours.recipient, 1}, testing::pattern(1000));
    // 1000 bytes fit in one chunk, whose ciphertext and tag are the last 1016 bytes of the file.
    // The flipped bit is therefore in the ciphertext, and the header stays intact.
    file[file.size() - 500] ^= 1;
    writeFile(dir / "bad.age", file);
    EXPECT_FALSE(run("age", {"-d", "-i", dir / "our.key", "-o", dir / "out", dir / "bad.age"}));
}

}  // namespace
}  // namespace velkaro::age
