// Page order files: `entities/<template>/index.json` keeps the order in which the window shows
// the entities of one template, as {"entities": [ids], "template": id}. Every rewrite builds
// that object anew, so other members of an existing file are dropped.
//
// A page without an order file is ordered by the entity files found on disk, sorted by their
// ids; such a page gets an order file only when it is arranged.
//
// Concurrency: no state and no lock here. An order file and the entity files of its page change
// only under state::WRITE_LOCK, which the callers hold, so an insertion and an arrangement of
// one page never interleave.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "fs/revision.h"
#include "json/json.h"

namespace storloom::pages {

// The project-relative path of a page's order file.
std::string order_path(std::string_view template_id);

// The unit of a page's order file: {"kind": "entity-index", "template"}.
json::Value order_unit(std::string_view template_id);

// The order file's content for an order.
json::Value order_value(const std::vector<std::string>& order, std::string_view template_id);

// The text elements of the value's "entities" list, in order, duplicates kept; anything that is
// not such a list reads as the empty order. Never fails.
std::vector<std::string> read_order(const json::Value& value);

// The ids of the entity files below `entities/<template>/`: in every folder directly below it
// (symbolic links to folders are not entered), every name ending ".json" without that ending.
// Sorted by their bytes. A template folder that cannot be listed gives the empty list; a failure
// inside it is CommandError::from_io. `template_id` must have passed the file-name rule.
std::expected<std::vector<std::string>, CommandError> entities_on_disk(
    const std::filesystem::path& root, std::string_view template_id);

// Appends a new entity's id to its page's order file when that file exists and does not list it
// yet. A page without an order file stays without one (its on-disk listing already holds the
// new file).
std::expected<void, CommandError> insert_entity(const std::filesystem::path& root,
                                                std::string_view template_id,
                                                std::string_view entity_id);

// Takes every occurrence of a deleted entity's id out of its page's order file; a page without
// an order file, or one that does not list the id, is left as it is.
std::expected<void, CommandError> remove_entity(const std::filesystem::path& root,
                                                std::string_view template_id,
                                                std::string_view entity_id);

// The current order of a page: the order file's, or the on-disk listing when it has none. Any
// other failure to read the order file is the answer.
std::expected<std::vector<std::string>, CommandError> current_order(
    const std::filesystem::path& root, std::string_view template_id);

// The order an arrangement asks for: the requested ids that the current order holds, each once
// at its first place, then the rest of the current order in its previous relative order.
std::vector<std::string> arranged(const std::vector<std::string>& current,
                                  const std::vector<std::string>& requested);

// Writes the arranged order of the page (`requested` against its current order) guarded by
// `expected`; the receipt's revision is the order file's token as written, its unit the page's.
std::expected<fs::SaveReceipt, CommandError> arrange_page(
    const std::filesystem::path& root, std::string_view template_id,
    const std::vector<std::string>& requested, const std::optional<std::string>& expected);

}  // namespace storloom::pages
