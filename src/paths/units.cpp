/*
 * Maps project paths to units and back. Towards a unit, unit_for_path turns backslashes into
 * slashes, naming_of matches the folder, the number of parts and the file ending, and the views it
 * finds are copied into a JSON object. Towards a path, path_for_unit reads each id through
 * valid_id_member and joins them again, working out an entity's shard folder with shard_of. The id
 * rule is applied only in this second direction, so a path can give a unit for which path_for_unit
 * answers none.
 */
#include "paths/units.h"

#include <array>
#include <cstddef>
#include <utility>

namespace storloom::paths {
namespace {

constexpr std::size_t kMaxIdBytes = 128;

// The parts of a path between its slashes. No unit's path has more than four, so counting
// stops at five.
struct PathParts {
  std::array<std::string_view, 5> part;
  std::size_t count = 0;

  std::size_t size() const { return count; }
  std::string_view operator[](std::size_t at) const { return part[at]; }
};

PathParts split_parts(std::string_view text) {
  PathParts parts;
  std::size_t start = 0;
  // The bound keeps the writes inside the array: a path of six parts stops with count 5, which
  // matches no unit, just as one of exactly five does. Empty text still counts as one empty part.
  while (parts.count < parts.part.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.part[parts.count++] = text.substr(start);
      return parts;
    }
    parts.part[parts.count++] = text.substr(start, slash - start);
    start = slash + 1;
  }
  return parts;
}

// The caller must have checked that the text ends with the suffix; with a shorter text the
// unsigned subtraction would wrap.
std::string_view without_suffix(std::string_view text, std::string_view suffix) {
  return text.substr(0, text.size() - suffix.size());
}

// What a path names when it names a unit: its kind and ids, as views into the path.
struct UnitNaming {
  std::string_view kind;
  // Pairs of member name and id. The names are literals, but the ids point into the text given to
  // naming_of, which must outlive them.
  std::array<std::pair<std::string_view, std::string_view>, 2> ids;
  std::size_t id_count = 0;
};

// The copy loop does not check for room, so a kind with more than two ids needs a larger array in
// UnitNaming first.
UnitNaming naming(std::string_view kind,
                  std::initializer_list<std::pair<std::string_view, std::string_view>> ids) {
  UnitNaming out{.kind = kind};
  for (const auto& id : ids) out.ids[out.id_count++] = id;
  return out;
}

// The unit a path with "/" separators names, or none.
std::optional<UnitNaming> naming_of(std::string_view normalised) {
  // The number of parts is decided first, and that keeps similar names apart:
  // entities/npc/index.json has three parts and is an index, while entities/npc/in/index.json has
  // four and is an entity whose id is "index".
  const PathParts parts = split_parts(normalised);
  const std::string_view first = parts[0];

  if (parts.size() == 2) {
    const std::string_view name = parts[1];
    if (first == "scripts" && name.ends_with(".script.json")) {
      return naming("script", {{"script", without_suffix(name, ".script.json")}});
    }
    if (first == "templates" && name.ends_with(".json")) {
      return naming("template", {{"template", without_suffix(name, ".json")}});
    }
    return std::nullopt;
  }
  if (parts.size() == 3) {
    const std::string_view folder = parts[1];
    const std::string_view name = parts[2];
    if (first == "loc" && name.ends_with(".json")) {
      return naming("locale-file",
                    {{"locale", folder}, {"document", without_suffix(name, ".json")}});
    }
    if (first == "entities" && name == "index.json") {
      return naming("entity-index", {{"template", folder}});
    }
    if (first == "graphs" && name == "loose.json") {
      return naming("graph-loose", {{"graph", folder}});
    }
    // At least "seq-" and ".json" without overlap.
    if (first == "graphs" && name.starts_with("seq-") && name.ends_with(".json") &&
        name.size() >= 9) {
      // Drops 4 bytes in front and 5 behind: "seq-intro.json" has 14 bytes, so 5 are taken from
      // position 4, "intro".
      std::string_view sequence = name.substr(4, name.size() - 9);
      return naming("graph-sequence", {{"graph", folder}, {"sequence", sequence}});
    }
    return std::nullopt;
  }
  if (parts.size() == 4 && first == "entities" && parts[3].ends_with(".json")) {
    // The shard folder is not examined: it follows from the id when the path is built back.
    return naming("entity",
                  {{"template", parts[1]}, {"entity", without_suffix(parts[3], ".json")}});
  }
  return std::nullopt;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The bytes of the character that begins the text: its lead byte and the continuation bytes the
// lead announces, as far as they are there.
std::size_t first_character_size(std::string_view text) {
  // Reads the first byte unchecked, so the text must not be empty; shard_of calls this with at
  // least three bytes.
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t expected = 1;
  if (lead >= 0xF0 && lead <= 0xF7) {
    expected = 4;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    expected = 3;
  } else if (lead >= 0xC0 && lead <= 0xDF) {
    expected = 2;
  }
  std::size_t size = 1;
  while (size < expected && size < text.size() &&
         is_continuation(static_cast<unsigned char>(text[size]))) {
    ++size;
  }
  return size;
}

}  // namespace

std::optional<json::Value> unit_for_path(std::string_view relative) {
  // The views in `found` point into this copy, so it has to live until the loop below has turned
  // them into strings of their own.
  std::string normalised(relative);
  for (char& c : normalised) {
    if (c == '\\') c = '/';
  }
  const std::optional<UnitNaming> found = naming_of(normalised);
  if (!found) return std::nullopt;
  json::Value unit = json::Value::object();
  unit["kind"] = std::string(found->kind);
  for (std::size_t i = 0; i < found->id_count; ++i) {
    unit[std::string(found->ids[i].first)] = std::string(found->ids[i].second);
  }
  return unit;
}

bool names_unit(std::string_view relative) {
  // Without a backslash there is nothing to normalise, and the path can be matched in place with
  // no copy and no JSON object.
  if (relative.find('\\') == std::string_view::npos) return naming_of(relative).has_value();
  return unit_for_path(relative).has_value();
}

std::optional<std::string> path_for_unit(const json::Value& unit) {
  // The kind goes through the same check as an id. This works because the kinds below consist of
  // letters and hyphens, and a new kind has to keep to that character set too.
  const std::optional<std::string> kind = valid_id_member(unit, "kind");
  if (!kind) return std::nullopt;

  if (*kind == "script") {
    auto script = valid_id_member(unit, "script");
    if (!script) return std::nullopt;
    return "scripts/" + *script + ".script.json";
  }
  if (*kind == "entity") {
    auto template_id = valid_id_member(unit, "template");
    auto entity = valid_id_member(unit, "entity");
    if (!template_id || !entity) return std::nullopt;
    // Entity "hero" of template "npc" becomes entities/npc/he/hero.json. A valid id has no slash
    // and no leading dot, so an id can neither add a folder level nor climb out of one with "..".
    return "entities/" + *template_id + "/" + shard_of(*entity) + "/" + *entity + ".json";
  }
  if (*kind == "template") {
    auto template_id = valid_id_member(unit, "template");
    if (!template_id) return std::nullopt;
    return "templates/" + *template_id + ".json";
  }
  if (*kind == "locale-file") {
    auto locale = valid_id_member(unit, "locale");
    auto document = valid_id_member(unit, "document");
    if (!locale || !document) return std::nullopt;
    return "loc/" + *locale + "/" + *document + ".json";
  }
  if (*kind == "graph-loose") {
    auto graph = valid_id_member(unit, "graph");
    if (!graph) return std::nullopt;
    return "graphs/" + *graph + "/loose.json";
  }
  if (*kind == "entity-index") {
    auto template_id = valid_id_member(unit, "template");
    if (!template_id) return std::nullopt;
    return "entities/" + *template_id + "/index.json";
  }
  if (*kind == "graph-sequence") {
    auto graph = valid_id_member(unit, "graph");
    auto sequence = valid_id_member(unit, "sequence");
    if (!graph || !sequence) return std::nullopt;
    return "graphs/" + *graph + "/seq-" + *sequence + ".json";
  }
  return std::nullopt;
}

std::vector<json::Value> units_for_paths(const std::vector<std::string>& relatives) {
  std::vector<json::Value> units;
  for (const std::string& relative : relatives) {
    std::optional<json::Value> unit = unit_for_path(relative);
    if (!unit) continue;
    bool seen = false;
    // Compares units rather than paths, so two spellings of one file count once: with "/" or "\",
    // or, for an entity, with a different shard folder. The search is linear for each path, which
    // makes the whole quadratic in the number of distinct units.
    for (const json::Value& collected : units) {
      if (collected == *unit) {
        seen = true;
        break;
      }
    }
    if (!seen) units.push_back(std::move(*unit));
  }
  return units;
}

bool unit_in_graph(std::string_view graph, const json::Value& unit) {
  if (!unit.is_object()) return false;
  auto member = unit.find("graph");
  if (member == unit.end() || !member->is_string()) return false;
  // The graph is compared before the path is built, so units of other graphs drop out cheaply.
  // path_for_unit then has the last word: an unknown kind or a graph-sequence without a valid
  // sequence gives false.
  if (member->get_ref<const std::string&>() != graph) return false;
  return path_for_unit(unit).has_value();
}

bool is_valid_id(std::string_view id) {
  // Exactly 128 bytes still pass. The ban on a leading dot rules out "." and ".." as well as
  // hidden names, while dots further in are allowed, as in "a.b".
  if (id.empty() || id.size() > kMaxIdBytes || id.front() == '.') return false;
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// The folder is the first two bytes, unless the third byte is a continuation byte and the cut
// could split a character; then it is the whole first character. "hero" gives "he", a three-byte
// character followed by "x" gives those three bytes, and "a" followed by a two-byte character
// gives "a". Ids that passed is_valid_id are ASCII and take the two-byte way, or are returned
// whole when they have at most two bytes.
std::string shard_of(std::string_view entity_id) {
  if (entity_id.size() <= 2) return std::string(entity_id);
  if (!is_continuation(static_cast<unsigned char>(entity_id[2]))) {
    return std::string(entity_id.substr(0, 2));
  }
  return std::string(entity_id.substr(0, first_character_size(entity_id)));
}

std::optional<std::string> valid_id_member(const json::Value& value, std::string_view member) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(member);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  // Only a reference up to here; the return copies the text, so the result does not depend on
  // `value` staying alive.
  const auto& text = found->get_ref<const std::string&>();
  if (!is_valid_id(text)) return std::nullopt;
  return text;
}

}  // namespace storloom::paths
