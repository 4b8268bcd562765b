/*
 * Decides whether a window may call a command, by turning named permissions into a lookup table
 * keyed by command. The command lists become manifests, which hold an allow and a deny permission
 * per command and sets that gather them. PermissionTable::resolve has Resolver follow a
 * capability's identifiers through those sets down to single permissions and files a grant under
 * each command key they name. After that refusal() works on the finished maps alone: a matching
 * deny wins, then a matching allow admits, and the rest is refused. Identifiers that lead nowhere
 * are dropped silently, so a misspelt one shows up later as a refused command.
 */
#include "framework/permissions.h"

#include <fnmatch.h>

#include <algorithm>
#include <set>

namespace storloom::framework {
namespace {

// own_manifest files the program's commands under this key, and Resolver::locate looks for it when
// an identifier has neither a prefix nor a manifest it is named from. Names such as "app-project"
// would resolve to nothing if the two disagreed.
constexpr std::string_view kOwnManifestKey = "__app-acl__";

// The program's own commands, by the named set that grants each of them.
constexpr std::string_view kCredentialCommands[] = {
    "storloom_signin_listen", "storloom_signin_wait", "storloom_signin_cancel",
    "storloom_token_read",    "storloom_token_keep",  "storloom_token_forget",
};
constexpr std::string_view kPluginCommands[] = {
    "storloom_plugins_list",         "storloom_plugins_install",
    "storloom_plugins_remove",       "storloom_plugins_set_enabled",
    "storloom_plugins_file",         "storloom_plugins_set_secret",
    "storloom_plugins_secrets",      "storloom_plugins_start_process",
    "storloom_plugins_stop_process",
};
// Adding a name here is enough to admit the command: own_manifest makes its permission,
// "app-project" in main_capability grants it to the main window, and own_command_names lists it.
constexpr std::string_view kProjectCommands[] = {
    "storloom_agents_answer",
    "storloom_agents_create_key",
    "storloom_agents_keys",
    "storloom_agents_listen",
    "storloom_agents_revoke_key",
    "storloom_agents_set_enabled",
    "storloom_agents_settings",
    "storloom_app_report",
    "storloom_arrange_page",
    "storloom_audio_held",
    "storloom_audio_peaks",
    "storloom_audio_remove",
    "storloom_audio_reveal",
    "storloom_audio_save",
    "storloom_audio_stream_url",
    "storloom_backup_choose",
    "storloom_backup_choose_folder",
    "storloom_backup_locations",
    "storloom_backup_run",
    "storloom_backup_status",
    "storloom_choose_project",
    "storloom_claim_clear",
    "storloom_claim_record",
    "storloom_claims_list",
    "storloom_close_project",
    "storloom_confirm",
    "storloom_delete_entity",
    "storloom_draft_delete",
    "storloom_draft_put",
    "storloom_drafts_list",
    "storloom_drive_link",
    "storloom_environment",
    "storloom_export_project",
    "storloom_forget_recent_project",
    "storloom_install_choose",
    "storloom_install_read",
    "storloom_list_entities",
    "storloom_load_doc",
    "storloom_load_entity",
    "storloom_locale_file",
    "storloom_manifest_read",
    "storloom_manifest_write",
    "storloom_naming_read",
    "storloom_naming_write",
    "storloom_new_project",
    "storloom_offline_edit_clear",
    "storloom_offline_edit_record",
    "storloom_offline_edits_list",
    "storloom_open_bundle_into",
    "storloom_open_from_drive",
    "storloom_open_import",
    "storloom_open_project",
    "storloom_open_text",
    "storloom_page_image_fetch",
    "storloom_page_image_read",
    "storloom_page_image_save",
    "storloom_permission_snapshot_read",
    "storloom_permission_snapshot_refresh",
    "storloom_permission_snapshot_write",
    "storloom_permissions_revalidate",
    "storloom_print_page",
    "storloom_project_files",
    "storloom_project_locales",
    "storloom_project_paths",
    "storloom_project_recordings",
    "storloom_read_project_bundle",
    "storloom_read_scene",
    "storloom_recent_projects",
    "storloom_revert_unit",
    "storloom_save_bytes",
    "storloom_save_doc",
    "storloom_save_entity",
    "storloom_save_locale_file",
    "storloom_save_text",
    "storloom_search_backlinks",
    "storloom_search_query",
    "storloom_search_reference_problems",
    "storloom_session",
    "storloom_set_connected",
    "storloom_share_file",
    "storloom_studio_apply",
    "storloom_studio_changes",
    "storloom_studio_clone",
    "storloom_studio_read",
    "storloom_studio_read_files",
    "storloom_studio_takes",
    "storloom_take_open_links",
    "storloom_template_delete",
    "storloom_template_save",
    "storloom_template_sources",
    "storloom_template_uses",
    "storloom_templates_list",
    "storloom_update_from_drive",
    "storloom_vcs_bring_back_before_restore",
    "storloom_vcs_compare",
    "storloom_vcs_compare_pending",
    "storloom_vcs_get_latest",
    "storloom_vcs_history",
    "storloom_vcs_kept_before_restore",
    "storloom_vcs_publish",
    "storloom_vcs_restore",
    "storloom_vcs_status",
    "storloom_vcs_version",
    "storloom_write_practice_project",
    "storloom_write_recordings",
    "storloom_write_scene",
};
// Commands of both lists get an allow and a deny permission in shipped_manifests; the split
// decides what a grant of "default" brings. A command in neither list has no identifier that could
// grant it.
struct PluginCommands {
  std::string_view manifest;
  std::vector<std::string_view> in_default;  // the manifest's default set
  std::vector<std::string_view> outside;     // known to the plug-in, in no default set
};

// The framework plug-ins' commands. Only what the capability grants below is ever admitted; the
// rest is kept so that a grant of "default" and a refusal of everything else can be told apart.
const std::vector<PluginCommands>& plugin_commands() {
  // Initialised once, on the first call. The views point at string literals, so they stay valid as
  // long as the program runs.
  static const std::vector<PluginCommands> table = {
      {"core:app",
       {"bundle_type", "framework_version", "identifier", "name", "register_listener",
        "remove_listener", "supports_multiple_windows", "version"},
       {"app_hide", "app_show", "set_app_theme", "default_window_icon"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {}},
      {"core:resources", {"close"}, {}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       {}},
      {"core:webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"create_webview", "create_webview_window", "set_webview_size", "set_webview_position",
        "set_webview_focus", "webview_close", "print"}},
      {"core:window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"},
       {"set_title", "close", "destroy", "hide", "show", "minimize", "maximize", "unmaximize",
        "set_size", "set_position", "set_focus", "set_fullscreen", "start_dragging",
        "set_always_on_top", "set_decorations"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}, {}},
      {"log", {"log"}, {}},
      {"shell", {"open"}, {"execute", "kill", "stdin_write", "spawn"}},
  };
  return table;
}

// Turns "get_all_webviews" into "get-all-webviews". Other characters pass unchanged, so two
// commands that differ just in "_" against "-" would share an identifier and must not occur in one
// manifest.
std::string dashed(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The ids are made from the short command name, while `key` is what a call is looked up by: for
// core:window and "set_title", the permission "allow-set-title" allows "plugin:window|set_title".
// The deny permission has no effect until a capability names it, directly or through a set.
void add_permissions(PermissionManifest& manifest, std::string_view command,
                     const std::string& key) {
  std::string allow_id = allow_permission_id(command);
  manifest.permissions[allow_id] = {allow_id, {key}, {}};
  std::string deny_id = deny_permission_id(command);
  manifest.permissions[deny_id] = {deny_id, {}, {key}};
}

// There is no default set here, so "default" means nothing for the program's own commands and a
// capability has to name the three sets. The key of these commands is the bare name, without the
// "plugin:" form.
PermissionManifest own_manifest() {
  PermissionManifest manifest{std::string(kOwnManifestKey), std::nullopt, {}, {}};
  auto add_set = [&](std::string id, std::span<const std::string_view> commands) {
    PermissionSet set{id, {}};
    for (std::string_view command : commands) {
      add_permissions(manifest, command, std::string(command));
      // Members carry no prefix; expand finds them because it passes on the manifest the set
      // stands in as their context.
      set.members.push_back(allow_permission_id(command));
    }
    manifest.sets[id] = std::move(set);
  };
  add_set("app-credentials", kCredentialCommands);
  add_set("app-plugins", kPluginCommands);
  add_set("app-project", kProjectCommands);
  return manifest;
}

std::vector<PermissionManifest> shipped_manifests() {
  std::vector<PermissionManifest> manifests;
  manifests.push_back(own_manifest());
  // Collects "core:app:default" and its like, prefixed because they are expanded from the "core"
  // manifest while the sets they name live in others. Granting "core:default" would bring the
  // defaults of every core plug-in at once, the web view's developer tools toggle included.
  PermissionSet core_default{"default", {}};
  for (const PluginCommands& plugin : plugin_commands()) {
    PermissionManifest manifest{std::string(plugin.manifest), PermissionSet{"default", {}}, {}, {}};
    for (std::string_view command : plugin.in_default) {
      add_permissions(manifest, command, plugin_command_key(plugin.manifest, command));
      manifest.default_set->members.push_back(allow_permission_id(command));
    }
    for (std::string_view command : plugin.outside) {
      add_permissions(manifest, command, plugin_command_key(plugin.manifest, command));
    }
    if (plugin.manifest.starts_with("core:")) {
      core_default.members.push_back(std::string(plugin.manifest) + ":default");
    }
    manifests.push_back(std::move(manifest));
  }
  // "core" is only the gathering of the core plug-ins' defaults.
  manifests.push_back({"core", std::move(core_default), {}, {}});
  return manifests;
}

// set_title is outside the default set of core:window and so is named separately. "dialog" is not
// named, so its commands are refused although they have a manifest, and "shell:default" brings
// "open" but not "execute" or "spawn". No deny permission is among the identifiers, which leaves
// the built table's denied map empty.
Capability main_capability() {
  return {"main-window",
          {"main"},
          {"app-credentials", "app-plugins", "app-project", "core:app:default",
           "core:event:default", "core:image:default", "core:menu:default", "core:path:default",
           "core:resources:default", "core:tray:default", "core:window:default",
           // Of the web view's defaults only the reads: the developer tools stay shut.
           "core:webview:allow-get-all-webviews", "core:webview:allow-webview-position",
           "core:webview:allow-webview-size", "core:window:allow-set-title", "log:default",
           "shell:default"}};
}

// Keeps a reference to the manifests and hands out pointers into them, so the vector must outlive
// the resolver and stay unchanged while the collected permissions are in use.
class Resolver {
 public:
  explicit Resolver(const std::vector<PermissionManifest>& manifests) : manifests_(manifests) {}

  // Collects the permissions an identifier stands for, following sets across manifests.
  void expand(std::string_view identifier, const PermissionManifest* context,
              std::vector<const CommandPermission*>& out, int depth = 0) {
    // Depths 0 to 16 are followed and anything deeper is left out without an error. A set whose
    // one member is itself is thus entered 17 times and adds nothing.
    if (depth > 16) return;  // a set that names itself would otherwise never end
    auto [manifest, local] = locate(identifier, context);
    if (manifest == nullptr) return;
    // The name "default" is reserved: it is looked up in default_set alone, and a manifest without
    // one grants nothing for it.
    if (local == "default") {
      if (manifest->default_set) {
        // With this manifest as context a bare member such as "allow-version" resolves here; with
        // a null context it would be sought among the program's own permissions.
        for (const std::string& member : manifest->default_set->members) {
          expand(member, manifest, out, depth + 1);
        }
      }
      return;
    }
    // Sets are tried before permissions, so a set hides a permission of the same name in its
    // manifest.
    if (auto set = manifest->sets.find(std::string(local)); set != manifest->sets.end()) {
      for (const std::string& member : set->second.members)
        expand(member, manifest, out, depth + 1);
      return;
    }
    if (auto permission = manifest->permissions.find(std::string(local));
        permission != manifest->permissions.end()) {
      // Duplicates are kept: a permission reached through two sets is added twice, which gives
      // refusal() one more equal grant to look at and the same answer.
      out.push_back(&permission->second);
    }
  }

 private:
  // Splits "core:window:allow-title" into the manifest "core:window" and "allow-title"; an
  // identifier without a known prefix belongs to the manifest it is named from.
  std::pair<const PermissionManifest*, std::string_view> locate(std::string_view identifier,
                                                                const PermissionManifest* context) {
    const PermissionManifest* best = nullptr;
    std::string_view rest;
    for (const PermissionManifest& manifest : manifests_) {
      // The longest matching key wins, whatever the order of the manifests.
      // "core:window:allow-set-title" fits both "core" and "core:window"; taking "core" would
      // leave "window:allow-set-title", which that manifest does not hold. The size test has to
      // come first because the character after the key is read next.
      if (identifier.size() > manifest.key.size() && identifier.starts_with(manifest.key) &&
          identifier[manifest.key.size()] == ':' &&
          (best == nullptr || manifest.key.size() > best->key.size())) {
        best = &manifest;
        rest = identifier.substr(manifest.key.size() + 1);
      }
    }
    if (best != nullptr) return {best, rest};
    // A colon with no known key before it names an unknown manifest. The null returned below makes
    // expand skip such an identifier instead of trying it as a local name.
    if (identifier.find(':') == std::string_view::npos) {
      if (context != nullptr) return {context, identifier};
      for (const PermissionManifest& manifest : manifests_) {
        if (manifest.key == kOwnManifestKey) return {&manifest, identifier};
      }
    }
    return {nullptr, {}};
  }

  const std::vector<PermissionManifest>& manifests_;
};

// fnmatch returns 0 for a match and another value for a mismatch or an error, so a pattern it
// cannot handle counts as no match. Besides "*", the characters "?" and "[" are special in a
// pattern. The label is copied because fnmatch needs a terminating zero, which a view does not
// promise.
bool label_matches(const std::string& pattern, std::string_view label) {
  return fnmatch(pattern.c_str(), std::string(label).c_str(), 0) == 0;
}

}  // namespace

std::span<const std::string_view> own_command_names() {
  // Built on first use and kept for the rest of the program, so the returned span stays valid for
  // callers that hold on to it.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all;
    all.insert(all.end(), std::begin(kCredentialCommands), std::end(kCredentialCommands));
    all.insert(all.end(), std::begin(kPluginCommands), std::end(kPluginCommands));
    all.insert(all.end(), std::begin(kProjectCommands), std::end(kProjectCommands));
    return all;
  }();
  return names;
}

