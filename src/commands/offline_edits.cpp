/*
 * Passes each command's arguments to a durable function inside with_store, so the project is
 * checked and locked before the store is touched. The two lists answer the store's JSON directly;
 * the four changes go through null_or_error, which turns their empty success into null.
 */
#include "commands/offline_edits.h"

#include "commands/open_project_lock.h"
#include "durable/offline.h"
#include "framework/command_context.h"
#include "fs/clock.h"

namespace storloom::commands {

std::expected<json::Value, CommandError> offline_edits_list_command(
    framework::CommandContext& context) {
  return with_store(context,
                    [](durable::Store& store) { return durable::offline_edits_json(store); });
}

std::expected<json::Value, CommandError> offline_edit_record_command(
    framework::CommandContext& context) {
  const json::Value& edit = context.json("edit");
  // Capturing by reference is sound because with_store runs the work before it returns, while the
  // context and its argument are still alive.
  return with_store(context, [&](durable::Store& store) {
    // The clock is read inside the work, after the locks are taken, so time spent waiting for the
    // project lock is not left out of it.
    return null_or_error(durable::record_offline_edit(store, edit, fs::now_millis()));
  });
}

std::expected<json::Value, CommandError> offline_edit_clear_command(
    framework::CommandContext& context) {
  json::Value units = json::Value::array();
  // The units are copied into one JSON array, the form clear_offline_edits takes; an empty list
  // becomes [].
  for (const json::Value& unit : context.list("units")) units.push_back(unit);
  return with_store(context, [&](durable::Store& store) {
    return null_or_error(durable::clear_offline_edits(store, units));
  });
}

std::expected<json::Value, CommandError> drafts_list_command(framework::CommandContext& context) {
  return with_store(context, [](durable::Store& store) { return durable::drafts_json(store); });
}

std::expected<json::Value, CommandError> draft_put_command(framework::CommandContext& context) {
  const json::Value& draft = context.json("draft");
  return with_store(context, [&](durable::Store& store) {
    return null_or_error(durable::put_draft(store, draft, fs::now_millis()));
  });
}

std::expected<json::Value, CommandError> draft_delete_command(framework::CommandContext& context) {
  const json::Value& unit = context.json("unit");
  return with_store(context, [&](durable::Store& store) {
    return null_or_error(durable::delete_draft(store, unit));
  });
}

}  // namespace storloom::commands
