/*
 * Downloads one picture by running curl as a child process, one run per address and none of them
 * following redirects. fetch_picture drives the loop: check_https_address and split_address vet
 * the text, the host is resolved, is_fetchable_address must accept each resulting address, and
 * run_curl starts curl with the arguments from curl_arguments. The body comes back on standard
 * output, while the status, the redirect target and the connected peer come back as tagged lines
 * on the error output. A redirect target goes through the same steps from the start.
 */
#include "pictures/fetch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "pictures/pictures.h"
#include "platform/child_process.h"
#include "text/utf8.h"
#include "text/white_space.h"

namespace storloom::pictures {
namespace {

using platform::IpAddress;

// Everything curl writes after the transfer goes to its error output, so the standard output
// holds the body's bytes and nothing else.
constexpr const char* kWriteOut =
    "%{stderr}\nstorloom-answer %{http_code} %{redirect_url}\nstorloom-peer %{remote_ip}\n";

// Refused input is reported as invalid data, while a failure of the network or of curl is reported
// as the "web" being unavailable.
CommandError address_refused() { return invalid_data_error(kAddressRefused); }
CommandError could_not_fetch() { return CommandError::unavailable("web", kCouldNotFetch); }
CommandError unreachable() { return CommandError::unavailable("web", kUnreachable); }

// The C0 range, DEL and the C1 range, tested on code points rather than bytes, since the
// continuation bytes of ordinary characters also lie in 80..9F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// ASCII only: an internationalised name must arrive in its "xn--" form, and a percent-encoded host
// is refused.
bool is_host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// A whole decimal number within [0, max], a leading "+" accepted.
std::optional<unsigned> parse_number(std::string_view text, unsigned max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit also prevents overflow: with a max of 65535, "700000" is given up
    // at 70000, long before `value` could wrap.
    if (value > max) return std::nullopt;
  }
  return value;
}

// Reads four bytes from `b`, which may point into the middle of an IPv6 address. The masks cover
// ranges inside the second byte: 172.16 to 172.31 and 100.64 to 100.127.
bool is_public_v4(const std::uint8_t* b) {
  if (b[0] == 0 || b[0] == 10 || b[0] == 127) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
  if (b[0] == 192 && b[1] == 168) return false;
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;  // carrier-grade NAT
  if (b[0] >= 224) return false;                         // multicast, reserved, broadcast
  return true;
}

// The prefix must not be longer than the address's byte array, as the index is not checked.
bool starts_with_bytes(const IpAddress& address, std::initializer_list<std::uint8_t> prefix) {
  std::size_t i = 0;
  for (std::uint8_t byte : prefix) {
    if (address.bytes[i++] != byte) return false;
  }
  return true;
}

bool is_loopback(const IpAddress& address) {
  if (address.family == IpAddress::Family::kV4) return address.bytes[0] == 127;
  // IPv6 has a single loopback address, so this is an exact comparison; an IPv4 loopback address
  // in mapped form does not count here.
  return address == *IpAddress::parse("::1");
}

// The line of the error output that begins with `tag`: its rest, or none.
std::optional<std::string> find_tagged_line(std::string_view text, std::string_view tag) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line end is still examined, but a "\r" is removed only where a "\n"
    // followed it. The first matching line wins.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(tag)) return std::string(line.substr(tag.size()));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

struct Run {
  std::string output;
  std::string error_output;
  platform::ExitStatus status;
};

// What the error-output reader fills; shared so that a reader left running owns its part.
struct ErrorReader {
  fs::Descriptor fd;
  std::string text;
};

// One run of curl: its output up to one byte over the limit, its whole error output, its end.
std::expected<Run, CommandError> run_curl(const FetchConfig& config,
                                          std::vector<std::string> arguments) {
  auto child = platform::ChildProcess::start({config.curl, std::move(arguments)});
  if (!child) return std::unexpected(unreachable());
  auto reader = std::make_shared<ErrorReader>();
  // The descriptor moves to the reader, which alone closes it, so the thread does not depend on
  // `child` staying alive.
  reader->fd = std::move(child->error_output());
  std::thread thread;
  try {
    // Both pipes have to be drained at the same time. If the error output were read only after the
    // body, curl could block on a full error pipe while this side waited for more body bytes.
    thread = std::thread([reader] {
      try {
        (void)platform::read_to_end(reader->fd.get(), reader->text);
      } catch (const std::exception&) {
        // Out of memory: the answer line is missing and the run reads as failed.
      }
      reader->fd.reset();
    });
  } catch (const std::exception&) {
    return std::unexpected(unreachable());  // the child is killed and reaped as it is dropped
  }

  Run run;
  bool read_failed = false;
  const int fd = child->output().get();
  try {
    // Reading goes on to one byte past the limit, so that a body of exactly kMaxPictureBytes can
    // be told from a larger one. `room` is at most 64 KiB and never reaches beyond that extra
    // byte.
    while (run.output.size() <= kMaxPictureBytes) {
      const std::size_t before = run.output.size();
      const std::size_t room = std::min<std::size_t>(1 << 16, kMaxPictureBytes + 1 - before);
      run.output.resize(before + room);
      const ssize_t got = ::read(fd, run.output.data() + before, room);
      // Cuts off the part of the buffer that read did not fill. An interrupted read adds nothing
      // and the loop tries again; a return of 0 is the end of the output.
      run.output.resize(before + (got > 0 ? static_cast<std::size_t>(got) : 0));
      if (got == 0) break;
      if (got < 0 && errno != EINTR) {
        read_failed = true;
        break;
      }
    }
  } catch (const std::exception&) {
    read_failed = true;
  }
  // After an early stop curl may still be writing, so it is killed before the wait, which could
  // otherwise last until curl's own time limit.
  if (read_failed || run.output.size() > kMaxPictureBytes) (void)child->kill(SIGKILL);
  child->output().reset();
  auto status = child->wait();
  if (!status) {
    // With the child's end unknown, joining could block for good, and destroying a joinable
    // std::thread ends the program. The detached thread keeps its ErrorReader alive through the
    // shared pointer.
    thread.detach();
    return std::unexpected(unreachable());
  }
  // The join must come before reader->text is read: until then the thread may still be appending
  // to it. The failure return waits for it too, so the thread is not left joinable.
  thread.join();
  if (read_failed) return std::unexpected(unreachable());
  run.status = *status;
  run.error_output = text::utf8_lossy(reader->text);
  return run;
}

}  // namespace

