// Errors: a kind for code to branch on, a message for people; passing a failure on from a
// wider context adds to the message and keeps the kind.
#include "networking/util/result.h"

#include <gtest/gtest.h>

namespace {

using namespace networking;

TEST(Result, FailuresKeepTheirKindWhenPassedOn) {
    struct Case {
        Result<int> failure;
        ErrorKind kind;
        const char* message;
    } cases[] = {
        {fail("plain"), ErrorKind::other, "plain"},
        {fail(ErrorKind::timeout, "dial timed out"), ErrorKind::timeout, "dial timed out"},
        {fail(Error(ErrorKind::closed, "stream reset"), "ping stream"), ErrorKind::closed,
         "ping stream: stream reset"},
        {fail(Error(ErrorKind::unsupported, "no").within("inner"), "outer"), ErrorKind::unsupported,
         "outer: inner: no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ASSERT_FALSE(c.failure);
        EXPECT_EQ(c.failure.error().kind, c.kind) << to_string(c.failure.error().kind);
        EXPECT_EQ(c.failure.error().message, c.message);
    }
}

}  // namespace
