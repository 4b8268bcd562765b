/*
 * Finds the named command, reads its arguments, runs its body and hands the outcome to the
 * request's resolver. dispatch_command picks the thread: the caller's own, or a pool task for
 * asynchronous commands; in both cases run_command produces one Response and answer delivers it.
 * read_one turns each declared argument into an ArgValue kept in the CommandContext, so the body
 * starts only once all of them have been read. An unreadable argument, an error outcome and an
 * exception from the body all end as rejection values.
 */
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

#include "framework/arguments.h"
#include "framework/command_context.h"
#include "framework/command_row.h"
#include "framework/invoke.h"
#include "framework/respond.h"

namespace storloom::framework {
namespace {

// Lifts a typed read into the common ArgValue, passing an error on unchanged.
template <class T>
Read<ArgValue> as_arg(Read<T> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return ArgValue(std::move(*read));
}

// An absent value becomes std::monostate and a present one the bare T, so the stored ArgValue
// never holds a std::optional.
template <class T>
Read<ArgValue> as_optional_arg(Read<std::optional<T>> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return ArgValue(std::monostate{});
  return ArgValue(std::move(**read));
}

Read<ArgValue> read_one(std::string_view command, const ArgSpec& arg, const Payload& payload,
                        const App& app) {
  std::string_view key = arg.key;
  switch (arg.type) {
    case ArgType::kText:
      return as_arg(text_argument(command, key, payload));
    case ArgType::kOptionalText:
      return as_optional_arg(optional_text_argument(command, key, payload));
    case ArgType::kBool:
      return as_arg(bool_argument(command, key, payload));
    case ArgType::kOptionalBool:
      return as_optional_arg(optional_bool_argument(command, key, payload));
    case ArgType::kNumber:
      return as_arg(number_argument(command, key, payload));
    case ArgType::kOptionalNumber:
      return as_optional_arg(optional_number_argument(command, key, payload));
    case ArgType::kOptionalSignedNumber:
      return as_optional_arg(optional_signed_number_argument(command, key, payload));
    case ArgType::kJson:
      return as_arg(json_argument(command, key, payload));
    case ArgType::kJsonList:
      return as_arg(json_list_argument(command, key, payload));
    case ArgType::kOptionalJsonList:
      return as_optional_arg(optional_json_list_argument(command, key, payload));
    case ArgType::kTextList:
      return as_arg(text_list_argument(command, key, payload));
    case ArgType::kOptionalTextList:
      return as_optional_arg(optional_text_list_argument(command, key, payload));
    case ArgType::kRecordList:
      // The record kinds dereference arg.record, so a row that uses them must set it.
      return as_arg(record_list_argument(command, key, payload, *arg.record));
    case ArgType::kOptionalRecordList:
      return as_optional_arg(optional_record_list_argument(command, key, payload, *arg.record));
    case ArgType::kTextMap:
      return as_arg(text_map_argument(command, key, payload));
    // State comes from the app through the row's own function, not from the payload.
    case ArgType::kState: {
      auto found = arg.state(command, key, app);
      if (!found) return std::unexpected(std::move(found.error()));
      return ArgValue(std::move(*found));
    }
  }
  // Reached only when the type holds a value outside the cases above.
  return std::unexpected(invalid_args(key, command, "unknown argument kind"));
}

// Reads the arguments in the row's order, then runs the body. Exceptions never leave here.
Response run_command(const CommandEntry& entry, InvokeRequest& request) {
  CommandContext context(entry, request.app, request.window_label);
  for (const ArgSpec& arg : entry.args) {
    auto value = read_one(entry.name, arg, request.payload, *request.app);
    // The first argument that cannot be read ends the call before the body has run.
    if (!value) return std::unexpected(std::move(value.error()));
    context.set(arg.key, std::move(*value));
  }
  try {
    auto outcome = entry.body(context);
    if (!outcome) return std::unexpected(outcome.error().to_value());
    // Text set in the context takes precedence over the outcome's value, but only after the
    // outcome proved a success: an error still wins.
    if (context.answer_text()) return *context.answer_text();
    return response_body(*outcome);
  } catch (const std::exception& e) {
    spdlog::error("storloom: {} failed: {}", entry.name, e.what());
    // The readable message is fixed; the exception's own text travels beside it as a separate
    // argument and also goes to the log.
    return std::unexpected(
        CommandError::internal(
            "StorLoom could not finish that. The details are in the diagnostics log.", e.what())
            .to_value());
  } catch (...) {
    spdlog::error("storloom: {} failed", entry.name);
    return std::unexpected(
        CommandError::internal(
            "StorLoom could not finish that. The details are in the diagnostics log.",
            "unknown failure")
            .to_value());
  }
}

// By now the command has run, so a resolver that throws is logged and not called again. A request
// without a resolver gets no answer.
void answer(InvokeRequest& request, Response response) {
  if (!request.resolver) return;
  try {
    request.resolver(std::move(response));
  } catch (const std::exception& e) {
    spdlog::error("storloom: answering {} failed: {}", request.command, e.what());
  } catch (...) {
    spdlog::error("storloom: answering {} failed", request.command);
  }
}

}  // namespace

bool dispatch_command(CommandFinder find, InvokeRequest request) {
  const CommandEntry* entry = find(request.command);
  // False means that nothing ran and the resolver was not called, which leaves the answer to the
  // caller.
  if (entry == nullptr || entry->body == nullptr || !request.app) return false;
  if (entry->kind != CommandKind::kAsync) {
    answer(request, run_command(*entry, request));
    return true;
  }
  // Taken before the request is moved, since the move empties request.app. The task's request then
  // shares ownership of the App, while `entry` is a plain pointer, so the command table must
  // outlive the task.
  App& app = *request.app;
  app.pool().spawn([entry, request = std::move(request)]() mutable {
    answer(request, run_command(*entry, request));
  });
  return true;
}

}  // namespace storloom::framework
