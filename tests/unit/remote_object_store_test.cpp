// The driver test suite against the store in memory; remote_tests runs it against the gateway.
#include <gtest/gtest.h>

#include <memory>

#include "../support/object_store_suite.h"
#include "remote/memory_store.h"
#include "sys/clock.h"

namespace velkaro {
namespace {

struct MemoryDriver {
    static std::unique_ptr<ObjectStore> open(bool objectLock) {
        auto store = std::make_unique<MemoryStore>(
            MemoryStoreOptions{.bucket = "memory", .versioned = false, .objectLock = objectLock});
        store->now = wallClockNow();
        return store;
    }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Memory, ObjectStoreContract, MemoryDriver);

}  // namespace velkaro
