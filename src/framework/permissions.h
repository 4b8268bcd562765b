// The table of calls the window may make: the program's own permission manifest, the framework
// plug-ins' manifests, the one capability (window "main", the app's own content) and the allowed
// table the bridge consults, resolved from them once.
//
// Built once on the context thread before any window exists and only read afterwards, so a
// PermissionTable may be consulted from any number of threads at once without a lock.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace storloom::framework {

// Where a call came from: the app's own pages, or content from any other address.
enum class Origin { kLocal, kRemote };

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allow;  // command keys
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string>
      members;  // permissions or sets, "key:" prefixed when in another manifest
};

struct PermissionManifest {
  std::string key;  // "__app-acl__" for the program's own, else the plug-in's key ("core:window")
  std::optional<PermissionSet> default_set;
  std::map<std::string, CommandPermission> permissions;
  std::map<std::string, PermissionSet> sets;
};

struct CommandGrant {
  Origin origin = Origin::kLocal;
  std::vector<std::string> windows;  // label patterns; "*" matches any run of characters
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;  // granted identifiers, sets included
};

// The names of the program's own commands, in no particular order.
std::span<const std::string_view> own_command_names();

// "allow-" and the command's name with "_" written as "-".
std::string allow_permission_id(std::string_view command);
std::string deny_permission_id(std::string_view command);

// The key of a plug-in command as the page calls it: "plugin:window|title". Core plug-ins drop
// their "core:" prefix.
std::string plugin_command_key(std::string_view manifest_key, std::string_view command);

class PermissionTable {
 public:
  // The program's table: the manifests and capability this build ships.
  static PermissionTable build();
  // A table from any manifests and capabilities; identifiers that name nothing are skipped.
  static PermissionTable resolve(std::vector<PermissionManifest> manifests,
                                 const std::vector<Capability>& capabilities);

  // Empty when the call is admitted; otherwise the refusal text the window receives,
  // "Command {name} not allowed by ACL".
  std::optional<std::string> refusal(std::string_view name, std::string_view window_label,
                                     Origin origin) const;

  const std::map<std::string, std::vector<CommandGrant>, std::less<>>& allowed() const {
    return allowed_;
  }
  const std::map<std::string, std::vector<CommandGrant>, std::less<>>& denied() const {
    return denied_;
  }
  const std::vector<PermissionManifest>& manifests() const { return manifests_; }

 private:
  std::vector<PermissionManifest> manifests_;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_;
};

}  // namespace storloom::framework
