/*
 * Checks how a picture is fetched from the web, first the rules one by one and then whole fetches.
 * An address is trimmed and checked, split into host and port, and its host is resolved; every
 * resolved address must be public before curl is started. The answer and peer lines that curl
 * writes to its error output then decide whether the body is used, a redirect followed or the
 * fetch refused. The RecordingCurl tests put a shell script in curl's place and a fixed table in
 * place of name lookup, so they need no network.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pictures/fetch.h"
#include "pictures/pictures.h"
#include "support/temp_dir.h"

namespace storloom::pictures {
namespace {

namespace stdfs = std::filesystem;
using platform::IpAddress;

// The check is EXPECT because ASSERT needs a function returning void. A text that does not parse
// fails the test and still yields a default address, so the caller can go on.
IpAddress ip(std::string_view text) {
  auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

TEST(PictureFetchRules, AddressesAreCheckedAndTrimmed) {
  const std::string longest = "https://a.example/" + std::string(2048 - 18, 'x');
  // Blanks are trimmed at the ends, including the no-break space C2 A0 and the em space E2 80 83,
  // but refused in the middle. Control characters are refused too, both 7F and the two-byte forms
  // such as C2 85. One literal is written in two pieces because a b right after \xA0 would be read
  // as another hex digit.
  const struct {
    std::string text;
    const char* accepted;  // the trimmed address, or null when refused
  } cases[] = {
      {"  https://pictures.example/a.png \n", "https://pictures.example/a.png"},
      {"\xC2\xA0http://pictures.example/\xE2\x80\x83", "http://pictures.example/"},
      {longest, longest.c_str()},
      {longest + "x", nullptr},
      {"ftp://pictures.example/a.png", nullptr},
      {"HTTPS://pictures.example/a.png", nullptr},
      {"pictures.example/a.png", nullptr},
      {"https://pictures.example/a b.png", nullptr},
      {"https://pictures.example/a\xC2\xA0"
       "b.png",
       nullptr},
      {"https://pictures.example/a\tb.png", nullptr},
      {std::string("https://pictures.example/a\0b.png", 33), nullptr},
      {"https://pictures.example/a\x7F.png", nullptr},
      {"https://pictures.example/a\xC2\x85.png", nullptr},
      {"https://pictures.example/a\xC2\x9B.png", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Plain http passes as well, whatever the function's name suggests; the scheme must be in
    // lower case.
    auto checked = pictures::check_https_address(c.text);
    if (c.accepted) {
      ASSERT_TRUE(checked);
      EXPECT_EQ(*checked, c.accepted);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), pictures::kAddressRefused);
      // The error also points at the offending input member, as a path of one element.
      EXPECT_EQ(checked.error().detail("issues")[0]["path"], json::Value::array({"data"}));
    }
  }
}

TEST(PictureFetchRules, AuthoritiesGiveHostAndPort) {
  const struct {
    const char* address;
    const char* host;  // null: refused
    int port;
    bool literal;
  } cases[] = {
      {"https://pictures.example/a.png", "pictures.example", 443, false},
      {"http://pictures.example/a.png", "pictures.example", 80, false},
      {"http://pictures.example", "pictures.example", 80, false},
      {"https://Pictures-1.example:8443?x=1", "Pictures-1.example", 8443, false},
      {"https://pictures.example#top", "pictures.example", 443, false},
      {"https://pictures.example:+8080/", "pictures.example", 8080, false},
      {"https://pictures.example:65535/", "pictures.example", 65535, false},
      {"https://93.184.216.34/a.png", "93.184.216.34", 443, true},
      {"https://[2606:2800:220:1::1]:8443/a.png", "2606:2800:220:1::1", 8443, true},
      {"https://[::ffff:192.168.0.1]/", "::ffff:192.168.0.1", 443, true},
      {"https://user@pictures.example/", nullptr, 0, false},
      {"https://pictures.example/a@b.png", "pictures.example", 443, false},
      {"https://pictures.example\\@evil.example/", nullptr, 0, false},
      {"https://pictures.example:0/", nullptr, 0, false},
      {"https://pictures.example:70000/", nullptr, 0, false},
      {"https://pictures.example:/", nullptr, 0, false},
      {"https://pictures.example:80:80/", nullptr, 0, false},
      {"https://pictures.example:8x/", nullptr, 0, false},
      {"https://pictures_1.example/", nullptr, 0, false},
      {"https://:443/", nullptr, 0, false},
      {"https:///a.png", nullptr, 0, false},
      {"https://[::1/", nullptr, 0, false},
      {"https://[pictures.example]/", nullptr, 0, false},
      {"https://[192.168.0.1]/", nullptr, 0, false},
      {"https://[::1]x/", nullptr, 0, false},
      {"https://[fe80::1%25eth0]/", nullptr, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto parts = pictures::split_address(c.address);
    if (!c.host) {
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error().message(), pictures::kAddressRefused);
      continue;
    }
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    // literal is set when the host is itself an IP address; fetch_picture then has no name to pin.
    EXPECT_EQ(parts->literal.has_value(), c.literal);
  }
}

TEST(PictureFetchRules, PublicAddresses) {
  const struct {
    const char* address;
    bool is_public;
  } cases[] = {
      {"93.184.216.34", true},
      {"192.168.1.5", false},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"10.0.0.8", false},
      {"11.0.0.1", true},
      {"169.254.10.1", false},
      {"169.253.10.1", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.169.0.1", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.63.255.255", true},
      {"100.128.0.1", true},
      {"223.255.255.255", true},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"2606:2800:220:1:248:1893:25c8:1946", true},
      {"::1", false},
      {"::", false},
      {"::8.8.8.8", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"ff02::1", false},
      {"::ffff:192.168.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::10.0.0.8", false},
      {"64:ff9b::8.8.8.8", true},
      {"64:ff9b:1::10.0.0.8", true},
      {"2002:c0a8:0105::1", false},
      {"2002:7f00:0001::", false},
      {"2002:0808:0808::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(pictures::is_public_address(ip(c.address)), c.is_public);
  }
}

TEST(PictureFetchRules, TheLoopbackAllowanceAddsLoopbackAndNothingElse) {
  pictures::FetchConfig allowing;
  allowing.allow_loopback = true;
  const pictures::FetchConfig production;
  const struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true},        {"::1", true},       {"0.0.0.0", false},
      {"::", false},       {"::ffff:127.0.0.1", false}, {"10.0.0.8", false}, {"192.168.1.5", false},
      {"fe80::1", false},  {"8.8.8.8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(pictures::is_fetchable_address(allowing, ip(c.address)), c.allowed);
    // With a default configuration the answer must equal the plain public check, so the allowance
    // has to be switched on explicitly.
    EXPECT_EQ(pictures::is_fetchable_address(production, ip(c.address)),
              pictures::is_public_address(ip(c.address)));
  }
}

TEST(PictureFetchRules, TheAnswerLine) {
  // The first line that begins with the marker counts, so 404 followed by 200 gives 404, and a
  // marker further along a line is ignored. The status must be a number: +301 is read as 301,
  // while -1 and 70000 are refused. 000, which curl prints when it got no response, is a usable
  // line with status 0. Blanks and a carriage return around the redirect are dropped.
  const struct {
    const char* error_output;
    std::optional<int> status;  // none: no usable answer line
    const char* redirect;
  } cases[] = {
      {"\nstorloom-answer 200 \nstorloom-peer 93.184.216.34\n", 200, ""},
      {"curl: (0) note\r\nstorloom-answer 302 https://b.example/x\r\n", 302, "https://b.example/x"},
      {"storloom-answer +301   https://b.example/x  ", 301, "https://b.example/x"},
      {"storloom-answer 200", 200, ""},
      {"storloom-answer 000 \n", 0, ""},
      {"storloom-answer 404 \nstorloom-answer 200 \n", 404, ""},
      {"x storloom-answer 200 \n", std::nullopt, ""},
      {"storloom-answer 70000 \n", std::nullopt, ""},
      {"storloom-answer -1 \n", std::nullopt, ""},
      {"storloom-answer OK https://b.example/\n", std::nullopt, ""},
      {"storloom-answer\n", std::nullopt, ""},
      {"nothing here\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error_output);
    const std::optional<std::string> rest = pictures::find_answer_line(c.error_output);
    // A missing line and an unreadable one end in the same empty result, so the table needs only
    // one way to say none.
    const std::optional<pictures::AnswerLine> line =
        rest ? pictures::parse_answer_line(*rest) : std::nullopt;
    // Fatal, because the status of the row is read below and is there only if both sides agree.
    ASSERT_EQ(line.has_value(), c.status.has_value());
    if (!line) continue;
    EXPECT_EQ(line->status, *c.status);
    EXPECT_EQ(line->redirect, c.redirect);
  }
}

// Answers fixed addresses per name, or a failure for names it does not know.
class TableResolver : public platform::NameResolver {
 public:
  // A name may map to an empty list, which is a successful lookup without addresses and differs
  // from a name missing from the table.
  explicit TableResolver(std::map<std::string, std::vector<IpAddress>> table)
      : table_(std::move(table)) {}
  std::expected<std::vector<IpAddress>, std::string> resolve(std::string_view host,
                                                             std::uint16_t) override {
    // The key is copied into a string because the map's default ordering does not accept a
    // string_view for lookup.
    auto found = table_.find(std::string(host));
    if (found == table_.end()) return std::unexpected(std::string("Name or service not known"));
    return found->second;
  }

 private:
  std::map<std::string, std::vector<IpAddress>> table_;
};

// A program in curl's place: it records its arguments (each ended by NUL, each run ended by one
// more NUL) and then does what the test's script says, with the address in $address. It
// connects nowhere.
class RecordingCurl : public ::testing::Test {
 protected:
  // Only the path of the program is set here. No file exists there until behave writes it, so a
  // test must call behave before it expects curl to run.
  void SetUp() override {
    config_.curl = dir_.path() / "curl";
    config_.resolver =
        std::make_shared<TableResolver>(std::map<std::string, std::vector<IpAddress>>{
            {"pictures.example", {ip("93.184.216.34"), ip("2606:2800:220:1:248:1893:25c8:1946")}},
            {"private.example", {ip("10.0.0.8")}},
            {"mixed.example", {ip("93.184.216.34"), ip("192.168.1.5")}},
            {"nothing.example", {}},
        });
  }

  // Installs the fake with `script` as its behaviour.
  void behave(const std::string& script) {
    // The log is appended to and not cleared here, so runs adds up over a whole test even when
    // behave is called again.
    const stdfs::path log = dir_.path() / "runs";
    // Records end in NUL because an argument may contain newlines, as the write-out format does.
    // The eval line picks the last argument: with 22 arguments it runs address=${22}, where the
    // braces are needed for numbers above 9. The log path stands between single quotes, so it must
    // not contain one itself.
    dir_.write("curl", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + log.string() +
                           "'; done\nprintf '\\0' >> '" + log.string() +
                           "'\neval \"address=\\${$#}\"\n" + script + "\n");
    // The script is started as a program, so it needs the execute permission.
    stdfs::permissions(config_.curl, stdfs::perms::owner_all);
  }

  // The argument lists of every run so far.
  std::vector<std::vector<std::string>> runs() const {
    std::vector<std::vector<std::string>> all;
    const stdfs::path log = dir_.path() / "runs";
    // The log first appears when the fake runs, so no file means no runs.
    if (!stdfs::exists(log)) return all;
    const std::string text = testing::TempDir::read(log);
    std::vector<std::string> current;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\0', at);
      // Two NULs in a row end a run. For -q NUL -- NUL NUL the ends found are 2, 5 and 6; the last
      // equals its start, so the list of two arguments is complete. An empty argument would look
      // the same, so the recorded arguments must not be empty.
      if (end == at) {
        all.push_back(std::move(current));
        // A moved-from vector has unspecified contents; clearing it makes it ready for the next
        // run.
        current.clear();
      } else {
        current.push_back(text.substr(at, end - at));
      }
      // Steps over the NUL. The loop relies on the log ending in one, as the script leaves it
      // after every finished run.
      at = end + 1;
    }
    return all;
  }

  testing::TempDir dir_;
  pictures::FetchConfig config_;
};

// Gives the full command line in its exact order, with pin holding the --resolve pair or nothing
// for a literal address.
std::vector<std::string> expected_arguments(std::vector<std::string> pin, std::string address) {
  // -q stands first because curl skips its default configuration file only then. Curl follows no
  // redirects itself, so fetch_picture can check each target. --globoff keeps the brackets of an
  // IPv6 address from being read as a pattern, and --noproxy * makes the reported peer the server
  // rather than a proxy. The size limit is 20 * 1024 * 1024 bytes. %{stderr} sends the two result
  // lines to the error output, away from the picture's bytes.
  std::vector<std::string> arguments = {
      "-q",
      "--max-redirs",
      "0",
      "--silent",
      "--show-error",
      "--globoff",
      "--proto",
      "=http,https",
      "--max-time",
      "30",
      "--max-filesize",
      "20971520",
      "--user-agent",
      "StorLoom",
      "--noproxy",
      "*",
      "--write-out",
      "%{stderr}\nstorloom-answer %{http_code} %{redirect_url}\nstorloom-peer %{remote_ip}\n"};
  arguments.insert(arguments.end(), pin.begin(), pin.end());
  // Ends the options, so the address cannot be taken for one.
  arguments.push_back("--");
  arguments.push_back(std::move(address));
  return arguments;
}

// A server's answer: the body on standard output, the write-out lines on the error output.
std::string answer(const std::string& status, const std::string& peer,
                   const std::string& redirect = "") {
  // The parts land in a printf format between single quotes, so they must hold neither a quote nor
  // a percent sign. An empty redirect leaves a blank after the status, just as the real write-out
  // format does.
  return "printf 'storloom-answer " + status + " " + redirect + "\\nstorloom-peer " + peer +
         "\\n' >&2";
}

TEST_F(RecordingCurl, ANameIsPinnedToItsCheckedAddressesAndALiteralIsNot) {
  behave("printf 'GIF89a-body'\n" + answer("200", "93.184.216.34"));
  // The blanks around the address are deliberate: the recorded run below must show it trimmed.
  auto bytes = pictures::fetch_picture(config_, " https://pictures.example/a.gif ");
  ASSERT_TRUE(bytes) << bytes.error().to_text();
  EXPECT_EQ(*bytes, "GIF89a-body");

  auto literal = pictures::fetch_picture(config_, "http://93.184.216.34:8080/a.gif");
  ASSERT_TRUE(literal) << literal.error().to_text();

  const auto all = runs();
  // Fatal, since both runs are read by index below.
  ASSERT_EQ(all.size(), 2u);
  // The pin has the form host:port:addresses and lists every checked address, with IPv6 in
  // brackets. Curl then connects to these instead of looking the name up again.
  EXPECT_EQ(all[0], expected_arguments({"--resolve",
                                        "pictures.example:443:93.184.216.34,"
                                        "[2606:2800:220:1:248:1893:25c8:1946]"},
                                       "https://pictures.example/a.gif"));
  EXPECT_EQ(all[1], expected_arguments({}, "http://93.184.216.34:8080/a.gif"));
}

TEST_F(RecordingCurl, APeerOnAPrivateNetworkIsRefused) {
  // The name resolves to public addresses, so the check before the run passes and only the
  // reported peer is private.
  behave("printf 'GIF89a'\n" + answer("200", "10.0.0.8"));
  auto bytes = pictures::fetch_picture(config_, "https://pictures.example/a.gif");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), pictures::kNotPublic);
  EXPECT_EQ(bytes.error().detail("issues")[0]["path"], json::Value::array({"data"}));
  // One recorded run shows that the refusal came from judging the answer; the body had already
  // arrived and is dropped.
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(RecordingCurl, AddressesThatAreNotPublicAreNeverFetched) {
  // The fake would deliver a good picture, so a refusal cannot be put down to curl failing.
  behave("printf 'GIF89a'\n" + answer("200", "93.184.216.34"));
  // One private address among several refuses the whole name, as for mixed.example. A failed
  // lookup and an empty one both give kNotFound. 64:ff9b::a00:8 carries 0a 00 00 08, which is
  // 10.0.0.8.
  const struct {
    const char* address;
    const char* message;
  } cases[] = {
      {"https://192.168.1.5/a.gif", kNotPublic},
      {"https://127.0.0.1/a.gif", kNotPublic},
      {"https://0.0.0.0/a.gif", kNotPublic},
      {"https://[::1]/a.gif", kNotPublic},
      {"https://[fe80::1]/a.gif", kNotPublic},
      {"https://[::ffff:192.168.0.1]/a.gif", kNotPublic},
      {"https://[64:ff9b::a00:8]/a.gif", kNotPublic},
      {"https://private.example/a.gif", kNotPublic},
      {"https://mixed.example/a.gif", kNotPublic},
      {"https://unknown.example/a.gif", kNotFound},
      {"https://nothing.example/a.gif", kNotFound},
      {"https://pictures_1.example/a.gif", kAddressRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto bytes = pictures::fetch_picture(config_, c.address);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message(), c.message);
    // Wrapped in a string_view so that the texts are compared; two plain char pointers would
    // compare by address.
    if (std::string_view(c.message) == pictures::kNotFound) {
      EXPECT_EQ(bytes.error().detail("subsystem"), "web");
    }
  }
  // Curl was not started for any row, so each refusal came before a connection could be made.
  EXPECT_TRUE(runs().empty());
}

TEST_F(RecordingCurl, RunsAreJudgedInOrder) {
  const std::string body = "printf 'GIF89a'\n";
  // The exit status outranks a good answer line: 200 with exit 63, curl's code for an exceeded
  // size limit, is too large, and 200 with another failure could not be fetched. The limit also
  // holds when the program ignores it: 20971521 bytes is one too many, and the endless output must
  // be cut off by the reader. That row uses exec so that cat replaces the shell and no second
  // process is left writing.
  const struct {
    const char* label;
    std::string script;
    const char* message;  // null: fetched
  } cases[] = {
      {"a 2xx with a body", body + answer("204", "93.184.216.34"), nullptr},
      {"a 404", body + answer("404", "93.184.216.34"), pictures::kCouldNotFetch},
      {"a 3xx without an address", body + answer("302", "93.184.216.34"), pictures::kCouldNotFetch},
      {"curl's own size limit", answer("200", "93.184.216.34") + "\nexit 63", pictures::kTooLarge},
      {"another failure", answer("200", "93.184.216.34") + "\nexit 7", pictures::kCouldNotFetch},
      {"ended by a signal", answer("200", "93.184.216.34") + "\nkill -TERM $$",
       pictures::kCouldNotFetch},
      {"no answer line", body + "printf 'storloom-peer 93.184.216.34\\n' >&2",
       pictures::kCouldNotFetch},
      {"no peer line", body + "printf 'storloom-answer 200 \\n' >&2", pictures::kCouldNotFetch},
      {"a peer that is no address", body + answer("200", "pictures.example"), pictures::kNotPublic},
      {"one byte over the limit", "head -c 20971521 /dev/zero\n" + answer("200", "93.184.216.34"),
       pictures::kTooLarge},
      {"far over the limit, never ending", "exec cat /dev/zero", pictures::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Rewrites the fake for each row, while the address fetched stays the same.
    behave(c.script);
    auto bytes = pictures::fetch_picture(config_, "https://pictures.example/a.gif");
    if (!c.message) {
      ASSERT_TRUE(bytes) << bytes.error().to_text();
      EXPECT_EQ(*bytes, "GIF89a");
      continue;
    }
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().message(), c.message);
  }
}

// The script tests for /r0 before the general /rN, since the second pattern would match both. For
// /rN it cuts the number from the address and redirects to one less.
TEST_F(RecordingCurl, RedirectsAreCheckedAndFollowedUpToFourFetches) {
  // /rN redirects to /r(N-1); /r0 is the picture.
  behave(R"(case "$address" in
  */r0) printf 'GIF89a'; printf 'storloom-answer 200 \nstorloom-peer 93.184.216.34\n' >&2 ;;
  */r*) n=${address##*/r}; printf 'storloom-answer 302 https://pictures.example/r%s\nstorloom-peer 93.184.216.34\n' $((n - 1)) >&2 ;;
  */private) printf 'storloom-answer 301 http://10.0.0.8/a.gif\nstorloom-peer 93.184.216.34\n' >&2 ;;
  */ftp) printf 'storloom-answer 301 ftp://pictures.example/a.gif\nstorloom-peer 93.184.216.34\n' >&2 ;;