std::string allow_permission_id(std::string_view command) { return "allow-" + dashed(command); }
std::string deny_permission_id(std::string_view command) { return "deny-" + dashed(command); }

std::string plugin_command_key(std::string_view manifest_key, std::string_view command) {
  // Five is the length of "core:". "core:app" with "version" gives "plugin:app|version", and
  // "shell" with "open" gives "plugin:shell|open". The result must equal the name passed to
  // refusal() to the letter, since the maps are searched by exact key.
  if (manifest_key.starts_with("core:")) manifest_key.remove_prefix(5);
  return "plugin:" + std::string(manifest_key) + "|" + std::string(command);
}

PermissionTable PermissionTable::build() {
  return resolve(shipped_manifests(), {main_capability()});
}

PermissionTable PermissionTable::resolve(std::vector<PermissionManifest> manifests,
                                         const std::vector<Capability>& capabilities) {
  PermissionTable table;
  // The manifests move in before the resolver is made, because it refers to this vector and the
  // pointers in `granted` lead into it.
  table.manifests_ = std::move(manifests);
  Resolver resolver(table.manifests_);
  for (const Capability& capability : capabilities) {
    std::vector<const CommandPermission*> granted;
    for (const std::string& identifier : capability.permissions) {
      resolver.expand(identifier, nullptr, granted);
    }
    // Each grant made here is of local origin, so a call with Origin::kRemote is refused whatever
    // its command and window.
    CommandGrant grant{Origin::kLocal, capability.windows};
    for (const CommandPermission* permission : granted) {
      // Grants add up per key: two capabilities that allow one command for different windows leave
      // two entries, and one match among them is enough.
      for (const std::string& key : permission->allow) table.allowed_[key].push_back(grant);
      for (const std::string& key : permission->deny) table.denied_[key].push_back(grant);
    }
  }
  return table;
}

std::optional<std::string> PermissionTable::refusal(std::string_view name,
                                                    std::string_view window_label,
                                                    Origin origin) const {
  // Origin and window have to match within the same grant. A grant with an empty window list
  // matches no call.
  auto matches = [&](const std::vector<CommandGrant>& grants) {
    return std::any_of(grants.begin(), grants.end(), [&](const CommandGrant& grant) {
      return grant.origin == origin &&
             std::any_of(grant.windows.begin(), grant.windows.end(),
                         [&](const std::string& p) { return label_matches(p, window_label); });
    });
  };
  // A deny grant counts just for its own windows and origin; one made for another window leaves
  // the decision to the allow lookup below.
  auto denied = denied_.find(name);
  bool refused = denied != denied_.end() && matches(denied->second);
  if (!refused) {
    auto allowed = allowed_.find(name);
    if (allowed != allowed_.end() && matches(allowed->second)) return std::nullopt;
  }
  // An unknown command, a denied one and one granted to a different window all get this same text.
  return "Command " + std::string(name) + " not allowed by ACL";
}

}  // namespace storloom::framework
