/*
 * Checks how a command's arguments are read from its call payload and how a bad one is refused.
 * The first tests send payloads through whole commands, using a CoreFixture or an App built by
 * hand, and compare the refusal word for word. The later ones call the readers directly with a
 * command name, a key and a payload held in memory. A reader gives back either a value or a JSON
 * string as the error. The optional readers put a second optional inside the value, so an absent
 * argument is a success that holds nothing.
 */
#include "framework/arguments.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/command_table.h"
#include "support/command_fixture.h"

namespace storloom::framework {
namespace {

using json::Value;

// EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void. Text
// that does not parse therefore marks the test as failed, and the test goes on with a default
// Value.
Value parse(std::string_view text) {
  auto value = json::parse_strict(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Value());
}

// The refusal texts of the window's framework, for a synchronous command and for the
// asynchronous one built here, and the body never runs: no settings file, no dialog.
struct RefusalCase {
  const char* command;
  const char* args;
  const char* expected;
};

TEST(ArgumentRefusals, ExactTextsAndTheBodyDoesNotRun) {
  // The refusal names the argument at fault, not the whole payload: with a good `tier` and a
  // boolean `server`, the text speaks of `server`. The payload ["solo"] is refused as if `tier`
  // were missing, because a command's arguments are looked up by key and not by position. An
  // argument that may be left out is still refused when it has the wrong type, as `server` and
  // `no` show.
  const RefusalCase cases[] = {
      {"storloom_install_choose", "{}",
       "invalid args `tier` for command `storloom_install_choose`: command "
       "storloom_install_choose missing required key tier"},
      {"storloom_install_choose", R"({"tier": null})",
       "invalid args `tier` for command `storloom_install_choose`: invalid type: null, expected "
       "a string"},
      {"storloom_install_choose", R"({"tier": 3})",
       "invalid args `tier` for command `storloom_install_choose`: invalid type: integer `3`, "
       "expected a string"},
      {"storloom_install_choose", R"({"tier": "solo", "server": true})",
       "invalid args `server` for command `storloom_install_choose`: invalid type: boolean "
       "`true`, expected a string"},
      {"storloom_install_choose", R"(["solo"])",
       "invalid args `tier` for command `storloom_install_choose`: command "
       "storloom_install_choose missing required key tier"},
      {"storloom_confirm", R"({"message": "m"})",
       "invalid args `title` for command `storloom_confirm`: command storloom_confirm missing "
       "required key title"},
      {"storloom_confirm", R"({"title": null, "message": "m"})",
       "invalid args `title` for command `storloom_confirm`: invalid type: null, expected a "
       "string"},
      {"storloom_confirm", R"({"title": 7, "message": "m"})",
       "invalid args `title` for command `storloom_confirm`: invalid type: integer `7`, expected "
       "a string"},
      {"storloom_confirm", R"({"title": "t", "message": ["m"]})",
       "invalid args `message` for command `storloom_confirm`: invalid type: sequence, expected "
       "a string"},
      {"storloom_confirm", R"({"title": "t", "message": "m", "no": {"a": 1}})",
       "invalid args `no` for command `storloom_confirm`: invalid type: map, expected a string"},
      {"storloom_set_connected", R"({"connected": "yes"})",
       "invalid args `connected` for command `storloom_set_connected`: invalid type: string "
       "\"yes\", expected a boolean"},
      {"storloom_load_entity", "{}",
       "invalid args `id` for command `storloom_load_entity`: command storloom_load_entity "
       "missing required key id"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // A new fixture for each case, so a file, question or event left by one case cannot be blamed
    // on the next.
    testing::CoreFixture core;
    auto result = core.call(c.command, parse(c.args));
    // Stops here if the command's name was not recognised, since there would be no refusal to read
    // below. A refused call still counts as handled.
    ASSERT_TRUE(result.handled);
    // The error is compared as a JSON value, so it must be a plain string and not an object that
    // carries the text.
    EXPECT_EQ(result.error(), Value(c.expected));
    EXPECT_FALSE(std::filesystem::exists(core.base() / "data" / "settings.json"));
    EXPECT_TRUE(core.dialogs().questions().empty());
    EXPECT_TRUE(core.events().events().empty());
  }
}

// A required boolean that is missing must not be read as false. The flag still being true after
// the call shows that the refusal came before the flag was stored.
TEST(ArgumentRefusals, SetConnectedWithoutItsFlagKeepsTheFlagAndSendsNothing) {
  testing::CoreFixture core;
  auto result = core.call("storloom_set_connected", parse("{}"));
  EXPECT_EQ(result.error(),
            Value("invalid args `connected` for command `storloom_set_connected`: command "
                  "storloom_set_connected missing required key connected"));
  EXPECT_TRUE(core.app_state().connected.load());
  EXPECT_TRUE(core.events().events().empty());
}

TEST(ArgumentRefusals, ABytesPayloadRefusesEveryArgumentKind) {
  testing::CoreFixture core;
  // The text differs from that of a missing key, because a bytes payload has no keys to look in.
  // Neither the content nor the length matters: three bytes here and none below give the same kind
  // of refusal.
  auto sync = core.call_bytes("storloom_install_choose", {1, 2, 3});
  EXPECT_EQ(sync.error(), Value("invalid args `tier` for command `storloom_install_choose`: "
                                "command storloom_install_choose expected a value for key tier "
                                "but the IPC call used a bytes payload"));
  auto async = core.call_bytes("storloom_confirm", {});
  EXPECT_EQ(async.error(), Value("invalid args `title` for command `storloom_confirm`: command "
                                 "storloom_confirm expected a value for key title but the IPC "
                                 "call used a bytes payload"));
  // Optional kinds are refused too.
  auto optional = framework::optional_text_argument(
      "storloom_x", "yes", framework::Payload(std::vector<std::uint8_t>{}));
  // The same reader accepts a JSON object that lacks the key and reports the argument as absent.
  // With a bytes payload it must give an error instead, even when there are no bytes.
  ASSERT_FALSE(optional.has_value());
}

TEST(ArgumentRefusals, AStateThatWasNeverRegistered) {
  // The App is built directly and no state is registered on it, which a CoreFixture would not
  // show. The command is known, but the state it asks for cannot be found.
  auto app = std::make_shared<framework::App>(framework::AppFolders{},
                                              std::make_shared<platform::ScriptedDialogs>());
  // Starts empty so that the test can tell a resolver that never ran from one that ran with an
  // error. The resolver writes here through a reference, so this variable has to outlive the
  // request.
  std::optional<framework::Response> response;
  framework::InvokeRequest request{
      .command = "storloom_environment",
      .app = app,
      .resolver = [&response](framework::Response r) { response = std::move(r); }};
  // True means that the command's name was found, not that the command succeeded. The response is
  // read on the next line with no waiting, so the refusal must reach the resolver before this call
  // returns.
  ASSERT_TRUE(commands::invoke_handler(std::move(request)));
  ASSERT_TRUE(response.has_value());
  ASSERT_FALSE(response->has_value());
  EXPECT_EQ(response->error(),
            Value("state not managed for field `state` on command `storloom_environment`. You "
                  "must call `.manage()` before using this command"));
}

TEST(ArgumentReaders, OptionalsTreatNullAsAbsentAndJsonKeepsNull) {
  framework::Payload payload = parse(R"({"a": null, "b": "x", "list": null})");
  // Two layers are in play: the outer one says whether the argument was accepted, the inner one
  // whether it was there. value() opens the outer layer, so comparing with nullopt shows an
  // accepted argument that is absent. A refusal would make value() throw and fail the test.
  EXPECT_EQ(framework::optional_text_argument("c", "a", payload).value(), std::nullopt);
  EXPECT_EQ(framework::optional_text_argument("c", "missing", payload).value(), std::nullopt);
  EXPECT_EQ(framework::optional_text_argument("c", "b", payload).value(),
            std::optional<std::string>("x"));
  EXPECT_EQ(framework::optional_text_list_argument("c", "list", payload).value(), std::nullopt);
  // For a JSON argument null is a value like any other, so it is kept. Only a key that is not
  // there at all is refused, as the next check shows.
  EXPECT_EQ(framework::json_argument("c", "a", payload).value(), Value());
  EXPECT_FALSE(framework::json_argument("c", "missing", payload).has_value());
  // An array payload: required arguments are missing, optional ones absent.
  framework::Payload array = parse(R"(["x"])");
  // The array does contain "x", but its items are not matched to argument names, so an optional
  // argument counts as absent and a required one as missing.
  EXPECT_EQ(framework::optional_bool_argument("c", "b", array).value(), std::nullopt);
  EXPECT_EQ(framework::json_argument("c", "b", array).error(),
            Value("invalid args `b` for command `c`: command c missing required key b"));
  // An empty name gets a text of its own. The payload is the same array as above, so the name
  // alone makes the difference between this text and the one for a missing key.
  EXPECT_EQ(framework::text_argument("c", "", array).error(),
            Value("invalid args `` for command `c`: command c has an argument with no name with "
                  "a non-optional value"));
}

TEST(ArgumentReaders, ListsAndMaps) {
  framework::Payload payload = parse(
      R"({"obj": {"a": 1}, "list": [1, "two", null], "texts": ["a", 2], "map": {"a": "x"},
          "badmap": {"a": 1}})");
  // An object is not turned into a list of its values or wrapped as a list of one.
  EXPECT_EQ(framework::json_list_argument("c", "obj", payload).error(),
            Value("invalid args `obj` for command `c`: invalid type: map, expected a sequence"));
  auto list = framework::json_list_argument("c", "list", payload);
  ASSERT_TRUE(list.has_value());
  // Items of a JSON list may differ in type, and null keeps its place: three items go in and three
  // come out in the same order.
  EXPECT_EQ(*list, (std::vector<Value>{1, "two", nullptr}));
  // One wrong item refuses the whole list, and the good "a" before it is not returned. The text
  // names the argument and the item's type but not the item's position.
  EXPECT_EQ(framework::text_list_argument("c", "texts", payload).error(),
            Value("invalid args `texts` for command `c`: invalid type: integer `2`, expected a "
                  "string"));
  EXPECT_EQ(framework::text_map_argument("c", "map", payload).value(),
            (std::map<std::string, std::string>{{"a", "x"}}));
  // Values of a text map must be strings. The number 1 is not converted to "1".
  EXPECT_FALSE(framework::text_map_argument("c", "badmap", payload).has_value());
}

struct NumberCase {
  const char* json;
  std::optional<std::int64_t> expected;  // none: refused
};

TEST(ArgumentReaders, NumbersAreWholeFromZeroToTheLargestSigned64BitValue) {
  // The upper limit is 2^63 - 1. One more is refused, and so is 2^64 - 1, although both would fit
  // an unsigned 64-bit integer. What counts is how the number is written: 3.0 and 1e2 have whole
  // values but are refused because they are written as floating point.
  const NumberCase cases[] = {
      {"0", 0},
      {"42", 42},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"-1", std::nullopt},
      {"3.0", std::nullopt},
      {"1e2", std::nullopt},
      {"0.5", std::nullopt},
      {"\"3\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.json);
    // Places the bare number under the key n, because the reader looks arguments up by name: "42"
    // becomes {"n": 42}.
    framework::Payload payload = Value{{"n", parse(c.json)}};
    auto read = framework::number_argument("c", "n", payload);
    if (c.expected) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      // Compares only the start of the text, which is the same for each refused case. What follows
      // depends on the kind of value found.
      EXPECT_TRUE(
          read.error().get<std::string>().starts_with("invalid args `n` for command `c`: "));
    }
  }
  framework::Payload float_payload = Value{{"n", parse("3.0")}};
  // Shows that 3.0 is refused for its type and not for its size, since 3 itself is within the
  // range.
  EXPECT_NE(framework::number_argument("c", "n", float_payload)
                .error()
                .get<std::string>()
                .find("floating point"),
            std::string::npos);
}

TEST(ArgumentReaders, SignedNumbersReadNegativesAndRefuseFractionsAndOverflow) {
  // Both ends of the signed 64-bit range are read exactly, and one step beyond either end is
  // refused instead of wrapping round or being cut to the limit. Thus -9223372036854775808 is read
  // and -9223372036854775809 is not.
  const NumberCase cases[] = {
      {"-1", -1},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"256", 256},
      {"-9223372036854775809", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-2.5", std::nullopt},
      {"256.0", std::nullopt},
      {"\"256\"", std::nullopt},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.json);
    framework::Payload payload = Value{{"n", parse(c.json)}};
    auto read = framework::optional_signed_number_argument("c", "n", payload);
    if (c.expected) {
      ASSERT_TRUE(read.has_value());
      // Only the outer layer is opened here. Both sides are then optionals, so the number must be
      // present as well as equal.
      EXPECT_EQ(*read, c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(
          read.error().get<std::string>().starts_with("invalid args `n` for command `c`: "));
    }
  }
  // Null is accepted as an absent number: the outer result holds a value, and the optional inside
  // it is empty.
  framework::Payload none = Value{{"n", nullptr}};
  auto read = framework::optional_signed_number_argument("c", "n", none);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
}

struct RecordCase {
  const char* json;
  const char* expected;  // the records as objects, or nullptr: refused
};

TEST(ArgumentReaders, RecordsAsObjectsOrArraysOfFields) {
  // An array is matched to the fields by position: path, text, then ifOid, so ["a.json", "{}",
  // "abc"] gets "abc" as its ifOid. That last field may be left out and then stays out of the
  // record, while a null that was given is kept as null. Unknown keys of an object are dropped,
  // but a fourth array item is refused. Records must come in a list, even a single one.
  const RecordCase cases[] = {
      {R"([{"path": "a.json", "text": "{}"}])", R"([{"path": "a.json", "text": "{}"}])"},
      {R"([{"path": "a.json", "text": "{}", "ifOid": null, "extra": 1}])",
       R"([{"ifOid": null, "path": "a.json", "text": "{}"}])"},
      {R"([["a.json", "{}"]])", R"([{"path": "a.json", "text": "{}"}])"},
      {R"([["a.json", "{}", null]])", R"([{"ifOid": null, "path": "a.json", "text": "{}"}])"},
      {R"([["a.json", "{}", "abc"]])", R"([{"ifOid": "abc", "path": "a.json", "text": "{}"}])"},
      {R"([{"path": "a.json"}])", nullptr},
      {R"([["a.json"]])", nullptr},
      {R"([["a.json", "{}", null, 4]])", nullptr},
      {R"([{"path": "a.json", "text": 3}])", nullptr},
      {R"([{"path": "a.json", "text": "{}", "ifOid": 3}])", nullptr},
      {R"(["a.json"])", nullptr},
      {R"({"path": "a.json", "text": "{}"})", nullptr},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.json);
    framework::Payload payload = Value{{"write", parse(c.json)}};
    // kWriteFile tells the reader which fields a record has, so the same function serves other
    // record kinds, such as kBundledFile in the next test.
    auto read = framework::record_list_argument("storloom_studio_apply", "write", payload,
                                                commands::kWriteFile);
    if (c.expected) {
      // The error is read only when the check fails, because gtest evaluates what follows << only
      // then.
      ASSERT_TRUE(read.has_value()) << json::value_to_string(read.error());
      EXPECT_EQ(Value(*read), parse(c.expected));
    } else {
      EXPECT_FALSE(read.has_value());
    }
  }
}

TEST(ArgumentReaders, BundledFilesNeedBothFields) {
  // The two record forms may be mixed in one list, and both come out as objects. `value` may hold
  // any JSON, so a null there counts as given.
  framework::Payload payload =
      parse(R"({"files": [["project.storloom.json", {"id": "x"}], {"path": "b", "value": null}]})");
  auto read = framework::record_list_argument("c", "files", payload, commands::kBundledFile);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(Value(*read), parse(R"([{"path": "project.storloom.json", "value": {"id": "x"}},
                                    {"path": "b", "value": null}])"));
  // An array that ends before `value` is refused, whereas the null above was accepted: missing and
  // null are different for this field.
  framework::Payload short_one = parse(R"({"files": [["project.storloom.json"]]})");
  EXPECT_FALSE(
      framework::record_list_argument("c", "files", short_one, commands::kBundledFile).has_value());
}

}  // namespace
}  // namespace storloom::framework