esac)");
  auto three = pictures::fetch_picture(config_, "https://pictures.example/r3");
  ASSERT_TRUE(three) << three.error().to_text();
  EXPECT_EQ(*three, "GIF89a");
  // r3, r2, r1 and r0 make exactly four fetches, the most that one picture may take.
  ASSERT_EQ(runs().size(), 4u);
  EXPECT_EQ(runs()[3].back(), "https://pictures.example/r0");

  auto four = pictures::fetch_picture(config_, "https://pictures.example/r4");
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message(), pictures::kCouldNotFetch);
  // Four more runs, for r4 to r1. The last still answers with a redirect, so the fetch fails
  // without asking for r0.
  EXPECT_EQ(runs().size(), 8u);

  auto to_private = pictures::fetch_picture(config_, "https://pictures.example/private");
  ASSERT_FALSE(to_private);
  EXPECT_EQ(to_private.error().message(), pictures::kNotPublic);
  auto to_ftp = pictures::fetch_picture(config_, "https://pictures.example/ftp");
  ASSERT_FALSE(to_ftp);
  EXPECT_EQ(to_ftp.error().message(), pictures::kAddressRefused);
  // One run for each of the last two fetches: the redirect target is checked like a first address
  // and refused before curl is started again.
  EXPECT_EQ(runs().size(), 10u);
}

TEST_F(RecordingCurl, AToolThatCannotStartIsUnreachable) {
  // The name still resolves to public addresses, so what fails is starting the program. That gives
  // its own message, different from curl running and failing.
  config_.curl = dir_.path() / "missing-curl";
  auto bytes = pictures::fetch_picture(config_, "https://pictures.example/a.gif");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), pictures::kUnreachable);
  EXPECT_EQ(bytes.error().detail("subsystem"), "web");
}

}  // namespace
}  // namespace storloom::pictures
