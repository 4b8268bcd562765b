/*
 * Asks for a folder, requires it to be empty, and fills it with the incoming files and an
 * agreement record. The whole request is checked before the first write, so a refusal leaves the
 * chosen folder as it was. The files are then written in request order, and the record's oids are
 * computed from the incoming texts, not read back from the disk. An error during the writes ends
 * the call before the record is written.
 */
#include "studio/clone.h"

#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "crypto/sha256.h"
#include "fs/empty_folder.h"
#include "interchange/choose_folder.h"
#include "paths/project_files.h"
#include "paths/project_io.h"
#include "paths/project_root.h"
#include "studio/project_files.h"
#include "studio/record.h"

namespace storloom::studio {
namespace {

// The reference points into the entry, without a copy. The views and pointers collected in
// clone_project rely on this and stay valid as long as the request does.
const std::string& member_text(const json::Value& entry, const char* key) {
  return entry.at(key).get_ref<const std::string&>();
}

CommandError folder_not_empty() {
  return CommandError::invalid_without_issues(
      "Choose an empty folder. StorLoom brings a studio's project into a folder "
      "of its own so that nothing already there is written over.");
}

}  // namespace

std::string clone_title(const std::vector<json::Value>& files) {
  std::string name;
  for (const json::Value& file : files) {
    if (member_text(file, "path") != paths::kManifestPath) continue;
    // The title is built before require_json_text has run, so a manifest that does not parse is
    // tolerated here and leaves the name empty; the clone refuses it later.
    auto manifest = json::parse_strict(member_text(file, "text"));
    if (manifest && manifest->is_object()) {
      auto found = manifest->find("name");
      if (found != manifest->end() && found->is_string()) name = found->get<std::string>();
    }
    break;
  }
  return "Choose where to put " + name;
}

std::expected<json::Value, CommandError> clone_project(framework::App& app,
                                                       const CloneRequest& request) {
  const std::optional<std::filesystem::path> chosen =
      interchange::choose_folder(app, clone_title(request.files));
  // Cancelling is an ordinary answer, not an error, and nothing has been touched yet.
  if (!chosen) return json::Value(nullptr);

  auto empty = fs::is_empty_folder(*chosen);
  if (!empty) return std::unexpected(std::move(empty.error()));
  if (!*empty) return std::unexpected(folder_not_empty());
  auto root = paths::open_root(*chosen);
  if (!root) return std::unexpected(std::move(root.error()));

  std::vector<std::filesystem::path> targets;
  targets.reserve(request.files.size());
  for (const json::Value& file : request.files) {
    auto target = check_project_file(*root, member_text(file, "path"));
    if (!target) return std::unexpected(std::move(target.error()));
    targets.push_back(std::move(*target));
  }
  for (const json::Value& agreement : request.agree) {
    const std::string& path = member_text(agreement, "path");
    // Agreement paths only become keys of the record and no file is written through them, so the
    // name rule is enough and they are not resolved.
    if (!is_project_file(path)) return std::unexpected(refuse_non_project_file(path));
  }
  // Later steps need unique paths: the write loop would go through both entries, while the map of
  // texts keeps the first, so the recorded oid could differ from the file on disk.
  std::set<std::string_view> named;
  for (const json::Value& file : request.files) {
    if (!named.insert(member_text(file, "path")).second) {
      return std::unexpected(named_twice(member_text(file, "path")));
    }
  }
  for (const json::Value& file : request.files) {
    if (auto json = require_json_text(member_text(file, "path"), member_text(file, "text"));
        !json) {
      return std::unexpected(std::move(json.error()));
    }
  }

  // Nothing was written before this point; the agreement goes last.
  for (std::size_t i = 0; i < request.files.size(); ++i) {
    // Beneath the chosen folder's root: a link planted there is never written through.
    if (auto done = paths::write_project_file(*root, targets[i],
                                              member_text(request.files[i], "text"), false);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  // Paths are unique by now: each names one incoming file.
  std::map<std::string_view, const std::string*> texts;
  for (const json::Value& file : request.files) {
    texts.emplace(member_text(file, "path"), &member_text(file, "text"));
  }
  Record record{request.server, request.project_id, {}, {}};
  for (const json::Value& agreement : request.agree) {
    const std::string& path = member_text(agreement, "path");
    auto text = texts.find(path);
    // An agreement without an incoming file is dropped, since the record would otherwise claim a
    // file that was not written. With file a and agreements on a and b, only a is recorded.
    if (text == texts.end()) continue;
    auto oid = crypto::sha256_hex(*text->second);
    if (!oid) return std::unexpected(std::move(oid.error()));
    record.files[path] = Agreed{member_text(agreement, "revision"), std::move(*oid)};
  }
  if (auto done = write_record(*root, record); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return json::Value{{"path", chosen->string()}};
}

}  // namespace storloom::studio
