// The AI agents' per-computer settings: which projects let agents in and the keys each project
// issued, kept in agents.json in the application's configuration folder.
//
// The file holds only a key's digest and its first eight characters; the key itself is never
// stored or logged. AgentStore is shared by the commands and the listener's connection threads:
// `lock` is held around every read and every read-modify-write of the file, `last_use_lock`
// around the last-use map, and only ever after `lock` or alone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/command_error.h"
#include "json/json.h"

namespace storloom::agents {
class Agents;
}  // namespace storloom::agents
namespace storloom::framework {
class App;
}  // namespace storloom::framework

namespace storloom::agents {

struct StoredKey {
  std::string id;
  std::string name;
  std::string prefix;
  std::string sha256;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used_at;

  friend bool operator==(const StoredKey&, const StoredKey&) = default;
};

struct ProjectAgents {
  bool enabled = false;
  std::vector<StoredKey> keys;  // in the order they were made

  friend bool operator==(const ProjectAgents&, const ProjectAgents&) = default;
};

// The whole file. Projects by ProjectKey, in byte order.
struct Stored {
  std::map<std::string, ProjectAgents> projects;

  friend bool operator==(const Stored&, const Stored&) = default;
};

class AgentStore {
 public:
  explicit AgentStore(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  std::mutex lock;
  std::mutex last_use_lock;
  std::map<std::string, std::int64_t> last_use;  // key id -> ms; guarded by last_use_lock

 private:
  const std::filesystem::path path_;
};

namespace store {

// The file's text: members in their declared order, two spaces of indent, no final newline.
std::string serialize(const Stored& stored);
// The file's content, or the reader's (or the shape check's) text when it is not a valid file.
std::expected<Stored, std::string> parse(std::string_view text);

// Reads the file (hold `store.lock`): a missing file is empty, one that does not parse is empty
// with a warning, one that cannot be read fails.
std::expected<Stored, CommandError> read_settings(const AgentStore& store);
// Replaces the file whole (hold `store.lock`). A file there that does not parse is first kept,
// byte for byte, as damaged_path (replacing an older one there), with a warning naming it; when
// it cannot be kept (or the file cannot be read), nothing is written and the write fails.
std::expected<void, CommandError> write_settings(const AgentStore& store, const Stored& stored);
// Where write_settings keeps a file that did not read: the file's path with ".damaged" added.
std::filesystem::path damaged_path(const AgentStore& store);

// The Agents state's store, its path found on the first call and kept.
std::expected<std::shared_ptr<AgentStore>, CommandError> settings_path(agents::Agents& agents,
                                                                       const framework::App& app);
// The project's switch, false when it has no entry; takes the store lock.
std::expected<bool, CommandError> project_enabled(AgentStore& store, const std::string& project);

}  // namespace store
}  // namespace storloom::agents