std::expected<std::string, CommandError> check_https_address(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://")) {
    return std::unexpected(address_refused());
  }
  if (trimmed.size() > kMaxAddressBytes) return std::unexpected(address_refused());
  for (char32_t c : text::code_points(trimmed)) {
    // Trimming has dealt with the ends, so what is found here lies inside the address, such as a
    // line break in a pasted text.
    if (text::is_white_space(c) || is_control(c)) return std::unexpected(address_refused());
  }
  return std::string(trimmed);
}

std::expected<AddressParts, CommandError> split_address(std::string_view address) {
  std::uint16_t default_port = 0;
  if (address.starts_with("https://")) {
    address.remove_prefix(8);
    default_port = 443;
  } else if (address.starts_with("http://")) {
    address.remove_prefix(7);
    default_port = 80;
  } else {
    return std::unexpected(address_refused());
  }
  // The authority ends at the first "/", "?" or "#"; without one of them it is all that is left.
  const std::string_view authority = address.substr(0, address.find_first_of("/?#"));
  // User information would put the real host after the "@", and some URL parsers read a backslash
  // as a slash. Refusing both keeps the host found here the same as the one curl connects to.
  if (authority.find_first_of("@\\") != std::string_view::npos) {
    return std::unexpected(address_refused());
  }

  AddressParts parts;
  std::optional<std::string_view> port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(address_refused());
    // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters "::1", and
    // ":8080" is left for the port.
    parts.host = std::string(authority.substr(1, close - 1));
    parts.literal = IpAddress::parse(parts.host);
    if (!parts.literal || parts.literal->family != IpAddress::Family::kV6) {
      return std::unexpected(address_refused());
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected(address_refused());
      port_text = after.substr(1);
    }
  } else {
    // Cuts at the first colon. An IPv6 address without brackets therefore fails, through an empty
    // host, a refused character or a port that is no number.
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    if (host.empty()) return std::unexpected(address_refused());
    for (char c : host) {
      if (!is_host_character(c)) return std::unexpected(address_refused());
    }
    parts.host = std::string(host);
    if (auto literal = IpAddress::parse(host); literal) parts.literal = literal;
  }
  parts.port = default_port;
  if (port_text) {
    const std::optional<unsigned> port = parse_number(*port_text, 65535);
    // A colon with nothing after it is refused here as well, because parse_number answers none for
    // empty text; the default port applies only when there is no colon.
    if (!port || *port == 0) return std::unexpected(address_refused());
    parts.port = static_cast<std::uint16_t>(*port);
  }
  return parts;
}

