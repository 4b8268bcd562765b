/*
 * Writes a synthetic project of entities, templates, scene graphs and scripts, whose size comes
 * from a ProjectShape and whose text and references come from a seed. One Writer passes through
 * all the steps: it draws the random values, writes the JSON files and collects their paths. The
 * steps share its random sequence, so adding, removing or moving a draw changes what is generated
 * after it. References are built from numbered ids, not looked up, so they rely on the id scheme
 * and the counts in the shape.
 */
#include "support/project_generator.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

#include "fs/canonical_json.h"
#include "json/json.h"
#include "paths/units.h"

namespace storloom::testing {
namespace {

using json::Value;

// The words are plain lower-case ASCII, which sentence() relies on. Their order and number are
// part of what a seed produces, so an edit here changes the generated text.
constexpr std::array<const char*, 48> kWords = {
    "heron",  "engine", "night",   "storm",  "quiet",   "signal",  "harbour", "lantern",
    "copper", "ember",  "glass",   "river",  "whisper", "anchor",  "velvet",  "thunder",
    "paper",  "orbit",  "salt",    "garden", "mirror",  "feather", "iron",    "echo",
    "winter", "cinder", "meadow",  "rust",   "silver",  "hollow",  "beacon",  "drift",
    "north",  "amber",  "falcon",  "tide",   "marble",  "comet",   "ridge",   "hush",
    "ledger", "crane",  "saffron", "delta",  "granite", "moth",    "prism",   "vessel"};

// Couples the random source with the output folder. Paths are kept relative to the root, with
// forward slashes as the callers build them.
class Writer {
 public:
  Writer(std::filesystem::path root, std::uint64_t seed) : root_(std::move(root)), random_(seed) {}

  // `bound` must be above zero, which is why callers test a count before they pick from it. The
  // standard fixes the output of mt19937_64 but not that of its distributions, so a plain
  // remainder gives the same picks with any standard library.
  int pick(int bound) { return static_cast<int>(random_() % static_cast<std::uint64_t>(bound)); }
  std::string word() { return kWords[pick(kWords.size())]; }
  std::string words(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += ' ';
      out += word();
    }
    return out;
  }
  // Four to thirteen words. There is thus a first letter to raise, and the arithmetic works only
  // for 'a' to 'z'.
  std::string sentence() {
    std::string s = words(4 + pick(10));
    s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s + ".";
  }

  void write(const std::string& relative, const Value& value) {
    const std::filesystem::path file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << fs::to_pretty_json(value);
    // A file that could not be opened also ends up here, because the stream is then already in a
    // failed state. The path is recorded only after this check.
    if (!out) throw std::runtime_error("could not write " + file.string());
    files_.push_back(relative);
  }

  // Files are written in order of kind and number, so the list is sorted before it is handed out.
  // It is moved from the Writer, so this has to be the last call.
  std::vector<std::string> take_files() {
    std::sort(files_.begin(), files_.end());
    return std::move(files_);
  }

 private:
  std::filesystem::path root_;
  std::mt19937_64 random_;
  std::vector<std::string> files_;
};

// Joins texts by appending; g++ 12 warns falsely (-Wrestrict) about `"literal" + std::string&&`.
template <class... Parts>
std::string concat(const Parts&... parts) {
  // Parts must be text: `+=` would take an int as one character, so numbers go through
  // std::to_string first.
  std::string out;
  (out += ... += parts);
  return out;
}

std::string line_id(int line) { return concat("l", std::to_string(line)); }

// Five digits with leading zeros, so "ch" and 7 give "ch00007", and text order equals number order
// up to 99999.
std::string id_of(const char* prefix, int n) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s%05d", prefix, n);
  return buffer;
}

// The folder between template and file comes from the application's own paths::shard_of, so the
// layout follows its rule.
std::string entity_path(const std::string& template_id, const std::string& id) {
  return "entities/" + template_id + "/" + paths::shard_of(id) + "/" + id + ".json";
}

