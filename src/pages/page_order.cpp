/*
 * Works out the order of a page's entities and rewrites its order file when that order changes.
 * Reading goes through current_order, which falls back to the files on disk only when the order
 * file is not found. Insertion and removal write without an expected revision and rely on the
 * callers' lock between read and write, while arrange_page passes on the revision its caller gave.
 * All three build the path, content and unit with the same helpers, so they address the same file
 * in the same form.
 */
#include "pages/page_order.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "paths/project_io.h"
#include "text/utf8.h"

namespace storloom::pages {
namespace {

namespace stdfs = std::filesystem;

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

json::Value order_unit(std::string_view template_id) {
  return json::Value{{"kind", "entity-index"}, {"template", std::string(template_id)}};
}

std::string order_path(std::string_view template_id) {
  return "entities/" + std::string(template_id) + "/index.json";
}

json::Value order_value(const std::vector<std::string>& order, std::string_view template_id) {
  return json::Value{{"entities", order}, {"template", std::string(template_id)}};
}

std::vector<std::string> read_order(const json::Value& value) {
  std::vector<std::string> order;
  if (!value.is_object()) return order;
  auto entities = value.find("entities");
  if (entities == value.end() || !entities->is_array()) return order;
  for (const json::Value& element : *entities) {
    // Elements that are not text are skipped one by one, so ["a", 3, "b"] reads as a, b; the next
    // rewrite then drops the 3 from the file.
    if (element.is_string()) order.push_back(element.get<std::string>());
  }
  return order;
}

std::expected<std::vector<std::string>, CommandError> entities_on_disk(
    const stdfs::path& root, std::string_view template_id) {
  std::vector<std::string> ids;
  std::error_code error;
  stdfs::directory_iterator shards(root / "entities" / stdfs::path(std::string(template_id)),
                                   error);
  if (error) return ids;
  // A failed increment turns the iterator into the end iterator, so the loop just stops; the check
  // after the loop is what reports the failure.
  for (; shards != stdfs::directory_iterator(); shards.increment(error)) {
    if (error) return std::unexpected(CommandError::from_io(error));
    const stdfs::file_status status = shards->symlink_status(error);
    if (error) return std::unexpected(CommandError::from_io(error));
    // The status is read without following links, so a link to a folder is not a directory here.
    if (!stdfs::is_directory(status)) continue;
    stdfs::directory_iterator files(shards->path(), error);
    if (error) return std::unexpected(CommandError::from_io(error));
    for (; files != stdfs::directory_iterator(); files.increment(error)) {
      if (error) return std::unexpected(CommandError::from_io(error));
      std::string name = text::utf8_lossy(files->path().filename().string());
      // Cuts the five bytes of ".json": "e1.json" gives "e1". The same name in two folders is
      // listed twice.
      if (name.ends_with(".json")) ids.push_back(name.substr(0, name.size() - 5));
    }
    // This has to be checked before the outer increment, which reuses the same error variable and
    // would overwrite a failure of the inner walk.
    if (error) return std::unexpected(CommandError::from_io(error));
  }
  if (error) return std::unexpected(CommandError::from_io(error));
  // Directory iteration has no defined order, so sorting is what makes the fallback order
  // repeatable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::expected<std::vector<std::string>, CommandError> current_order(const stdfs::path& root,
                                                                    std::string_view template_id) {
  auto file = paths::read_json(root, order_path(template_id));
  if (file) return read_order(file->value);
  // Only a missing file falls back to the disk. Treating an unreadable or malformed one the same
  // way would let the next write replace the saved order.
  if (file.error().kind() == ErrorKind::kNotFound) return entities_on_disk(root, template_id);
  return std::unexpected(std::move(file.error()));
}

std::expected<void, CommandError> insert_entity(const stdfs::path& root,
                                                std::string_view template_id,
                                                std::string_view entity_id) {
  auto order = current_order(root, template_id);
  if (!order) return std::unexpected(std::move(order.error()));
  // Keeps a repeated insertion from adding a duplicate. For a page without an order file, the list
  // came from disk, so an entity whose file is already written is found here and nothing is
  // written.
  if (contains(*order, entity_id)) return {};
  order->emplace_back(entity_id);
  auto written =
      paths::write_guarded(root, order_path(template_id), order_value(*order, template_id),
                           std::nullopt, order_unit(template_id));
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::expected<void, CommandError> remove_entity(const stdfs::path& root,
                                                std::string_view template_id,
                                                std::string_view entity_id) {
  // Reads the file directly instead of through current_order, since a disk listing must not be
  // turned into an order file by a deletion.
  auto file = paths::read_json(root, order_path(template_id));
  if (!file) {
    if (file.error().kind() == ErrorKind::kNotFound) return {};
    return std::unexpected(std::move(file.error()));
  }
  std::vector<std::string> order = read_order(file->value);
  if (!contains(order, entity_id)) return {};
  std::erase(order, std::string(entity_id));
  auto written =
      paths::write_guarded(root, order_path(template_id), order_value(order, template_id),
                           std::nullopt, order_unit(template_id));
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::vector<std::string> arranged(const std::vector<std::string>& current,
                                  const std::vector<std::string>& requested) {
  // Both sets hold views into the strings of `current` and `requested`, which stay unchanged here;
  // views into the growing `order` could dangle when it reallocates.
  const std::set<std::string_view> known(current.begin(), current.end());
  std::vector<std::string> order;
  std::set<std::string_view> placed;
  for (const std::string& id : requested) {
    // The test for known ids comes first, so unknown ids are never marked as placed. With current
    // a, b, c and requested c, x, c, a, this loop gives c, a.
    if (known.contains(id) && placed.insert(id).second) order.push_back(id);
  }
  // Appends what the request left out, so an outdated request cannot lose an entity; the example
  // ends as c, a, b.
  for (const std::string& id : current) {
    if (placed.insert(id).second) order.push_back(id);
  }
  return order;
}

std::expected<fs::SaveReceipt, CommandError> arrange_page(
    const stdfs::path& root, std::string_view template_id,
    const std::vector<std::string>& requested, const std::optional<std::string>& expected) {
  auto current = current_order(root, template_id);
  if (!current) return std::unexpected(std::move(current.error()));
  return paths::write_guarded(root, order_path(template_id),
                              order_value(arranged(*current, requested), template_id), expected,
                              order_unit(template_id));
}

}  // namespace storloom::pages
