// The cases every ObjectStore implementation must answer alike: the memory store in unit_tests,
// the gateway in remote_tests. A driver is a type with
//   static std::unique_ptr<ObjectStore> open(bool objectLock);
// that gives a store of a new, empty bucket (versioned when it has object lock).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remote/object_store.h"
#include "sys/clock.h"

namespace velkaro {

// Runs one set of googletest cases against whichever store the Driver type opens, so that
// different stores are held to the same answers. Each case opens its own store through
// TypeParam::open, puts objects or streams them through a writer, then reads the outcome back with
// get, head, list, versions or uploads. Cases share no state, only the two static helpers, which
// make repeatable bytes and collect a streamed object. A case counts only once a source file
// instantiates the suite with a driver.
template <class Driver>
class ObjectStoreContract : public ::testing::Test {
protected:
    // Fills the string from a 32-bit xorshift generator, keeping the low byte of each step, so the
    // same size and seed give the same bytes on each run. The + 1 matters for seed 0, which the
    // 0-byte writer case passes: a state of 0 would stay 0 through the shifts and yield nothing
    // but zero bytes.
    static std::string bytesOf(std::size_t size, unsigned seed) {
        std::string bytes(size, '\0');
        std::uint32_t x = seed * 2654435761U + 1;
        for (char& c : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return bytes;
    }

    // The object as get streams it, and the largest piece the sink was handed.
    static std::string fetched(ObjectStore& store, const std::string& key, std::size_t* largest = nullptr) {
        std::string bytes;
        const ByteSink sink = [&](std::string_view piece) -> Result<void> {
            // The maximum is only ever raised, so the caller must set it to 0 first.
            if (largest != nullptr) *largest = std::max(*largest, piece.size());
            bytes.append(piece);
            return {};
        };
        const auto got = store.get(key, sink);
        // A failed get is recorded but does not end the case; the bytes gathered so far are still
        // returned, and the caller's comparison then judges them.
        EXPECT_TRUE(got.has_value()) << got.error().text;
        return bytes;
    }
};

// Inside the cases the fixture is a dependent base class, which is why its helpers are called
// through this->.
TYPED_TEST_SUITE_P(ObjectStoreContract);

TYPED_TEST_P(ObjectStoreContract, ObjectsRoundTripAndListUnderTheirPrefix) {
    std::unique_ptr<ObjectStore> store = TypeParam::open(false);
    const std::string big = this->bytesOf(300'000, 1);
    // Only the first element names its type, and the list takes its element type from that.
    // "cp/b.json" is put before "cp/a.dump" so that the sorted listing below can't come from
    // insertion order, and "cpx/c" shares the letters "cp" but not the prefix "cp/".
    for (const auto& [key, bytes] : {std::pair<std::string, std::string>{"cp/b.json", "{}"},
                                     {"cp/a.dump", big},
                                     {"cpx/c", "other prefix"},
                                     {"top", ""}}) {
        const auto put = store->put(key, bytes, {});
        ASSERT_TRUE(put.has_value()) << put.error().text;
        // The outer result tells whether the request worked, the inner optional whether the object
        // was stored; without a condition in the options, both must hold.
        ASSERT_TRUE(put->has_value());
    }
    const auto listed = store->list("cp/", {});
    ASSERT_TRUE(listed.has_value()) << listed.error().text;
    ASSERT_EQ(listed->size(), 2U);
    EXPECT_EQ((*listed)[0].key, "cp/a.dump");
    EXPECT_EQ((*listed)[0].size, 300'000);
    EXPECT_EQ((*listed)[1].key, "cp/b.json");

    std::size_t largest = 0;
    EXPECT_EQ(this->fetched(*store, "cp/a.dump", &largest), big);
    // Pieces are at most 65,536 bytes, so the 300,000-byte object has to arrive in five or more.
    EXPECT_LE(largest, std::size_t{64} << 10);
    EXPECT_EQ(store->getSmall("cp/b.json").value_or("?"), "{}");
    // The limit makes an oversized object an error, not a shortened string.
    const auto tooLarge = store->getSmall("cp/a.dump", 1000);
    ASSERT_FALSE(tooLarge.has_value());
    EXPECT_NE(tooLarge.error().text.find("larger than 1000 bytes"), std::string::npos)
        << tooLarge.error().text;
    const auto missing = store->getSmall("cp/none");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().text.find("404"), std::string::npos) << missing.error().text;

    // A sink's error stops the transfer and comes back, named by the request.
    const auto stopped =
        store->get("cp/a.dump", [](std::string_view) -> Result<void> { return fail("enough"); });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(stopped.error().text.starts_with("GET " + store->displayName("cp/a.dump")))
        << stopped.error().text;
    EXPECT_TRUE(stopped.error().text.ends_with(": enough")) << stopped.error().text;

    const auto head = store->head("cp/a.dump");
    ASSERT_TRUE(head.has_value() && head->has_value());
    EXPECT_EQ((*head)->size, 300'000);
    EXPECT_FALSE((*head)->etag.empty());
    ASSERT_TRUE(store->remove("cp/a.dump").has_value());
    // Removing a key that does not exist succeeds, so a removal can be repeated.
    ASSERT_TRUE(store->remove("cp/never-there").has_value());
    // For head, an absent object is a successful answer holding an empty optional, whereas
    // getSmall above reports it as a 404 error.
    const auto gone = store->head("cp/a.dump");
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(gone->has_value());

    // Three objects remain here, "cp/b.json", "cpx/c" and "top". With maxObjects at 2 the listing
    // must fail, since a silently cut list would look complete.
    const auto bounded =
        store->list("", ListingLimits{.maxPages = 1000, .maxObjects = 2, .maxTokenBytes = 4096});
    ASSERT_FALSE(bounded.has_value());
    EXPECT_NE(bounded.error().text.find("the listing holds more than 2 objects"), std::string::npos)
        << bounded.error().text;
}

TYPED_TEST_P(ObjectStoreContract, ConditionalPutsGiveTheETagOrNothing) {
    std::unique_ptr<ObjectStore> store = TypeParam::open(false);
    PutOptions onlyNew;
    onlyNew.ifNoneMatch = true;
    const auto first = store->put("m.json", "one", onlyNew);
    ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? "refused" : first.error().text);
    const auto again = store->put("m.json", "two", onlyNew);
    ASSERT_TRUE(again.has_value()) << again.error().text;
    // A refused condition is not an error: the result has a value, and the optional inside it is
    // empty.
    EXPECT_FALSE(again->has_value());

    PutOptions ifSame;
    // The first star opens the result and the second the optional, leaving the ETag of "one".
    ifSame.ifMatch = **first;
    const auto replaced = store->put("m.json", "three", ifSame);
    ASSERT_TRUE(replaced.has_value() && replaced->has_value());
    const auto stale = store->put("m.json", "four", ifSame);  // the first ETag is no longer there
    ASSERT_TRUE(stale.has_value()) << stale.error().text;
    EXPECT_FALSE(stale->has_value());
    // Still "three" shows that neither refused put, "two" or "four", changed the object.
    EXPECT_EQ(store->getSmall("m.json").value_or("?"), "three");
}

TYPED_TEST_P(ObjectStoreContract, WriterMakesObjectsOfAnySize) {
    std::unique_ptr<ObjectStore> store = TypeParam::open(false);
    constexpr std::size_t kPart = std::size_t{5} << 20;
    // The sizes cover an empty object, one below a part, exactly one part (5,242,880 bytes) and
    // two full parts with 123 bytes left over.
    for (const std::size_t size : {std::size_t{0}, std::size_t{70'000}, kPart, 2 * kPart + 123}) {
        SCOPED_TRACE(size);
        const std::string key = "w/" + std::to_string(size);
        const std::string bytes = this->bytesOf(size, static_cast<unsigned>(size));
        auto writer = store->writer(key, WriterOptions{.put = {}, .partBytes = kPart, .jobs = 2});
        ASSERT_TRUE(writer.has_value()) << writer.error().text;
        // Size 0 never enters this loop, so finish alone must create the empty object. For 70,000
        // the writes are 65,536 and 4,464 bytes, as substr clips the last one.
        for (std::size_t at = 0; at < size; at += 65'536) {
            const auto written = (*writer)->write(std::string_view(bytes).substr(at, 65'536));
            ASSERT_TRUE(written.has_value()) << written.error().text;
        }
        const auto etag = (*writer)->finish();
        ASSERT_TRUE(etag.has_value()) << etag.error().text;
        EXPECT_FALSE(etag->empty());
        // Destroys the writer before the read, so the object must outlast it; tearing down a
        // finished writer may not undo its work.
        writer->reset();
        EXPECT_EQ(this->fetched(*store, key), bytes);
    }
    // After four finished writers no multipart upload may be left open.
    const auto left = store->uploads("w/");
    ASSERT_TRUE(left.has_value()) << left.error().text;
    EXPECT_TRUE(left->empty());
}

TYPED_TEST_P(ObjectStoreContract, WriterLeftUnfinishedAbortsItsUpload) {
    std::unique_ptr<ObjectStore> store = TypeParam::open(false);
    constexpr std::size_t kPart = std::size_t{5} << 20;
    // Ten bytes more than a part, so that a part fills and an upload is opened before finish is
    // ever called.
    const std::string bytes = this->bytesOf(kPart + 10, 7);
    {
        // The enclosing block ends the writer's life without finish; the checks after it see what
        // its destructor left behind.
        auto writer = store->writer("u/a.dump.age", WriterOptions{.put = {}, .partBytes = kPart, .jobs = 1});
        ASSERT_TRUE(writer.has_value()) << writer.error().text;
        ASSERT_TRUE((*writer)->write(bytes).has_value());
        const auto open = store->uploads("u/");
        ASSERT_TRUE(open.has_value()) << open.error().text;
        ASSERT_EQ(open->size(), 1U);
        EXPECT_EQ(open->front().key, "u/a.dump.age");
        EXPECT_FALSE(open->front().initiated.empty());
    }
    const auto after = store->uploads("u/");
    ASSERT_TRUE(after.has_value()) << after.error().text;
    EXPECT_TRUE(after->empty());
    const auto head = store->head("u/a.dump.age");
    ASSERT_TRUE(head.has_value());
    EXPECT_FALSE(head->has_value());
    // A writer that never filled a part has sent nothing.
    {
        auto writer = store->writer("u/small", WriterOptions{.put = {}, .partBytes = kPart, .jobs = 1});
        ASSERT_TRUE(writer.has_value());
        ASSERT_TRUE((*writer)->write("a few bytes").has_value());
    }
    const auto small = store->head("u/small");
    ASSERT_TRUE(small.has_value());
    EXPECT_FALSE(small->has_value());
}

TYPED_TEST_P(ObjectStoreContract, VersionsLocksAndTheirDeletion) {
    std::unique_ptr<ObjectStore> plain = TypeParam::open(false);
    // The fallback is the wrong answer on purpose, so a failed call fails the check too; the same
    // trick is used with false for the locked store.
    EXPECT_EQ(plain->objectLockEnabled().value_or(true), false);
    ASSERT_TRUE(plain->put("a", "1", {}).has_value());
    const auto once = plain->versions("");
    ASSERT_TRUE(once.has_value()) << once.error().text;
    ASSERT_EQ(once->size(), 1U);
    // In a bucket without versioning the single version carries the literal id "null".
    EXPECT_EQ(once->front().versionId, "null");

    std::unique_ptr<ObjectStore> store = TypeParam::open(true);
    EXPECT_EQ(store->objectLockEnabled().value_or(false), true);
    ASSERT_TRUE(store->put("p/a", "1", {}).has_value());
    ASSERT_TRUE(store->put("p/a", "2", {}).has_value());
    ASSERT_TRUE(store->remove("p/a").has_value());  // only a delete marker on top
    const auto hidden = store->head("p/a");
    ASSERT_TRUE(hidden.has_value());
    EXPECT_FALSE(hidden->has_value());
    const auto listed = store->versions("p/");
    ASSERT_TRUE(listed.has_value()) << listed.error().text;
    // Two puts and the delete marker make three entries.
    ASSERT_EQ(listed->size(), 3U);
    EXPECT_EQ(std::ranges::count(*listed, true, &ObjectVersion::deleteMarker), 1);
    // Naming a version id deletes that version itself, markers included, where the remove by key
    // alone above only added a marker.
    for (const ObjectVersion& v : *listed)
        ASSERT_TRUE(store->remove(v.key, v.versionId).has_value());
    // A failed call falls back to a vector of one element, which is not empty and so fails the
    // check.
    EXPECT_TRUE(store->versions("p/").value_or(std::vector<ObjectVersion>(1)).empty());

    // An hour ahead, so the lock is still in force when the removal below is tried.
    const Instant until{wallClockNow().seconds + 3600, 0};
    PutOptions locked;
    locked.retention = Retention{RetentionMode::governance, until};
    ASSERT_TRUE(store->put("l.age", "kept", locked).has_value());
    const auto head = store->head("l.age");
    ASSERT_TRUE(head.has_value() && head->has_value());
    EXPECT_EQ((*head)->lockMode, "GOVERNANCE");
    // The first 19 characters, YYYY-MM-DDTHH:MM:SS, are compared, so stores may differ in how they
    // write fractions and the zone.
    EXPECT_EQ((*head)->lockUntil.substr(0, 19), isoTime(until).substr(0, 19));
    EXPECT_FALSE((*head)->versionId.empty());
    // The version id is needed here: a remove by key would only put a marker on top and never meet
    // the lock.
    const auto refused = store->remove("l.age", (*head)->versionId);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().text.find("403"), std::string::npos) << refused.error().text;

    const Instant later{until.seconds + 60, 0};
    ASSERT_TRUE(store->putRetention("l.age", Retention{RetentionMode::governance, later}).has_value());
    const auto extended = store->head("l.age");
    ASSERT_TRUE(extended.has_value() && extended->has_value());
    EXPECT_EQ((*extended)->lockUntil.substr(0, 19), isoTime(later).substr(0, 19));

    // A writer's lock holds on a multipart object too.
    constexpr std::size_t kPart = std::size_t{5} << 20;
    // The options in locked still hold until, not the later time given to "l.age", so the last
    // check compares against until. One byte over a part makes the object span two parts.
    auto writer = store->writer("big.age", WriterOptions{.put = locked, .partBytes = kPart, .jobs = 1});
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->write(this->bytesOf(kPart + 1, 3)).has_value());
    const auto made = (*writer)->finish();
    ASSERT_TRUE(made.has_value()) << made.error().text;
    const auto big = store->head("big.age");
    ASSERT_TRUE(big.has_value() && big->has_value());
    EXPECT_EQ((*big)->lockUntil.substr(0, 19), isoTime(until).substr(0, 19));
}

// Googletest checks these names against the cases defined above, so a new case has to be added
// here as well.
REGISTER_TYPED_TEST_SUITE_P(ObjectStoreContract, ObjectsRoundTripAndListUnderTheirPrefix,
                            ConditionalPutsGiveTheETagOrNothing, WriterMakesObjectsOfAnySize,
                            WriterLeftUnfinishedAbortsItsUpload, VersionsLocksAndTheirDeletion);

}  // namespace velkaro
