/*
 * Converts IP addresses between text and bytes and looks host names up with getaddrinfo. Both
 * paths fill the same IpAddress, with bytes in network order and unused ones left at zero, so its
 * default equality works whichever way an address was made. The lookup copies what it needs out of
 * the system's list before that list is freed.
 */
#include "platform/name_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace storloom::platform {

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress address;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string copy(text);
  IpAddress address;
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
  // The family changes only after the IPv4 attempt has failed; a successful IPv6 parse then writes
  // all 16 bytes.
  address.family = Family::kV6;
  if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string IpAddress::text() const {
  // INET6_ADDRSTRLEN covers the longest text of either family, including the final NUL.
  char buffer[INET6_ADDRSTRLEN] = {};
  const int family_code = family == Family::kV4 ? AF_INET : AF_INET6;
  if (::inet_ntop(family_code, bytes.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

std::expected<std::vector<IpAddress>, std::string> SystemResolver::resolve(std::string_view host,
                                                                           std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the system may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  const std::string name(host);
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  // Frees the list on every way out. It is created only after success, when found points to a real
  // list.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);

  std::vector<IpAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    IpAddress address;
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      address.family = IpAddress::Family::kV6;
      std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
    } else {
      // Entries of another family, or too short for their structure, are skipped, so a successful
      // lookup can still give an empty list.
      continue;
    }
    // A linear search keeps the system's order of preference, which sorting to find duplicates
    // would lose: A, B, A becomes A, B.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  return addresses;
}

}  // namespace storloom::platform
