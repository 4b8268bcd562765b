/*
 * Turns the agents' settings into JSON and back, and reads and replaces the file that holds them.
 * parse checks the shape from the file down to each key and stops at the first fault with a text
 * saying what is wrong; serialize writes what parse accepts. read_settings and write_settings take
 * no lock themselves, so a caller changing the settings holds the store's lock from its read to
 * its write. settings_path hands out the one shared store that carries this lock.
 */
#include "agents/store.h"

#include <spdlog/spdlog.h>

#include <limits>
#include <system_error>

#include "agents/agents.h"
#include "framework/app.h"
#include "fs/atomic_file.h"
#include "fs/regular_file.h"
#include "json/ordered_writer.h"

namespace storloom::agents {
namespace {

using Reason = std::string;

std::expected<std::string, Reason> text_member(const json::Value& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::unexpected(Reason("missing field `") + key + "`");
  if (!found->is_string()) return std::unexpected(Reason("`") + key + "` is not a string");
  return found->get<std::string>();
}

// Has three results: an error for a wrong type or range, nullopt for a missing or null member,
// else the number. The caller decides whether nullopt is acceptable.
std::expected<std::optional<std::int64_t>, Reason> integer_member(const json::Value& object,
                                                                  const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (found->is_number_integer()) {
    // An unsigned value also counts as an integer here, and one above the signed maximum would
    // turn negative when converted: 9223372036854775807 passes, 9223372036854775808 is refused.
    if (found->is_number_unsigned() &&
        found->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(Reason("`") + key + "` is out of range");
    }
    return found->get<std::int64_t>();
  }
  return std::unexpected(Reason("`") + key + "` is not an integer");
}

std::expected<StoredKey, Reason> parse_key(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(Reason("a key is not an object"));
  StoredKey key;
  // The fields are checked in this order, so with both `name` and `sha256` missing the error names
  // `name`.
  for (auto [field, out] : {std::pair{"id", &key.id}, std::pair{"name", &key.name},
                            std::pair{"prefix", &key.prefix}, std::pair{"sha256", &key.sha256}}) {
    auto text = text_member(value, field);
    if (!text) return std::unexpected(text.error());
    *out = std::move(*text);
  }
  auto created = integer_member(value, "createdAt");
  if (!created) return std::unexpected(created.error());
  // A null `createdAt` ends here as well, since integer_member gives nullopt for both; for
  // `lastUsedAt` the same nullopt means the key has no recorded use.
  if (!*created) return std::unexpected(Reason("missing field `createdAt`"));
  key.created_at = **created;
  auto used = integer_member(value, "lastUsedAt");
  if (!used) return std::unexpected(used.error());
  key.last_used_at = *used;
  return key;
}

// Both members may be absent, which leaves the project switched off and without keys. One faulty
// key fails the project, and through parse the whole file, so no partly read settings are ever
// returned.
std::expected<ProjectAgents, Reason> parse_project(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(Reason("a project is not an object"));
  ProjectAgents project;
  if (auto enabled = value.find("enabled"); enabled != value.end()) {
    if (!enabled->is_boolean()) return std::unexpected(Reason("`enabled` is not a boolean"));
    project.enabled = enabled->get<bool>();
  }
  if (auto keys = value.find("keys"); keys != value.end()) {
    if (!keys->is_array()) return std::unexpected(Reason("`keys` is not a list"));
    for (const json::Value& element : *keys) {
      auto key = parse_key(element);
      if (!key) return std::unexpected(key.error());
      project.keys.push_back(std::move(*key));
    }
  }
  return project;
}

CommandError unreadable(std::string_view cause) {
  return CommandError::internal("StorLoom could not read the AI agents' settings on this computer.",
                                cause);
}

CommandError not_saved(std::string_view cause) {
  return CommandError::internal(
      "StorLoom could not save the AI agents' settings on this computer. Try again.", cause);
}

// Prefers the "cause" detail of an error from the file layer, so not_saved carries the underlying
// reason; the error's general message stands in when that detail is not a string.
std::string cause_of(const CommandError& error) {
  const json::Value& cause = error.detail("cause");
  return cause.is_string() ? cause.get_ref<const std::string&>() : error.message();
}

}  // namespace

namespace store {

std::string serialize(const Stored& stored) {
  json::OrderedValue projects = json::OrderedValue::object();
  for (const auto& [name, project] : stored.projects) {
    json::OrderedValue keys = json::OrderedValue::array();
    for (const StoredKey& key : project.keys) {
      json::OrderedValue entry = json::OrderedValue::object();
      entry["id"] = key.id;
      entry["name"] = key.name;
      entry["prefix"] = key.prefix;
      entry["sha256"] = key.sha256;
      entry["createdAt"] = key.created_at;
      // Left out rather than written as null when there is no recorded use; parse reads the
      // absence back as nullopt, so the key compares equal after a round trip.
      if (key.last_used_at) entry["lastUsedAt"] = *key.last_used_at;
      keys.push_back(std::move(entry));
    }
    json::OrderedValue entry = json::OrderedValue::object();
    entry["enabled"] = project.enabled;
    entry["keys"] = std::move(keys);
    projects[name] = std::move(entry);
  }
  json::OrderedValue file = json::OrderedValue::object();
  file["projects"] = std::move(projects);
  return json::to_ordered_text(file);
}

// Members it does not know are passed over without an error. They have no place in Stored, so the
// next write_settings drops them from the file.
std::expected<Stored, std::string> parse(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error().text);
  if (!value->is_object()) return std::unexpected(Reason("the file is not a JSON object"));
  auto projects = value->find("projects");
  if (projects == value->end()) return std::unexpected(Reason("missing field `projects`"));
  if (!projects->is_object()) return std::unexpected(Reason("`projects` is not an object"));
  Stored stored;
  for (const auto& [name, entry] : projects->items()) {
    auto project = parse_project(entry);
    if (!project) return std::unexpected(project.error());
    stored.projects.emplace(name, std::move(*project));
  }
  return stored;
}

std::expected<Stored, CommandError> read_settings(const AgentStore& store) {
  auto text = fs::read_regular(store.path());
  if (!text) {
    // No file yet is the normal state before the first write, so it gives empty settings and no
    // error. Any other failure is reported, so that a caller does not take an unreadable file for
    // an empty one.
    if (text.error() == std::errc::no_such_file_or_directory) return Stored{};
    return std::unexpected(unreadable(text.error().message()));
  }
  auto stored = parse(*text);
  if (!stored) {
    spdlog::warn("storloom: {} does not read, so no agent is let in: {}", store.path().string(),
                 stored.error());
    // With no projects in the result, project_enabled answers false for every project until a
    // valid file is in place.
    return Stored{};
  }
  return std::move(*stored);
}

std::filesystem::path damaged_path(const AgentStore& store) {
  std::filesystem::path kept = store.path();
  // Appends to the file name itself, giving agents.json.damaged in the same folder; `/=` would
  // instead name an entry below agents.json.
  kept += ".damaged";
  return kept;
}

std::expected<void, CommandError> write_settings(const AgentStore& store, const Stored& stored) {
  // A file that does not read (and so counted as empty) may still hold other projects' keys and
  // switches: it is kept beside itself before the change replaces it.
  auto present = fs::read_regular(store.path());
  // A missing file passes, as there is nothing to keep. Any other read failure stops the write,
  // because content that cannot be read cannot be set aside either.
  if (!present && present.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(not_saved(present.error().message()));
  }
  if (present && !parse(*present)) {
    const std::filesystem::path kept = damaged_path(store);
    // Must succeed before the write below: returning here leaves the old file in place, still the
    // only copy of its content.
    if (auto aside = fs::write_atomic(kept, *present); !aside) {
      return std::unexpected(not_saved(cause_of(aside.error())));
    }
    spdlog::warn("storloom: {} did not read; its old content is kept in {} before it is replaced",
                 store.path().string(), kept.string());
  }
  auto written = fs::write_atomic(store.path(), serialize(stored));
  if (!written) return std::unexpected(not_saved(cause_of(written.error())));
  return {};
}

std::expected<std::shared_ptr<AgentStore>, CommandError> settings_path(agents::Agents& agents,
                                                                       const framework::App& app) {
  // Held across the check and the creation, so two first calls cannot make two stores, whose
  // separate locks would not keep their file accesses apart. A missing configuration folder is not
  // remembered, and the next call looks again.
  std::lock_guard lock(agents.store_lock);
  if (agents.store) return agents.store;
  const auto& config = app.folders().config;
  if (!config) {
    return std::unexpected(CommandError::unavailable(
        "agents.store", "StorLoom could not find where this computer keeps application settings."));
  }
  agents.store = std::make_shared<AgentStore>(*config / "agents.json");
  return agents.store;
}

// The lock is not recursive, so the caller must not already hold it. The file is read again on
// each call, so a saved change of the switch counts from the next call on. A read failure comes
// back as an error, not as false.
std::expected<bool, CommandError> project_enabled(AgentStore& store, const std::string& project) {
  std::lock_guard lock(store.lock);
  auto stored = read_settings(store);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto found = stored->projects.find(project);
  return found != stored->projects.end() && found->second.enabled;
}

}  // namespace store
}  // namespace storloom::agents
