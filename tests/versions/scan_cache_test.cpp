// The scan cache's reader against the general one: the same entries, or the same refusal, for the
// texts the scan writes, for odd texts the general reader accepts, and for damaged ones.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "versions/records.h"

namespace storloom::versions {
namespace {

using Cache = std::map<std::string, Seen>;

// Both ids have the length of a SHA-256 digest in hex, and they differ, so an entry that came back
// with its neighbour's oid would not compare equal.
const std::string kOid(64, 'a');
const std::string kOther(64, 'b');

std::string entry(const std::string& path, const std::string& revision, const std::string& oid) {
  return "\"" + path + "\":{\"revision\":\"" + revision + "\",\"oid\":\"" + oid + "\"}";
}

TEST(ScanCache, TheReaderAnswersWhatTheGeneralReaderAnswers) {
  struct Case {
    const char* name;
    std::string text;
    // Whether the general reader takes it.
    bool valid;
  };
  const std::string a = entry("a.txt", "1:2", kOid);
  const std::string b = entry("b.txt", "3:4", kOther);
  // A repeated path appears both side by side and with another entry between, because comparing
  // each path only with the one before it would catch a,a but miss a,b,a. Order alone is no ground
  // for refusal: b,a is valid. In the UTF-8 cases, C0 AF would decode to 2F, the slash, in one
  // byte too many, F4 90 80 80 to 110000 hex, and E5 AE lacks its third byte.
  const std::vector<Case> cases = {
      // As the scan writes them.
      {"empty", "{}", true},
      {"one entry", "{" + a + "}", true},
      {"two entries", "{" + a + "," + b + "}", true},
      {"an empty path", "{" + entry("", "1:2", kOid) + "," + a + "}", true},
      {"UTF-8 paths",
       "{" + entry("caf\xC3\xA9/\xE5\xAE\xB6", "1:2", kOid) + "," +
           entry("\xF0\x9F\x8E\xAC.txt", "1:2", kOther) + "}",
       true},
      {"a delete byte", "{" + entry("a\x7F", "1:2", kOid) + "}", true},
      {"escapes the writer makes",
       scan_cache_text(Cache{{"q\"b\\s\nt", {"1:2", kOid}}, {"tab\there", {"3:4", kOther}}}), true},
      // Odd, but JSON of the right shape.
      {"white space", "{ " + a + " ,\n" + b + " }\n", true},
      {"white space inside an entry",
       "{\"a.txt\": {\"revision\": \"1:2\", \"oid\": \"" + kOid + "\"}}", true},
      {"oid first", "{\"a.txt\":{\"oid\":\"" + kOid + "\",\"revision\":\"1:2\"}}", true},
      {"a member more", "{\"a.txt\":{\"revision\":\"1:2\",\"oid\":\"" + kOid + "\",\"x\":1}}",
       true},
      {"paths out of order", "{" + b + "," + a + "}", true},
      {"an escaped path", "{" + entry("caf\\u00e9", "1:2", kOid) + "}", true},
      {"an escaped slash", "{" + entry("s\\/a.txt", "1:2", kOid) + "}", true},
      {"a surrogate pair escaped", "{" + entry("\\ud83c\\udfac", "1:2", kOid) + "}", true},
      {"an escaped oid", "{" + entry("a.txt", "1:2", "\\u0061" + kOid.substr(1)) + "}", true},
      // Damaged.
      {"nothing", "", false},
      {"an array", "[]", false},
      {"null", "null", false},
      {"cut in a path", "{\"a.t", false},
      {"cut after an entry", "{" + a + ",", false},
      {"no closing brace", "{" + a, false},
      {"text after the object", "{" + a + "}x", false},
      {"two objects", "{" + a + "}{}", false},
      {"a path named twice", "{" + a + "," + a + "}", false},
      {"a path named twice apart", "{" + a + "," + b + "," + a + "}", false},
      {"a number for a revision", "{\"a.txt\":{\"revision\":12,\"oid\":\"" + kOid + "\"}}", false},
      {"no oid", "{\"a.txt\":{\"revision\":\"1:2\"}}", false},
      {"an entry that is no object", "{\"a.txt\":1}", false},
      {"a byte-order mark", "\xEF\xBB\xBF{" + a + "}", false},
      {"a lone continuation byte", "{" + entry("a\x80", "1:2", kOid) + "}", false},
      {"an overlong slash", "{" + entry("a\xC0\xAF", "1:2", kOid) + "}", false},
      {"a surrogate in UTF-8", "{" + entry("a\xED\xA0\x80", "1:2", kOid) + "}", false},
      {"past U+10FFFF", "{" + entry("a\xF4\x90\x80\x80", "1:2", kOid) + "}", false},
      {"a cut sequence", "{" + entry("a\xE5\xAE", "1:2", kOid) + "}", false},
      {"a raw tab", "{" + entry("a\tb", "1:2", kOid) + "}", false},
      {"a lone surrogate escaped", "{" + entry("\\ud83c", "1:2", kOid) + "}", false},
      {"a bad escape", "{" + entry("a\\qb", "1:2", kOid) + "}", false},
      {"a trailing comma", "{" + a + ",}", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto general = parse_scan_cache_json(test.text);
    // Pins the general reader to the expected verdict first; without this, two readers wrong in
    // the same way would still agree below.
    EXPECT_EQ(general.has_value(), test.valid);
    // Compares whole results, so accepted texts must give equal maps, not merely both succeed.
    EXPECT_EQ(parse_scan_cache(test.text), general);
  }
}

// A cache as large as a big project's, every path a little different from its neighbour.
TEST(ScanCache, ALargeCacheReadsBackAsWritten) {
  Cache cache;
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    // The number makes each path unique, giving 5000 entries: 0 becomes "scenes/s0.json" and 1
    // "notebook/café 1.json". The oid is shared, but the revision carries the number too, so
    // entries with swapped values would show.
    cache[(i % 3 == 0 ? "scenes/s" : "notebook/caf\xC3\xA9 ") + n + ".json"] = {"1:" + n, kOid};
  }
  const std::string text = scan_cache_text(cache);
  // Each reader is held against the map that was written, not against the other, so a loss in the
  // writer shows as well. A refusal never equals a map.
  EXPECT_EQ(parse_scan_cache(text), cache);
  EXPECT_EQ(parse_scan_cache_json(text), cache);
}

}  // namespace
}  // namespace storloom::versions
