// A seeded generator of project folders for benchmarks and tests: entities of several templates
// that refer to each other, scene folders (a loose file and sequence files) with dialogue and jump
// cards, scripts with scenes, cues and lines, and Markdown board cards. Every eighth location's
// owner is an entity that does not exist, so reference problems have something to find. The same
// size and seed always give the same files, byte for byte. The huge size has about 10,000 files
// in about 1,000 folders (most of them scene folders); the xl size has about as many, in the
// large size's proportions (several thousand entities that refer to each other).
//
// Set-up code: a file that cannot be written throws std::runtime_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace storloom::testing {

struct ProjectShape {
  int characters = 0;
  int locations = 0;
  int items = 0;
  int board_cards = 0;
  int scenes = 0;
  int sequences_per_scene = 0;
  int cards_per_sequence = 0;
  int scripts = 0;
  int scenes_per_script = 0;
  int lines_per_scene = 0;
};

enum class ProjectSize { kSmall, kMedium, kLarge, kHuge, kXl };

ProjectShape shape_of(ProjectSize size);
// A shape of about `files` files (at least the small one's), grown by scene folders of nine
// files each.
ProjectShape shape_with_files(int files);
const char* name_of(ProjectSize size);

// The words every generated text is made of.
std::span<const char* const> vocabulary();

// Writes the project below `root` (created when missing) and answers its files as sorted
// project-relative paths.
std::vector<std::string> generate_project(const std::filesystem::path& root,
                                          const ProjectShape& shape, std::uint64_t seed);

}  // namespace storloom::testing
