// Templates: templates/<id>.json in the project folder, one file per kind of entity. Listing a
// project's templates, reading another project's to copy from, saving one, deleting one that
// nothing uses, and counting how often each is used by the project's entities and flows. Only a
// template's "id" is read (and, to sort another project's templates, its "name"); everything else
// passes through as JSON.
//
// No state and no lock here: save_template and delete_template run under state::WRITE_LOCK,
// which the callers hold, so a delete's use count and its removal see the same files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "fs/revision.h"
#include "json/json.h"

namespace storloom::pages {

// The template id rule: 1 to 64 bytes of a-z, 0-9 and "-", neither first nor last a "-".
bool is_template_slug(std::string_view id);

// Template id to its number of uses, ids in byte order; an id is present once it is used.
using UseCounts = std::map<std::string, std::uint64_t, std::less<>>;

// Adds the uses found anywhere in `value`: entity-like records (text "id", non-empty text
// "template", object "properties"; a "beat" also uses the template its non-empty
// properties.structure names) and the non-empty "template" texts of object elements of a
// "templates" array.
void count_uses_in_value(const json::Value& value, UseCounts& counts);
// The uses in every ".json" file below entities/ and graphs/ of the project folder (not the
// index). A file that cannot be read or parsed is skipped; a failing walk fails the count.
std::expected<UseCounts, CommandError> count_template_uses(const std::filesystem::path& root);

// The project's templates in file-name order: the regular files of templates/ (links left out)
// named "*.json"; files that cannot be read or parsed left out, a missing folder gives none.
std::expected<std::vector<json::Value>, CommandError> list_templates(
    const std::filesystem::path& root);
// The templates of another project's folder, sorted by "name" (stably; none before any): the
// files of <folder>/templates whose extension is "json", links followed and no safe-path rule
// (folders the user opened before); what cannot be read or parsed is left out.
std::vector<json::Value> templates_to_copy(const std::filesystem::path& folder);

// Writes templates/<id>.json guarded by `expected`; refused unless the value is an object whose
// "id" is a slug.
std::expected<fs::SaveReceipt, CommandError> save_template(
    const std::filesystem::path& root, const json::Value& template_value,
    const std::optional<std::string>& expected);
// Removes templates/<id>.json; refused for an id that is no slug and while the template is used.
std::expected<void, CommandError> delete_template(const std::filesystem::path& root,
                                                  std::string_view id);

}  // namespace storloom::pages
