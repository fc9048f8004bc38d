// A failed apply carries the callback's result and is caught as ov::Exception too.
#include "apply_exception.hpp"

#include <gtest/gtest.h>

#include "xelt.h"

namespace {

TEST(ApplyException, KeepsMessageAndCallbackResult)
{
    // Negative, zero-free and positive results show that the number travels unchanged, whatever
    // its sign.
    const int results[] = {XELT_CB_FAILURE, 7, -3};
    for (int r : results) {
        try {
            throw orvane::ApplyException("Failed to apply app buffer: seqno: 5, status: " +
                                             std::to_string(r),
                                         r);
        } catch (const ov::Exception& e) {
            // The one constructor argument is read back twice: here as the base class's errno,
            // below as status().
            EXPECT_EQ(e.get_errno(), r);
            EXPECT_EQ(std::string(e.what()),
                      "Failed to apply app buffer: seqno: 5, status: " + std::to_string(r));
            // Catching by reference keeps the thrown type, so this cast can succeed.
            const auto* ae = dynamic_cast<const orvane::ApplyException*>(&e);
            ASSERT_NE(ae, nullptr);
            EXPECT_EQ(ae->status(), r);
        }
    }
}

} // namespace
