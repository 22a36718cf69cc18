// SPDX-License-Identifier: MIT
#include "error.h"
#include "glib_ptr.h"
#include "numeric.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

using namespace tessra;

// Checks the error helpers and the double-to-int32 conversion. Merged errors gather in one GError
// that keeps the domain and code of the first, while later messages go in front of its text and a
// null error changes nothing. An ErrorPtr owns the result.
TEST(ErrorMerge, FirstErrorKeepsDomainAndCodeNewestMessageFirst) {
    GError *gathered = nullptr;
    merge_error(&gathered, g_error_new_literal(error_quark(), TESSRA_ERROR_OVERLAY_SIZE, "first"));
    merge_error(&gathered, nullptr);
    merge_error(&gathered, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "second"));
    merge_error(&gathered, g_error_new_literal(error_quark(), TESSRA_ERROR_GRAPHICS, "third"));
    ErrorPtr owner(gathered);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->domain, g_quark_from_static_string("Tessra-Error"));
    EXPECT_EQ(owner->code, TESSRA_ERROR_OVERLAY_SIZE);
    EXPECT_STREQ(owner->message, "third; second; first");
}

TEST(ErrorSet, NullLocationIsAccepted) {
    set_error(nullptr, TESSRA_ERROR_SERVICE, "x=%d", 1);
    set_error_literal(nullptr, TESSRA_ERROR_SERVICE, "x");
    ErrorPtr error;
    // The numbers are long because %ld reads a long from the variable arguments.
    set_error(out(error), TESSRA_ERROR_SERVICE, "Failed to %s, only %ld out of %ld bytes sent",
              "submit the buffer", 3L, 9L);
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->message, "Failed to submit the buffer, only 3 out of 9 bytes sent");
}

// The fraction is dropped, so -1.9 gives -1 and not -2. 1e30 stops at INT32_MAX, and NaN gives 0.
TEST(Numeric, TruncationTowardsZeroSaturates) {
    struct Case {
        double in;
        int32_t out;
    } cases[] = {{-0.5, 0},         {-1.9, -1},           {2.99, 2},
                 {1e30, INT32_MAX}, {-1e30, INT32_MIN},   {2147483647.0, INT32_MAX},
                 {NAN, 0},          {INFINITY, INT32_MAX}};
    for (const Case &c : cases)
        EXPECT_EQ(truncate_to_int32(c.in), c.out) << c.in;
}
