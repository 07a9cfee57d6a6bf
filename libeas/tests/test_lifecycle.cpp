// SPDX-License-Identifier: GPL-3.0-or-later
#include "eas/connection.hpp"
#include "eas/errors.hpp"
#include "eas/initialize.hpp"

#include <gtest/gtest.h>
#include <string>

// The state belongs to the whole process. The test needs to find the library uninitialised and
// cleans up at the end, so that tests run after it find it the same way.
TEST(Lifecycle, InitializeAndCleanupToggleTheState) {
    EXPECT_FALSE(eas::lib_initialized());
    eas::initialize();
    EXPECT_TRUE(eas::lib_initialized());
    eas::cleanup();
    EXPECT_FALSE(eas::lib_initialized());
    // The library may be initialised again after a clean-up.
    eas::initialize();
    EXPECT_TRUE(eas::lib_initialized());
    eas::cleanup();
}

TEST(LifecycleDeathTest, MisuseIsStoppedByAssertions) {
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out in this build";
#else
    // In this style the child process runs the test program afresh instead of carrying on from a
    // fork, which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(eas::cleanup(), "libeas not initialized");
    // Both calls belong in one block: it runs in a child process, so its first initialize() does
    // not change the parent. The next check relies on that, as it needs an uninitialised library.
    EXPECT_DEATH(
        {
            eas::initialize();
            eas::initialize();
        },
        "libeas already initialized");
    EXPECT_DEATH(
        {
            eas::connection c("http://127.0.0.1:9", "u", "p", "d");
            std::string response;
            c.execute("FolderSync", std::string(), response);
        },
        "must initialize libeas first");
#endif
}

// The refinements carry no text, so a handler has to go by the type, and a message shown to a user
// must come from elsewhere.
TEST(Errors, RefinementsAreConnectionErrorsWithEmptyText) {
    try {
        throw eas::unauthorized_error();
    } catch (const eas::connection_error& e) {
        EXPECT_STREQ("", e.what());
    }
    try {
        throw eas::request_canceled();
    } catch (const eas::connection_error& e) {
        EXPECT_STREQ("", e.what());
    }
    try {
        throw eas::connection_error("Too many HTTP redirects");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Too many HTTP redirects", e.what());
    }
}

// The derived type must be caught first. With the handlers swapped, connection_error would catch
// unauthorized_error too and 1 would not be returned. A canceled request gets no handler of its
// own here and counts as 2.
TEST(Errors, HandlerOrderSeparatesUnauthorizedFromOtherFailures) {
    auto classify = [](auto thrower) {
        try {
            thrower();
        } catch (const eas::unauthorized_error&) {
            return 1;
        } catch (const eas::connection_error&) {
            return 2;
        }
        return 0;
    };
    EXPECT_EQ(1, classify([] { throw eas::unauthorized_error(); }));
    EXPECT_EQ(2, classify([] { throw eas::connection_error("Unexpected HTTP error: 500"); }));
    EXPECT_EQ(2, classify([] { throw eas::request_canceled(); }));
}

TEST(Errors, SuccessStatusIsOne) {
    EXPECT_EQ(1, static_cast<int>(eas::errc::success));
}