// References may point at entities that are written later, since an id needs only its number.
// Characters name locations and locations name characters, so the references can form cycles.
void write_entities(Writer& w, const ProjectShape& shape) {
  for (int i = 0; i < shape.characters; ++i) {
    const std::string id = id_of("ch", i);
    Value properties{{"name", w.words(2)}, {"bio", w.sentence() + " " + w.sentence()}};
    // With a single character the only possible target would be itself. With more, a character may
    // still draw itself, and both rivals may be the same one.
    if (shape.characters > 1) {
      properties["friend"] = Value{{"target", id_of("ch", w.pick(shape.characters))}};
      properties["rivals"] =
          Value::array({Value{{"target", id_of("ch", w.pick(shape.characters))}},
                        Value{{"target", id_of("ch", w.pick(shape.characters))}}});
    }
    if (shape.locations > 0) {
      properties["home"] = Value{{"target", id_of("lo", w.pick(shape.locations))}};
    }
    w.write(entity_path("character", id), Value{{"id", id},
                                                {"template", "character"},
                                                {"technicalName", "CHR_" + id},
                                                {"properties", properties}});
  }
  for (int i = 0; i < shape.locations; ++i) {
    const std::string id = id_of("lo", i);
    Value properties{{"title", w.words(2)}, {"description", w.sentence()}};
    if (shape.characters > 0) {
      // The pick is made even when the next step replaces it, so locations 7, 15 and so on use up
      // a draw like the others. Their owners become gone00007 and gone00015, ids that no entity is
      // written for.
      std::string owner = id_of("ch", w.pick(shape.characters));
      // Every eighth owner was deleted: its references lead nowhere.
      if (i % 8 == 7) owner = id_of("gone", i);
      properties["owner"] = Value{{"target", owner}};
    }
    w.write(entity_path("location", id),
            Value{{"id", id}, {"template", "location"}, {"properties", properties}});
  }
  for (int i = 0; i < shape.items; ++i) {
    const std::string id = id_of("it", i);
    w.write(entity_path("item", id),
            Value{{"id", id},
                  {"template", "item"},
                  {"properties", Value{{"label", w.words(1)}, {"notes", w.sentence()}}}});
  }
  for (int i = 0; i < shape.board_cards; ++i) {
    const std::string id = id_of("bc", i);
    // Mixes a heading, a ticked task, bold and italic text, a link, a table and a fenced block, so
    // one card exercises many kinds of markup.
    const std::string markdown =
        "## " + w.words(3) + "\n- [x] **" + w.word() + "** " + w.sentence() + "\n- _" + w.word() +
        "_ [" + w.word() + "](https://example.test/" + w.word() + ")\n\n| a | b |\n|---|---|\n| " +
        w.word() + " | " + w.word() + " |\n```\n" + w.sentence() + "\n```";
    w.write(entity_path("board-card", id),
            Value{{"id", id},
                  {"template", "board-card"},
                  {"properties", Value{{"label", w.words(2)}, {"markdown", markdown}}}});
  }
  // Written even when a kind has no entities; shape_with_files counts on these four files.
  for (const char* template_id : {"character", "location", "item", "board-card"}) {
    w.write(std::string("templates/") + template_id + ".json",
            Value{{"id", template_id}, {"name", template_id}});
  }
}

