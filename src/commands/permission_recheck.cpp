/*
 * Turns a list of revalidation entries into a list of approvals, checking only the shape of each
 * entry. Answers gather in a local array, so a bad entry part way through discards those already
 * made.
 */
#include "commands/permission_recheck.h"

#include <utility>

namespace storloom::commands {

std::expected<json::Value, CommandError> capability_results(
    const std::vector<json::Value>& entries) {
  json::Value answers = json::Value::array();
  for (const json::Value& entry : entries) {
    if (!entry.is_object()) return std::unexpected(unclear_change_error());
    auto unit = entry.find("unit");
    auto capability = entry.find("capability");
    // The end tests come before the iterators are read. A unit of 0 or "" passes here, since only
    // null is refused; a capability of 5 does not.
    if (unit == entry.end() || unit->is_null() || capability == entry.end() ||
        !capability->is_string()) {
      return std::unexpected(unclear_change_error());
    }
    json::Value answer = json::Value::object();
    answer["allowed"] = true;
    answer["capability"] = *capability;
    answer["unit"] = *unit;
    answers.push_back(std::move(answer));
  }
  return answers;
}

CommandError unclear_change_error() {
  return CommandError(ErrorKind::kInvalid,
                      "StorLoom could not tell which of your changes that was about.")
      .with_detail("issues",
                   json::Value::array({"a revalidation entry needs both a unit and a capability"}));
}

}  // namespace storloom::commands
