/*
 * Holds the checks a page's call passes before a command runs. read_bridge_call() parses the
 * message, admit_call() tests its key and then its permission using origin_of(), and
 * reply_envelope() wraps the outcome. Failures travel as plain text in the unexpected value.
 */
#include "framework/bridge_gate.h"

#include <cstdint>

#include "codec/z85.h"
#include "crypto/random.h"

namespace storloom::framework {

std::string app_address(std::string_view path) {
  std::string address(kAppOrigin);
  if (!path.starts_with('/')) address += '/';
  address += path;
  return address;
}

std::expected<std::string, std::string> new_invoke_key() {
  // Z85 writes 4 bytes as 5 characters and needs a length divisible by 4, so 16 bytes fit without
  // padding.
  auto bytes = crypto::random_bytes(16);
  if (!bytes) return std::unexpected(bytes.error().to_text());
  auto text = codec::z85_encode(*bytes);
  if (!text) return std::unexpected("the invoke key could not be written");
  return *text;
}

Origin origin_of(std::string_view page_address) {
  // The origin is everything before the path; an address with user info, a port or another
  // host is someone else's, and so is a prefix trick such as "storloom-app://localhost.evil".
  if (!page_address.starts_with(kAppOrigin)) return Origin::kRemote;
  std::string_view rest = page_address.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' ? Origin::kLocal : Origin::kRemote;
}

std::expected<BridgeCall, std::string> read_bridge_call(std::string_view message_json) {
  auto value = json::parse_strict(message_json);
  if (!value) return std::unexpected("the call could not be read: " + value.error().text);
  if (!value->is_object()) return std::unexpected("the call could not be read: not an object");
  auto key = value->find("key");
  auto cmd = value->find("cmd");
  if (key == value->end() || !key->is_string() || cmd == value->end() || !cmd->is_string()) {
    return std::unexpected("the call could not be read: it needs \"key\" and \"cmd\" as text");
  }
  BridgeCall call{key->get<std::string>(), cmd->get<std::string>(), json::Value::object()};
  // Without "args" the call keeps an empty object. A value that is present is taken as it is, even
  // null or a list, so its shape is not checked here.
  if (auto args = value->find("args"); args != value->end()) call.args = *args;
  return call;
}

std::expected<Route, std::string> admit_call(const PermissionTable& table,
                                             std::string_view expected_key, const BridgeCall& call,
                                             std::string_view page_address,
                                             std::string_view window_label) {
  // Constant time in the key's content, so a page cannot find the key one character at a time.
  unsigned char difference = call.key.size() == expected_key.size() ? 0 : 1;
  // The loop length depends on the expected key alone, and differences are gathered without an
  // early exit. A shorter offer reads as zeros past its end; the size test above already marks it
  // as wrong.
  for (std::size_t i = 0; i < expected_key.size(); ++i) {
    unsigned char offered = i < call.key.size() ? static_cast<unsigned char>(call.key[i]) : 0;
    difference |= offered ^ static_cast<unsigned char>(expected_key[i]);
  }
  // An empty expected key would equal an empty offer, so it refuses every call.
  if (expected_key.empty() || difference != 0) {
    return std::unexpected("Command " + call.command +
                           " refused: the invoke key is missing or wrong");
  }
  if (auto refusal = table.refusal(call.command, window_label, origin_of(page_address))) {
    return std::unexpected(*refusal);
  }
  // The prefix only picks the destination; the permission table has already judged the full
  // command name.
  return call.command.starts_with("plugin:") ? Route::kPluginCall : Route::kOwnCommand;
}

std::string reply_envelope(const Response& response) {
  // The value is already JSON text and is spliced in unchanged, so "null" gives {"ok":null}.
  if (response) return "{\"ok\":" + *response + "}";
  return "{\"err\":" + json::value_to_string(response.error()) + "}";
}

}  // namespace storloom::framework