// Builds one graph file of a scene. `prefix` keeps node and edge ids apart between the files of
// one scene, which all carry the scene's own id. A null `title` leaves that field out.
Value scene_file(Writer& w, const ProjectShape& shape, const std::string& scene,
                 const std::string& prefix, const std::string* title) {
  Value nodes = Value::array();
  Value edges = Value::array();
  for (int n = 0; n < shape.cards_per_sequence; ++n) {
    const std::string id = prefix + "n" + std::to_string(n);
    Value node{{"id", id}};
    // Nodes 6, 13, 20 and so on are jumps, but only when there is more than one scene. The target
    // "mn0" is the first node of a scene's loose.json, whose prefix is "m"; a jump may land in its
    // own scene.
    if (n % 7 == 6 && shape.scenes > 1) {
      node["kind"] = "jump";
      node["targetGraph"] = id_of("sc", w.pick(shape.scenes));
      node["targetNode"] = "mn0";
    } else {
      node["kind"] = "dialogue";
      node["text"] = w.sentence();
      if (shape.characters > 0) node["speaker"] = id_of("ch", w.pick(shape.characters));
    }
    nodes.push_back(std::move(node));
    // Each node after the first is joined to the one before it, jumps included, so n nodes give n
    // - 1 edges in one chain. The edges into nodes 5, 10 and so on carry a condition.
    if (n > 0) {
      Value edge{{"id", prefix + "e" + std::to_string(n)},
                 {"source", prefix + "n" + std::to_string(n - 1)},
                 {"target", id}};
      if (n % 5 == 0) edge["condition"] = "visits > " + std::to_string(n);
      edges.push_back(std::move(edge));
    }
  }
  Value file{{"id", scene}, {"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
  if (title != nullptr) file["title"] = *title;
  return file;
}

// A scene yields 1 + sequences_per_scene files: loose.json with the title, then seq-q0.json and
// onwards. Each holds cards_per_sequence nodes, the loose one too.
void write_scenes(Writer& w, const ProjectShape& shape) {
  for (int s = 0; s < shape.scenes; ++s) {
    const std::string scene = id_of("sc", s);
    const std::string title = w.words(3);
    w.write("graphs/" + scene + "/loose.json", scene_file(w, shape, scene, "m", &title));
    for (int q = 0; q < shape.sequences_per_scene; ++q) {
      const std::string sequence = concat("q", std::to_string(q));
      w.write(concat("graphs/", scene, "/seq-", sequence, ".json"),
              scene_file(w, shape, scene, sequence, nullptr));
    }
  }
}

Value text_block(const std::string& type, const std::string& id, const std::string& text) {
  return Value{{"type", type},
               {"attrs", Value{{"id", id}}},
               {"content", Value::array({Value{{"type", "text"}, {"text", text}}})}};
}

void write_scripts(Writer& w, const ProjectShape& shape) {
  for (int s = 0; s < shape.scripts; ++s) {
    const std::string script = id_of("sp", s);
    Value scenes = Value::array();
    // Counts through the whole script and is not reset for a new scene, so line ids stay unique
    // within the script.
    int line = 0;
    for (int c = 0; c < shape.scenes_per_script; ++c) {
      const std::string scene_id = script + "-s" + std::to_string(c);
      Value blocks = Value::array();
      blocks.push_back(
          text_block("sceneHeading", line_id(line++), concat("INT. ", w.words(2), " - NIGHT")));
      for (int l = 0; l < shape.lines_per_scene; ++l) {
        // Lines repeat in fours: character, parenthetical, dialogue, action. Of twelve lines, 0, 4
        // and 8 name a character, and 0 and 8 add the voice-over mark.
        switch (l % 4) {
          case 0:
            blocks.push_back(text_block("character", line_id(line++),
                                        w.words(2) + (l % 8 == 0 ? " (V.O.)" : "")));
            break;
          case 1:
            blocks.push_back(
                text_block("parenthetical", line_id(line++), concat("(", w.word(), ")")));
            break;
          case 2:
            blocks.push_back(text_block("dialogue", line_id(line++), w.sentence()));
            break;
          default:
            blocks.push_back(text_block("action", line_id(line++), w.sentence()));
        }
      }
      Value attrs{{"id", scene_id}};
      // Scenes 3, 6 and so on branch from the scene just before them: s3 from s2, s6 from s5. The
      // target has therefore already been built.
      if (c > 0 && c % 3 == 0) attrs["branchOf"] = script + "-s" + std::to_string(c - 1);
      if (shape.locations > 0) attrs["entity"] = id_of("lo", w.pick(shape.locations));
      scenes.push_back(Value{{"type", "scene"}, {"attrs", attrs}, {"content", blocks}});
    }
    w.write("scripts/" + script + ".script.json",
            Value{{"id", script},
                  {"title", w.words(2)},
                  {"doc", Value{{"type", "doc"}, {"content", scenes}}}});
  }
}

}  // namespace

// The span refers to the static word table, so it stays valid for the whole run.
std::span<const char* const> vocabulary() { return kWords; }

// The numbers are matched to the fields of ProjectShape by position, so a change in the order of
// those fields silently changes what they mean.
ProjectShape shape_of(ProjectSize size) {
  switch (size) {
    case ProjectSize::kSmall:
      return {20, 8, 10, 10, 6, 2, 12, 2, 6, 12};
    case ProjectSize::kMedium:
      return {150, 60, 80, 80, 40, 3, 20, 8, 15, 24};
    case ProjectSize::kLarge:
      return {600, 200, 300, 300, 150, 4, 30, 24, 25, 32};
    case ProjectSize::kHuge:
      return {600, 200, 300, 300, 950, 8, 6, 24, 10, 16};
    case ProjectSize::kXl:
      return {2400, 800, 1200, 1200, 860, 4, 30, 96, 25, 32};
  }
  return {};
}

// Keeps the small shape's other counts and grows only the number of scenes until at least `files`
// files would be written.
ProjectShape shape_with_files(int files) {
  ProjectShape shape = shape_of(ProjectSize::kSmall);
  // Has to agree with what the write functions produce; a new kind of file there must be added to
  // this sum.
  const auto count = [](const ProjectShape& s) {
    // The manifest, four templates, the entities, the scene files and the scripts.
    return 5 + s.characters + s.locations + s.items + s.board_cards +
           s.scenes * (1 + s.sequences_per_scene) + s.scripts;
  };
  // With eight sequences a scene adds nine files, so the total passes the wanted number by at most
  // eight. A request below the one-scene total still gets that total.
  shape.sequences_per_scene = 8;
  shape.scenes = 1;
  while (count(shape) < files) ++shape.scenes;
  return shape;
}

const char* name_of(ProjectSize size) {
  switch (size) {
    case ProjectSize::kSmall:
      return "small";
    case ProjectSize::kMedium:
      return "medium";
    case ProjectSize::kLarge:
      return "large";
    case ProjectSize::kHuge:
      return "huge";
    case ProjectSize::kXl:
      return "xl";
  }
  return "";
}

// Files already under `root` are overwritten when their path matches and otherwise left alone, so
// an exact project needs an empty folder. The result lists the written paths relative to `root`,
// sorted, with the manifest among them. A failed write throws and leaves the earlier files in
// place.
std::vector<std::string> generate_project(const std::filesystem::path& root,
                                          const ProjectShape& shape, std::uint64_t seed) {
  Writer w(root, seed);
  w.write("project.storloom.json", Value{{"id", "bench-project"}, {"name", "Bench"}});
  write_entities(w, shape);
  write_scenes(w, shape);
  write_scripts(w, shape);
  return w.take_files();
}

}  // namespace storloom::testing
