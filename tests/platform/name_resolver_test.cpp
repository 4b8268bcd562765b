/*
 * Checks that IpAddress takes only complete, plain address literals and gives back their canonical
 * text, and that SystemResolver answers a literal with exactly that address and a host name
 * without repeats.
 */
#include "platform/name_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace storloom::platform {
namespace {

TEST(IpAddress, OnlyStrictLiteralsParse) {
  const struct {
    const char* text;
    const char* canonical;  // null: not an address
  } cases[] = {
      {"93.184.216.34", "93.184.216.34"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:0db8:0000::1", "2001:db8::1"},
      {"::ffff:192.168.0.1", "::ffff:192.168.0.1"},
      {"127.1", nullptr},
      {"0x7f.0.0.1", nullptr},
      {"1.2.3.4.5", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = IpAddress::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.canonical != nullptr);
    if (parsed) {
      EXPECT_EQ(parsed->text(), c.canonical);
    }
  }
  // The length of 8 keeps the final zero byte: seven characters of address plus one. A parser that
  // stops at the first zero, as C string functions do, would wrongly accept it.
  EXPECT_FALSE(IpAddress::parse(std::string("1.2.3.4\0", 8)));
  EXPECT_EQ(IpAddress::v4(10, 0, 0, 8), *IpAddress::parse("10.0.0.8"));
}

TEST(SystemResolver, AnswersEachAddressOnce) {
  SystemResolver resolver;
  auto literal = resolver.resolve("127.0.0.1", 80);
  ASSERT_TRUE(literal) << literal.error();
  EXPECT_EQ(*literal, std::vector<IpAddress>{IpAddress::v4(127, 0, 0, 1)});

  auto local = resolver.resolve("localhost", 443);
  ASSERT_TRUE(local) << local.error();
  // localhost may also have an IPv6 address, so the list is searched rather than compared whole.
  EXPECT_NE(std::find(local->begin(), local->end(), IpAddress::v4(127, 0, 0, 1)), local->end());
  for (auto at = local->begin(); at != local->end(); ++at) {
    EXPECT_EQ(std::count(local->begin(), local->end(), *at), 1) << at->text();
  }
}

}  // namespace
}  // namespace storloom::platform