bool is_public_address(const IpAddress& address) {
  if (address.family == IpAddress::Family::kV4) return is_public_v4(address.bytes.data());
  const auto& b = address.bytes;
  // Forms that carry an IPv4 address, judged as that address: mapped (::ffff:0:0/96), NAT64
  // (64:ff9b::/96) and 6to4 (2002::/16, the address in bytes 2 to 5).
  if (starts_with_bytes(address, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}) ||
      starts_with_bytes(address, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0})) {
    return is_public_v4(b.data() + 12);
  }
  if (starts_with_bytes(address, {0x20, 0x02})) return is_public_v4(b.data() + 2);
  // Twelve zero bytes cover the unspecified address, the loopback address and the old
  // IPv4-compatible form.
  if (starts_with_bytes(address, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) return false;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local fe80::/10
  if ((b[0] & 0xFE) == 0xFC) return false;                  // unique local fc00::/7
  if (b[0] == 0xFF) return false;                           // multicast ff00::/8
  return true;
}

bool is_fetchable_address(const FetchConfig& config, const IpAddress& address) {
  return is_public_address(address) || (config.allow_loopback && is_loopback(address));
}

std::optional<std::string> find_answer_line(std::string_view error_output) {
  return find_tagged_line(error_output, "storloom-answer");
}

std::optional<AnswerLine> parse_answer_line(std::string_view rest) {
  rest = text::trim_white_space(rest);
  // When there is no redirect, curl leaves the second field empty; trimming then removes the
  // separating space, `space` is npos and the redirect stays empty. For "302" followed by an
  // address, both parts are filled.
  const std::size_t space = rest.find(' ');
  const std::optional<unsigned> status = parse_number(rest.substr(0, space), 65535);
  if (!status) return std::nullopt;
  AnswerLine line;
  line.status = static_cast<int>(*status);
  if (space != std::string_view::npos) {
    line.redirect = std::string(text::trim_white_space(rest.substr(space + 1)));
  }
  return line;
}

std::vector<std::string> curl_arguments(std::string_view address, const AddressParts& parts,
                                        const std::vector<IpAddress>& pinned) {
  // "-q" has to come first, or curl would read the user's configuration file. "--globoff" keeps
  // brackets in an IPv6 address from being taken as a pattern, and "=" in "--proto" allows the
  // named schemes and no others. The size limit is 20 MiB (20 x 1048576) written as text, so a
  // change to kMaxPictureBytes does not reach it.
  std::vector<std::string> arguments = {
      "-q",           "--max-redirs", "0",          "--silent", "--show-error",   "--globoff",
      "--proto",      "=http,https",  "--max-time", "30",       "--max-filesize", "20971520",
      "--user-agent", "StorLoom",     "--noproxy",  "*",        "--write-out",    kWriteOut};
  if (!parts.literal) {
    // Builds "host:port:address,address" with IPv6 addresses in brackets, for example
    // "name:443:v4,[v6]". curl applies the entry only when host and port match those of the
    // address, which is why the default port is written out.
    std::string resolve = parts.host + ":" + std::to_string(parts.port) + ":";
    for (std::size_t i = 0; i < pinned.size(); ++i) {
      if (i > 0) resolve += ',';
      const bool v6 = pinned[i].family == IpAddress::Family::kV6;
      resolve += v6 ? "[" + pinned[i].text() + "]" : pinned[i].text();
    }
    arguments.push_back("--resolve");
    arguments.push_back(std::move(resolve));
  }
  // Ends the options, so that what follows can only be read as an address.
  arguments.push_back("--");
  arguments.emplace_back(address);
  return arguments;
}

