// Host names to IP addresses, behind a small interface so that tests can answer for a name
// without a network.
//
// The system resolver asks getaddrinfo for both families (IPv4 and IPv6, stream sockets) and
// answers each address once, in the order the system gave them. An IP literal answers itself.
//
// Thread safety: the system resolver keeps no state; any thread. It blocks for as long as the
// system's lookup takes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace storloom::platform {

// One IPv4 or IPv6 address; an IPv4 address uses the first 4 bytes.
struct IpAddress {
  enum class Family : std::uint8_t { kV4, kV6 };
  Family family = Family::kV4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // The strict textual forms only: dotted quad for IPv4, RFC 4291 text (no brackets, no zone)
  // for IPv6.
  static std::optional<IpAddress> parse(std::string_view text);

  // The canonical text: "192.0.2.1", "2001:db8::1".
  std::string text() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // Every address of `host` for `port`, duplicates dropped; a failure of the lookup is its text.
  // An empty list is a success with no address.
  virtual std::expected<std::vector<IpAddress>, std::string> resolve(std::string_view host,
                                                                     std::uint16_t port) = 0;
};

// getaddrinfo.
class SystemResolver : public NameResolver {
 public:
  std::expected<std::vector<IpAddress>, std::string> resolve(std::string_view host,
                                                             std::uint16_t port) override;
};

}  // namespace storloom::platform
