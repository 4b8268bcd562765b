#include "crypto/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace storloom::crypto {
namespace {

// Above 256 bytes the kernel may answer short; the whole request must still be filled.
TEST(RandomBytes, FillsLargeRequestsAndNeverRepeats) {
  for (std::size_t size : {std::size_t{16}, std::size_t{257}, std::size_t{1 << 20}}) {
    SCOPED_TRACE(size);
    auto first = random_bytes(size);
    auto second = random_bytes(size);
    ASSERT_TRUE(first.has_value() && second.has_value());
    ASSERT_EQ(first->size(), size);
    EXPECT_NE(*first, *second);
    // A tail left unfilled would stay zero.
    const std::string tail = first->substr(size - 16);
    EXPECT_NE(tail, std::string(16, '\0'));
  }
  EXPECT_EQ(random_bytes(0), std::string());
}

}  // namespace
}  // namespace storloom::crypto
