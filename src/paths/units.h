// Units: a project file named by kind and ids, and the mapping between units and paths.
// A unit is a JSON object (members in byte order of their keys). Nothing here fails: what does
// not fit yields none or false.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace storloom::paths {

// The unit a project-relative path names, or none.
std::optional<json::Value> unit_for_path(std::string_view relative);
// Whether the path names a unit (unit_for_path would answer one), without making it.
bool names_unit(std::string_view relative);
// The project-relative path ("/" separators) of a unit's file, or none.
std::optional<std::string> path_for_unit(const json::Value& unit);
// The distinct units among the paths, in the order of their first appearance.
std::vector<json::Value> units_for_paths(const std::vector<std::string>& relatives);
// Whether the value is a unit of the flow `graph` that has a path.
bool unit_in_graph(std::string_view graph, const json::Value& unit);
bool is_valid_id(std::string_view id);
std::string shard_of(std::string_view entity_id);
// The member's text when the value is an object and the member is a text that is a valid id.
std::optional<std::string> valid_id_member(const json::Value& value, std::string_view member);

}  // namespace storloom::paths
