/*
 * Lists, copies, saves and deletes template files, and counts their uses across the project's
 * entities and graphs. Saving and deleting both check the id against the slug rule before it
 * becomes part of a path. Deleting also runs the full count first and removes the file only when
 * the id has no uses. Listing the project's own templates goes through the project path helpers
 * and skips links, whereas reading another folder's templates opens the files directly. Both leave
 * out files they cannot read, so one bad file does not hide the others.
 */
#include "pages/templates.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "fs/regular_file.h"
#include "paths/project_io.h"
#include "paths/project_walks.h"
#include "paths/safe_path.h"
#include "text/utf8.h"

namespace storloom::pages {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kLongestSlug = 64;

bool ends_with_json(std::string_view name) { return name.size() >= 5 && name.ends_with(".json"); }

// The text at `key` of an object, or null when it is missing or not text.
const std::string* text_at(const json::Value& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  // The pointer refers into the object itself, so it is valid only while that object lives
  // unchanged.
  return &found->get_ref<const std::string&>();
}

CommandError unusable_template_name() {
  return CommandError(ErrorKind::kInvalid, "That template has no usable name.")
      .with_detail("issues", json::Value::array({"a template's id is a lowercase slug"}));
}

CommandError template_in_use(std::uint64_t uses) {
  // One use reads "Used once in this project.", three read "Used 3 times in this project."
  const std::string times = uses == 1 ? "once" : std::to_string(uses) + " times";
  std::string message = "Used " + times + " in this project.";
  message += " Take it off everything that uses it first.";
  return CommandError(ErrorKind::kInvalid, std::move(message))
      .with_detail("issues", json::Value::array({"the template is in use"}));
}

// The names of the regular files (links and folders left out, kinds read without following
// links) whose names end with ".json", unsorted. Entries that fail to read are skipped.
std::vector<std::string> template_file_names(stdfs::directory_iterator entries) {
  std::vector<std::string> names;
  std::error_code error;
  for (; entries != stdfs::directory_iterator(); entries.increment(error)) {
    // A failure part-way ends the walk, and the names gathered so far are still returned.
    if (error) break;
    std::error_code kind_error;
    // Uses the entry's own type, so a link to a regular file counts as a link and is skipped.
    if (entries->symlink_status(kind_error).type() != stdfs::file_type::regular || kind_error) {
      continue;
    }
    std::string name = text::utf8_lossy(entries->path().filename().native());
    if (ends_with_json(name)) names.push_back(std::move(name));
  }
  return names;
}

// The value of templates/<name>, or none when it cannot be read or parsed.
std::optional<json::Value> read_template(const stdfs::path& root, std::string_view name) {
  // The error is dropped on purpose: the listing treats an unreadable template as absent.
  auto file = paths::read_json(root, "templates/" + std::string(name));
  if (!file) return std::nullopt;
  return std::move(file->value);
}

// Whether the text after a name's last "." is exactly "json" (a name whose only "." is its
// first byte has no extension).
bool has_json_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // "a.json" passes; ".json", "json" and "a.JSON" do not. This differs from ends_with_json, which
  // accepts ".json".
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

// The parsed values of the files of an opened folder whose extension is "json", following
// links; files that cannot be read or parsed by the strict reader are left out.
std::vector<json::Value> json_files_in(stdfs::directory_iterator entries) {
  std::vector<json::Value> values;
  std::error_code error;
  for (; entries != stdfs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    if (!has_json_extension(entries->path().filename().native())) continue;
    auto content = fs::read_regular(entries->path());
    if (!content) continue;
    auto value = json::parse_strict(*content);
    if (value) values.push_back(std::move(*value));
  }
  return values;
}

std::string_view sort_name(const json::Value& template_value) {
  const std::string* name = template_value.is_object() ? text_at(template_value, "name") : nullptr;
  // A missing name becomes an empty view, which sorts before any non-empty name. The view points
  // into the value, so it must not outlive it.
  return name ? std::string_view(*name) : std::string_view();
}

// The template's id when the value is an object whose "id" is a slug.
std::expected<std::string, CommandError> template_id(const json::Value& template_value) {
  const std::string* id = template_value.is_object() ? text_at(template_value, "id") : nullptr;
  // Answers the same error for a value that is not an object, a missing id and a malformed one.
  if (!id || !is_template_slug(*id)) return std::unexpected(unusable_template_name());
  return *id;
}

}  // namespace