std::expected<std::string, CommandError> fetch_picture(const FetchConfig& config,
                                                       std::string_view address) {
  auto checked = check_https_address(address);
  if (!checked) return std::unexpected(std::move(checked.error()));
  std::string current = std::move(*checked);
  platform::SystemResolver system_resolver;
  platform::NameResolver& resolver = config.resolver ? *config.resolver : system_resolver;

  for (int fetch = 1;; ++fetch) {
    auto parts = split_address(current);
    if (!parts) return std::unexpected(std::move(parts.error()));
    std::vector<IpAddress> addresses;
    if (parts->literal) {
      // A literal skips the resolver but not the test below, which treats it like a resolved
      // address.
      addresses.push_back(*parts->literal);
    } else {
      auto resolved = resolver.resolve(parts->host, parts->port);
      if (!resolved || resolved->empty()) {
        return std::unexpected(CommandError::unavailable("web", kNotFound));
      }
      addresses = std::move(*resolved);
    }
    // One unacceptable address refuses the whole host, because curl may connect to whichever of
    // the pinned addresses it likes.
    for (const IpAddress& resolved : addresses) {
      if (!is_fetchable_address(config, resolved)) {
        return std::unexpected(invalid_data_error(kNotPublic));
      }
    }

    auto run = run_curl(config, curl_arguments(current, *parts, addresses));
    if (!run) return std::unexpected(std::move(run.error()));
    // Has to come before the signal test: run_curl kills curl when the body grows too large, and
    // that would otherwise be reported as a failed fetch.
    if (run->output.size() > kMaxPictureBytes)
      return std::unexpected(invalid_data_error(kTooLarge));
    if (run->status.signal) return std::unexpected(could_not_fetch());
    // curl's exit code 63 means that "--max-filesize" was exceeded, so it gets the same message as
    // the count above and must be tested before the general failure.
    if (run->status.code == 63) return std::unexpected(invalid_data_error(kTooLarge));
    if (!run->status.success()) return std::unexpected(could_not_fetch());

    const std::optional<std::string> rest = find_answer_line(run->error_output);
    const std::optional<AnswerLine> answer = rest ? parse_answer_line(*rest) : std::nullopt;
    if (!answer) return std::unexpected(could_not_fetch());
    // Where curl really connected: a resolution of its own (a proxy, a host spelling the pin
    // does not match) must not reach a private network either.
    const std::optional<std::string> peer = find_tagged_line(run->error_output, "storloom-peer");
    if (!peer) return std::unexpected(could_not_fetch());
    const std::optional<IpAddress> peer_address = IpAddress::parse(text::trim_white_space(*peer));
    if (!peer_address || !is_fetchable_address(config, *peer_address)) {
      return std::unexpected(invalid_data_error(kNotPublic));
    }

    // The body is handed out only here, after the peer has passed, and the peer is checked before
    // a redirect is taken up too.
    if (answer->status >= 200 && answer->status <= 299) return std::move(run->output);
    if (answer->status < 300 || answer->status > 399 || answer->redirect.empty()) {
      return std::unexpected(could_not_fetch());
    }
    // curl reports the redirect target as an absolute address even when the server sent a relative
    // one, so the scheme test also works for those.
    auto next = check_https_address(answer->redirect);
    if (!next) return std::unexpected(std::move(next.error()));
    // The fourth answer may still deliver the picture, but a redirect in it ends the command. With
    // `fetch` starting at 1, that allows three redirects.
    if (fetch == kMaxFetches) return std::unexpected(could_not_fetch());
    current = std::move(*next);
  }
}

}  // namespace storloom::pictures
