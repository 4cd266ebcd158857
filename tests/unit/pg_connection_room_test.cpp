/*
 * Checks two steps that decide how many parallel connections a restore may open. connectionRoom()
 * turns a set of limits into a number of free connections plus a text naming the limit that set
 * it. fittingJobs() takes such a room, subtracts the connections already held, and either settles
 * a job count or refuses with a message that quotes the room's text. Both tests run tables of
 * cases, and the expected texts are compared word for word, so rewording a message means changing
 * it here too.
 */
#include <gtest/gtest.h>

#include "pg/connection_room.h"
#include "restore/restore.h"

namespace velkaro {
namespace {

// A server of 100 slots, 3 kept for superusers, 10 sessions open, 1 of them in database x.
ConnectionLimits server() {
    // Left alone, these numbers give 100 - 3 - 10 = 87 free connections. The database and role
    // limits are not set here, so a case has to set one before it can bind.
    ConnectionLimits l;
    l.database = "x";
    l.databaseUsed = 1;
    l.roleUsed = 2;
    l.maxConnections = 100;
    l.superuserReserved = 3;
    l.serverUsed = 10;
    return l;
}

TEST(ConnectionRoom, TheTightestLimitThatBindsTheRole) {
    struct Case {
        const char* what;
        void (*change)(ConnectionLimits&);
        int connections;
        const char* bound;
    } const cases[] = {
        {"no limits: the server's free slots less the reserved", [](ConnectionLimits&) {}, 87,
         "max_connections 100 less 3 reserved for superusers, 10 in use"},
        {"the database's limit", [](ConnectionLimits& l) { l.databaseLimit = 3; }, 2,
         "database connection limit 3, 1 in use"},
        {"the role's limit", [](ConnectionLimits& l) { l.roleLimit = 5; }, 3,
         "role connection limit 5, 2 in use"},
        {"both: the tighter", [](ConnectionLimits& l) { l.databaseLimit = 9, l.roleLimit = 4; }, 2,
         "role connection limit 4, 2 in use"},
        {"a tie goes to the database", [](ConnectionLimits& l) { l.databaseLimit = 3, l.roleLimit = 4; }, 2,
         "database connection limit 3, 1 in use"},
        {"limit 0: none", [](ConnectionLimits& l) { l.databaseLimit = 0; }, -1,
         "database connection limit 0, 1 in use"},
        {"no database named: its limit stays out",
         [](ConnectionLimits& l) { l.database.clear(), l.databaseLimit = 1; }, 87,
         "max_connections 100 less 3 reserved for superusers, 10 in use"},
        {"a nearly full server", [](ConnectionLimits& l) { l.databaseLimit = 50, l.serverUsed = 95; }, 2,
         "max_connections 100 less 3 reserved for superusers, 95 in use"},
        {"only the reserved slots left", [](ConnectionLimits& l) { l.serverUsed = 97; }, 0,
         "max_connections 100 less 3 reserved for superusers, 97 in use"},
        {"a superuser: neither limit, no reserved slot",
         [](ConnectionLimits& l) {
             // With both limits at 1, the database would leave 1 - 1 = 0 and the role 1 - 2 = -1.
             // The expected 3 is 100 - 97, which shows that a superuser skips both limits and may
             // also use the 3 reserved slots.
             l.superuser = true, l.databaseLimit = 1, l.roleLimit = 1, l.serverUsed = 97;
         },
         3, "max_connections 100, 97 in use"},
        {"reserved_connections as well", [](ConnectionLimits& l) { l.reserved = 5; }, 82,
         "max_connections 100 less 3 reserved for superusers and 5 reserved for pg_use_reserved_connections, "
         "10 in use"},
        {"reserved_connections alone", [](ConnectionLimits& l) { l.superuserReserved = 0, l.reserved = 5; },
         85, "max_connections 100 less 5 reserved for pg_use_reserved_connections, 10 in use"},
        {"a member of pg_use_reserved_connections",
         [](ConnectionLimits& l) { l.reserved = 5, l.mayUseReserved = true; }, 87,
         "max_connections 100 less 3 reserved for superusers, 10 in use"},
    };
    // The room is the smallest remainder, not the smallest limit: database 9 - 1 = 8 against role
    // 4 - 2 = 2 gives 2. It is not clamped at zero, so limit 0 with 1 in use gives -1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, since change() edits it in place and one case's limits must
        // not reach the next.
        ConnectionLimits limits = server();
        c.change(limits);
        const ConnectionRoom room = connectionRoom(limits);
        EXPECT_EQ(room.connections, c.connections);
        EXPECT_EQ(room.bound, c.bound);
    }
}

TEST(FittingJobs, DefaultIsTheCpuCountCappedAndMoreIsRefused) {
    const ConnectionRoom room{3, "database connection limit 4, 1 in use"};
    struct Case {
        const char* what;
        // With nullopt the job count comes from the CPUs and is cut to what is free: 64 CPUs, room
        // 3 and 1 held give 2. A number that was asked for is never cut, only accepted or refused.
        std::optional<int> asked;
        int cpus;
        int held;
        int jobs;  // 0: refused
    } const cases[] = {
        {"default below the room", std::nullopt, 2, 0, 2},
        {"default capped", std::nullopt, 64, 0, 3},
        {"default capped less what is held", std::nullopt, 64, 1, 2},
        {"asked within", 3, 64, 0, 3},
        {"asked above", 4, 1, 0, 0},
        {"asked above once one is held", 3, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result<int> jobs = fittingJobs(c.asked, c.cpus, room, c.held, "in database x");
        // Zero can stand for a refusal because a granted count is at least 1.
        if (c.jobs != 0) {
            EXPECT_EQ(jobs, c.jobs);
        } else {
            EXPECT_FALSE(jobs);
        }
    }
    EXPECT_EQ(fittingJobs(8, 1, room, 0, "in database x").error().text,
              "--jobs 8 is more than the 3 connections the server allows this role in database x now "
              "(database connection limit 4, 1 in use)");
    // Room 3 less 2 held leaves 1, so the message uses the singular and adds the held connections
    // to the reason in brackets.
    EXPECT_EQ(fittingJobs(3, 1, room, 2, "for a drill's restore").error().text,
              "--jobs 3 is more than the 1 connection the server allows this role for a drill's restore now "
              "(database connection limit 4, 1 in use; 2 more kept open beside pg_restore)");
    // Room and held are equal in both rounds, so nothing is left: 0 - 0 and 1 - 1. Even the
    // default is then refused instead of becoming 0 jobs, and the "kept open" clause appears only
    // when something is held.
    for (const int held : {0, 1}) {
        const ConnectionRoom full{held, "role connection limit 2, 2 in use"};
        EXPECT_EQ(
            fittingJobs(std::nullopt, 8, full, held, "in database x").error().text,
            "the server allows this role no further connection in database x now (role connection limit 2, "
            "2 in use" +
                std::string(held ? "; 1 more kept open beside pg_restore" : "") +
                "), and pg_restore needs one");
    }
}

}  // namespace
}  // namespace velkaro