bool is_template_slug(std::string_view id) {
  // The empty test must come first, because front() and back() need at least one byte.
  if (id.empty() || id.size() > kLongestSlug || id.front() == '-' || id.back() == '-') {
    return false;
  }
  // Neither '/' nor '.' is allowed, so an accepted id stays a single file name below templates/.
  // "story-beat" passes, "Story" and "a_b" do not.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

void count_uses_in_value(const json::Value& value, UseCounts& counts) {
  if (value.is_array()) {
    // Arrays only pass the walk on to their elements; counting happens at objects.
    for (const json::Value& element : value) count_uses_in_value(element, counts);
    return;
  }
  if (!value.is_object()) return;

  const std::string* used = text_at(value, "template");
  auto properties = value.find("properties");
  // The record needs all of these fields, so an object that merely has a "template" text is not
  // counted here.
  if (used && !used->empty() && properties != value.end() && properties->is_object() &&
      text_at(value, "id")) {
    ++counts[*used];
    // A beat can add two uses: {"id": "e1", "template": "beat", "properties": {"structure":
    // "arc"}} adds one to "beat" and one to "arc". Without the second, "arc" could be deleted
    // while the beat still names it.
    if (*used == "beat") {
      const std::string* structure = text_at(*properties, "structure");
      if (structure && !structure->empty()) ++counts[*structure];
    }
  }
  // Elements of this list need no id or properties, so they are counted here instead of by the
  // record test above.
  auto list = value.find("templates");
  if (list != value.end() && list->is_array()) {
    for (const json::Value& element : *list) {
      if (!element.is_object()) continue;
      const std::string* listed = text_at(element, "template");
      if (listed && !listed->empty()) ++counts[*listed];
    }
  }
  // The strict reader caps nesting, so this recursion stays shallow.
  for (const json::Value& member : value) count_uses_in_value(member, counts);
}

std::expected<UseCounts, CommandError> count_template_uses(const stdfs::path& root) {
  UseCounts counts;
  for (std::string_view folder : {"entities", "graphs"}) {
    auto files = paths::files_under(root, folder);
    // A failed walk must stop the count, because a partial one could show zero for a template in
    // use and let delete_template remove it.
    if (!files) return std::unexpected(std::move(files.error()));
    for (const std::string& path : *files) {
      if (!ends_with_json(path)) continue;
      auto file = paths::read_json(root, path);
      if (file) count_uses_in_value(file->value, counts);
    }
  }
  return counts;
}

std::expected<std::vector<json::Value>, CommandError> list_templates(const stdfs::path& root) {
  auto folder = paths::resolve_in_project(root, "templates");
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::error_code error;
  stdfs::directory_iterator entries(*folder, error);
  // A project without the folder simply has no templates; other failures to open it are reported.
  if (error == std::errc::no_such_file_or_directory) return std::vector<json::Value>();
  if (error) return std::unexpected(CommandError::from_io(error));

  std::vector<std::string> names = template_file_names(std::move(entries));
  // Sorting the names before reading fixes the order of the result, since directory iteration
  // order is unspecified.
  std::sort(names.begin(), names.end());
  std::vector<json::Value> templates;
  for (const std::string& name : names) {
    if (auto value = read_template(root, name)) templates.push_back(std::move(*value));
  }
  return templates;
}

std::vector<json::Value> templates_to_copy(const stdfs::path& folder) {
  std::error_code error;
  stdfs::directory_iterator entries(folder / "templates", error);
  if (error) return {};
  std::vector<json::Value> templates = json_files_in(std::move(entries));
  // Templates with equal names keep the order in which the folder was read. The views made by
  // sort_name live only for one comparison, so moving the values during the sort is harmless.
  std::stable_sort(
      templates.begin(), templates.end(),
      [](const json::Value& a, const json::Value& b) { return sort_name(a) < sort_name(b); });
  return templates;
}

std::expected<fs::SaveReceipt, CommandError> save_template(
    const stdfs::path& root, const json::Value& template_value,
    const std::optional<std::string>& expected) {
  auto id = template_id(template_value);
  if (!id) return std::unexpected(std::move(id.error()));
  // The value is written whole, and its own id picks the file, so saving under a changed id writes
  // a different file and leaves the former one in place.
  return paths::write_guarded(root, "templates/" + *id + ".json", template_value, expected,
                              json::Value{{"kind", "template"}, {"template", *id}});
}

std::expected<void, CommandError> delete_template(const stdfs::path& root, std::string_view id) {
  if (!is_template_slug(id)) return std::unexpected(unusable_template_name());
  // The count comes before the removal, and a count that fails blocks the deletion.
  auto counts = count_template_uses(root);
  if (!counts) return std::unexpected(std::move(counts.error()));
  // The map holds only ids that were used, so a missing entry means zero uses. Its transparent
  // comparison lets the view be looked up without building a string.
  if (auto uses = counts->find(id); uses != counts->end() && uses->second > 0) {
    return std::unexpected(template_in_use(uses->second));
  }
  auto removed = paths::remove_in_project(root, "templates/" + std::string(id) + ".json");
  if (!removed) return std::unexpected(std::move(removed.error()));
  return {};
}

}  // namespace storloom::pages
