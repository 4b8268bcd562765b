/*
 * Manages a project's switch and keys by reading the whole settings, changing them in memory and
 * writing them back, with store.lock held from the read to the write so that no other change made
 * under it is lost. Last-use times come from two places, the stored key and the store's in-memory
 * last_use map, which has a lock of its own. Where both locks are needed, store.lock is taken
 * first. A failed read returns before anything is written.
 */
#include "agents/keys.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "codec/base64.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "fs/clock.h"
#include "paths/project_key.h"
#include "state/app_state.h"
#include "text/white_space.h"

namespace storloom::agents {
namespace {

// Counted in Unicode scalar values, not bytes. The message in create_key spells the number out, so
// change both together.
constexpr std::size_t kNameLimit = 80;
constexpr std::string_view kKeyStart = "slm_";

CommandError name_refusal(std::string message) {
  return CommandError::invalid_field(std::move(message), {"name"});
}

// Unicode scalar values of valid UTF-8 text: every byte that does not continue a sequence.
std::size_t scalar_count(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx. "é" is C3 A9: C3 is counted and A9 is not, which
  // makes one.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The digest is left out on purpose of what is shown, and a key with no known use has no
// lastUsedAt at all rather than a null.
json::Value summary(const StoredKey& key, std::optional<std::int64_t> last_used) {
  json::Value value = {
      {"id", key.id}, {"name", key.name}, {"prefix", key.prefix}, {"createdAt", key.created_at}};
  if (last_used) value["lastUsedAt"] = *last_used;
  return value;
}

CommandError random_failed(const CommandError& error) {
  // The user gets the fixed text; the underlying cause goes along as the second argument, or the
  // error's own message when the cause is not a string.
  const json::Value& cause = error.detail("cause");
  return CommandError::internal(
      "StorLoom could not make a key. Try again.",
      cause.is_string() ? cause.get_ref<const std::string&>() : error.message());
}

}  // namespace

std::expected<std::string, CommandError> open_project(state::AppState& state) {
  auto access = state::require_project(state);
  if (!access) return std::unexpected(std::move(access.error()));
  // The root is moved out first, so the index can be let go before the project's key is worked
  // out.
  std::filesystem::path root = std::move(access->root);
  access->index.reset();
  return paths::project_key(root);
}

std::expected<bool, CommandError> set_enabled(AgentStore& store, const std::string& project,
                                              bool enabled) {
  std::lock_guard lock(store.lock);
  auto stored = agents::store::read_settings(store);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Indexing adds an entry for a project that has none yet, even when the switch is being set to
  // off.
  stored->projects[project].enabled = enabled;
  if (auto written = agents::store::write_settings(store, *stored); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return enabled;
}

std::expected<json::Value, CommandError> list_keys(AgentStore& store, const std::string& project) {
  // Carries the creation time beside the summary, so the sort need not read it back out of the
  // JSON.
  struct Listed {
    std::int64_t created_at;
    json::Value summary;
  };
  std::vector<Listed> listed;
  {
    std::lock_guard lock(store.lock);
    auto stored = agents::store::read_settings(store);
    if (!stored) return std::unexpected(std::move(stored.error()));
    std::lock_guard last_use_lock(store.last_use_lock);
    auto entry = stored->projects.find(project);
    if (entry != stored->projects.end()) {
      for (const StoredKey& key : entry->second.keys) {
        std::optional<std::int64_t> last_used = key.last_used_at;
        // The later of the two times wins: stored 1000 and seen 1500 gives 1500. With neither, the
        // key counts as not used.
        if (auto seen = store.last_use.find(key.id); seen != store.last_use.end()) {
          last_used = last_used ? std::max(*last_used, seen->second) : seen->second;
        }
        listed.push_back({key.created_at, summary(key, last_used)});
      }
    }
  }
  // Decides ties: the stable sort keeps this reversed order for equal times. Stored A(5), B(5),
  // C(3) becomes C, B, A and then B, A, C, so the key added last comes first.
  std::reverse(listed.begin(), listed.end());
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return a.created_at > b.created_at; });
  json::Value answer = json::Value::array();
  for (Listed& entry : listed) answer.push_back(std::move(entry.summary));
  return answer;
}

std::expected<json::Value, CommandError> create_key(AgentStore& store, const std::string& project,
                                                    std::string_view name) {
  const std::int64_t created_at = fs::now_millis();
  const std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(name_refusal("Give the key a name."));
  if (scalar_count(trimmed) > kNameLimit) {
    return std::unexpected(name_refusal("A key's name can be at most 80 characters."));
  }
  auto secret_bytes = crypto::random_bytes(32);
  if (!secret_bytes) return std::unexpected(random_failed(secret_bytes.error()));
  auto id_bytes = crypto::random_bytes(16);
  if (!id_bytes) return std::unexpected(random_failed(id_bytes.error()));
  std::string secret = std::string(kKeyStart) + codec::base64url_encode(*secret_bytes);
  // The digest covers the whole text, "slm_" included, so a key must be hashed with its start to
  // match.
  auto digest = crypto::sha256_hex(secret);
  if (!digest) return std::unexpected(std::move(digest.error()));

  // The id has random bytes of its own and tells nothing about the secret. The prefix is "slm_"
  // and the first four characters after it.
  StoredKey key{.id = crypto::to_hex(std::span(
                    reinterpret_cast<const std::uint8_t*>(id_bytes->data()), id_bytes->size())),
                .name = std::string(trimmed),
                .prefix = secret.substr(0, 8),
                .sha256 = std::move(*digest),
                .created_at = created_at,
                .last_used_at = std::nullopt};
  {
    // Locked only now, so making random bytes and hashing do not hold up others. A failed write
    // returns before the secret is handed out.
    std::lock_guard lock(store.lock);
    auto stored = agents::store::read_settings(store);
    if (!stored) return std::unexpected(std::move(stored.error()));
    stored->projects[project].keys.push_back(key);
    if (auto written = agents::store::write_settings(store, *stored); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return json::Value{{"key", summary(key, std::nullopt)}, {"secret", std::move(secret)}};
}

std::expected<void, CommandError> revoke_key(AgentStore& store, const std::string& project,
                                             const std::string& id) {
  std::lock_guard lock(store.lock);
  auto stored = agents::store::read_settings(store);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto entry = stored->projects.find(project);
  if (entry == stored->projects.end()) return {};
  auto& keys = entry->second.keys;
  const auto removed = std::erase_if(keys, [&](const StoredKey& key) { return key.id == id; });
  // With nothing removed the settings are the same, so the write is skipped.
  if (removed > 0) {
    if (auto written = agents::store::write_settings(store, *stored); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  // Comes after the write: if that fails, the key is still stored and keeps its last use.
  std::lock_guard last_use_lock(store.last_use_lock);
  store.last_use.erase(id);
  return {};
}

}  // namespace storloom::agents
