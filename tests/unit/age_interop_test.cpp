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
    args.insert(args.begin(), name);
    ChildRun child = runChild(name, args, processEnvironment());
    if (!child.outcome) return std::unexpected(wrap(name, child.outcome.error(), child.output));
    return child.output;
}

class AgeInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // The tool's own key pair, and one of ours.
        ASSERT_TRUE(run("age-keygen", {"-o", dir_ / "tool.key"}));
        const Result<std::string> toolRecipient = run("age-keygen", {"-y", dir_ / "tool.key"});
        ASSERT_TRUE(toolRecipient) << toolRecipient.error().text;
        toolRecipientText_ = toolRecipient->substr(0, toolRecipient->find('\n'));
        ours_ = testing::newKeyPair();
        writeFile(dir_ / "our.key", "# ours\n" + formatIdentity(ours_.identity) + "\n");
    }

    const std::vector<std::size_t> sizes_ = {
        0, 1, kChunkSize - 1, kChunkSize, kChunkSize + 1, 2 * kChunkSize, 3 * 1024 * 1024 + 5};
    testing::TempDir dir_;
    std::string toolRecipientText_;
    testing::KeyPair ours_;
};

TEST_F(AgeInterop, KeysMeanTheSameToBoth) {
    const Result<std::vector<Identity>> toolIdentity = parseIdentities(readFile(dir_ / "tool.key"));
    ASSERT_TRUE(toolIdentity) << toolIdentity.error().text;
    EXPECT_EQ(formatRecipient(*recipientOf(toolIdentity->front())), toolRecipientText_);
    EXPECT_EQ(formatIdentity(toolIdentity->front()),
              readFile(dir_ / "tool.key").substr(readFile(dir_ / "tool.key").find("AGE-")).substr(0, 74));
    const Result<std::string> ourRecipient = run("age-keygen", {"-y", dir_ / "our.key"});
    ASSERT_TRUE(ourRecipient) << ourRecipient.error().text;
    EXPECT_EQ(*ourRecipient, formatRecipient(ours_.recipient) + "\n");
}

TEST_F(AgeInterop, ToolReadsWhatWeWrite) {
    const Recipient toolRecipient = *parseRecipient(toolRecipientText_);
    const std::vector<Recipient> recipients = {ours_.recipient, toolRecipient};
    for (const std::size_t size : sizes_) {
        SCOPED_TRACE(size);
        const std::string plain = testing::pattern(size);
        const Result<std::string> file = testing::encrypt(recipients, plain, 4099);
        ASSERT_TRUE(file) << file.error().text;
        writeFile(dir_ / "ours.age", *file);
        const Result<std::string> out =
            run("age", {"-d", "-i", dir_ / "tool.key", "-o", dir_ / "plain", dir_ / "ours.age"});
        ASSERT_TRUE(out) << out.error().text;
        EXPECT_TRUE(readFile(dir_ / "plain") == plain);
        // Our identity is in the header too; the tool finds it among its own.
        ASSERT_TRUE(run("age", {"-d", "-i", dir_ / "our.key", "-o", dir_ / "plain2", dir_ / "ours.age"}));
        EXPECT_TRUE(readFile(dir_ / "plain2") == plain);
    }
}

TEST_F(AgeInterop, WeReadWhatToolWrites) {
    writeFile(dir_ / "recipients",
              "# two\n" + toolRecipientText_ + "\n\n" + formatRecipient(ours_.recipient) + "\n");
    const std::vector<Identity> toolIdentity = *parseIdentities(readFile(dir_ / "tool.key"));
    for (const std::size_t size : sizes_) {
        SCOPED_TRACE(size);
        const std::string plain = testing::pattern(size);
        writeFile(dir_ / "plain", plain);
        // -r with our recipient alone, then -R with a file of both.
        ASSERT_TRUE(
            run("age", {"-r", formatRecipient(ours_.recipient), "-o", dir_ / "r.age", dir_ / "plain"}));
        ASSERT_TRUE(run("age", {"-R", dir_ / "recipients", "-o", dir_ / "R.age", dir_ / "plain"}));
        for (const char* name : {"r.age", "R.age"}) {
            SCOPED_TRACE(name);
            const Result<std::string> back = testing::decrypt({ours_.identity}, readFile(dir_ / name), 7919);
            ASSERT_TRUE(back) << back.error().text;
            EXPECT_TRUE(*back == plain);
        }
        const Result<std::string> back = testing::decrypt(toolIdentity, readFile(dir_ / "R.age"));
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_TRUE(*back == plain);
    }
}

TEST_F(AgeInterop, ToolRefusesOurFileDamaged) {
    std::string file = *testing::encrypt({&ours_.recipient, 1}, testing::pattern(1000));
    file[file.size() - 500] ^= 1;
    writeFile(dir_ / "bad.age", file);
    EXPECT_FALSE(run("age", {"-d", "-i", dir_ / "our.key", "-o", dir_ / "out", dir_ / "bad.age"}));
}

}  // namespace
}  // namespace velkaro::age
