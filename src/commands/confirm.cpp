/*
 * Turns the call's title, message and optional button labels into a native yes/no question and
 * answers with the boolean the dialog returns. An exception while asking is logged and becomes
 * false, so the caller cannot tell it from a "no".
 */
#include "commands/confirm.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "framework/command_context.h"
#include "platform/dialogs.h"

namespace storloom::commands {

std::expected<json::Value, CommandError> confirm_command(framework::CommandContext& context) {
  platform::YesNoQuestion question{
      .title = context.text("title"),
      .message = context.text("message"),
      .yes_label = context.optional_text("yes"),
      .no_label = context.optional_text("no"),
  };
  // One label given: the other button keeps its standard text.
  if (!question.standard_buttons()) {
    // With only "yes" given as "Delete", the buttons read "Delete" and "Cancel".
    if (!question.yes_label) question.yes_label = "OK";
    if (!question.no_label) question.no_label = "Cancel";
  }
  // The arguments are read before this block, so only failures of the asking itself become false.
  try {
    return context.app().dialogs().ask_yes_no(question);
  } catch (const std::exception& e) {
    spdlog::warn("storloom: the question could not be asked: {}", e.what());
  } catch (...) {
    spdlog::warn("storloom: the question could not be asked");
  }
  return false;
}

}  // namespace storloom::commands
