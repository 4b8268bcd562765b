// Fetching a Notebook picture from the public web, to keep it like a pasted one.
//
// Only public addresses are fetched. The host is resolved once and every address it resolves to
// must be public; curl then runs pinned to exactly those addresses ("--resolve", no proxy), and
// the address curl reports it connected to must pass the same test, so a name that resolves
// elsewhere for curl than for us is never fetched from a private network. Redirects are not
// followed by curl: the core checks each one like the first address, at most four fetches in all.
//
// The command blocks its pool worker through resolution, up to four curl runs (each limited by
// curl to 30 seconds) and the keeping step; AppState's lock is taken only for keeping. Each run
// has one extra thread reading curl's error output, joined once curl has ended.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "json/json.h"
#include "platform/name_resolver.h"

namespace storloom::pictures {

inline constexpr const char* kAddressRefused = "An image address starts with https://";
inline constexpr const char* kNotFound =
    "StorLoom could not find that address. Check it, or save the picture and add the file instead.";
inline constexpr const char* kNotPublic =
    "StorLoom fetches pictures only from the public web, not from this computer or a local "
    "network.";
inline constexpr const char* kUnreachable =
    "StorLoom could not reach the web from this computer. Save the picture and add the file "
    "instead.";
inline constexpr const char* kCouldNotFetch =
    "StorLoom could not fetch that picture. Check the address, or save the picture and add the "
    "file instead.";

// The longest address accepted, in bytes after trimming.
inline constexpr std::size_t kMaxAddressBytes = 2048;
// Fetches in one command: the address and up to three redirects.
inline constexpr int kMaxFetches = 4;

// How fetching is done; the defaults are what StorLoom itself uses. The harness registers one
// with `allow_loopback` as an App state when STORLOOM_HARNESS_ALLOW_LOOPBACK_FETCH is "1".
struct FetchConfig {
  std::filesystem::path curl = "/usr/bin/curl";
  // Also fetch from this computer (127.0.0.0/8 and ::1, nothing else): for tests only.
  bool allow_loopback = false;
  // Null: the system resolver.
  std::shared_ptr<platform::NameResolver> resolver;
};

// The address split for fetching.
struct AddressParts {
  // As written; an IPv6 host without its brackets.
  std::string host;
  std::uint16_t port = 0;
  // The host's address when it is an IP literal.
  std::optional<platform::IpAddress> literal;
};

// curl's answer line read from its error output.
struct AnswerLine {
  int status = 0;
  std::string redirect;
};

// The trimmed address when it is an acceptable http(s) address, else the kAddressRefused failure.
std::expected<std::string, CommandError> check_https_address(std::string_view text);
// Scheme, authority, host and port of a checked address; the kAddressRefused failure otherwise.
std::expected<AddressParts, CommandError> split_address(std::string_view address);
// The public-address rule.
bool is_public_address(const platform::IpAddress& address);
// Public, or loopback when the config allows it.
bool is_fetchable_address(const FetchConfig& config, const platform::IpAddress& address);
// The rest of the first line of `error_output` that begins "storloom-answer", or none.
std::optional<std::string> find_answer_line(std::string_view error_output);
// Status and redirect address of an answer line's rest; none when the status is not a number
// from 0 to 65535.
std::optional<AnswerLine> parse_answer_line(std::string_view rest);
// curl's arguments for one fetch; `pinned` is used for "--resolve" when the host is a name.
std::vector<std::string> curl_arguments(std::string_view address, const AddressParts& parts,
                                        const std::vector<platform::IpAddress>& pinned);

// Downloads the picture's bytes from `address` (checked here), following redirects.
std::expected<std::string, CommandError> fetch_picture(const FetchConfig& config,
                                                       std::string_view address);

}  // namespace storloom::pictures
