// The command table. Arguments are listed in reading order.
#include "commands/command_table.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "commands/agents.h"
#include "commands/backup.h"
#include "commands/bundles.h"
#include "commands/claims.h"
#include "commands/confirm.h"
#include "commands/credentials.h"
#include "commands/documents.h"
#include "commands/drive.h"
#include "commands/entities.h"
#include "commands/file_panels.h"
#include "commands/load_entity.h"
#include "commands/offline_edits.h"
#include "commands/permission_snapshot.h"
#include "commands/pictures.h"
#include "commands/plugins.h"
#include "commands/project.h"
#include "commands/project_listings.h"
#include "commands/project_texts.h"
#include "commands/scenes.h"
#include "commands/search.h"
#include "commands/settings.h"
#include "commands/share.h"
#include "commands/shell_commands.h"
#include "commands/signin.h"
#include "commands/studio_files.h"
#include "commands/studio_takes.h"
#include "commands/take_peaks.h"
#include "commands/takes.h"
#include "commands/templates.h"
#include "commands/version_publish.h"
#include "commands/version_readers.h"
#include "commands/version_restore.h"
#include "links/open_links.h"
#include "signin/listener.h"
#include "state/app_state.h"

namespace storloom::commands {
namespace {

using framework::FieldType;
using framework::RecordField;
using A = ArgType;
using K = CommandKind;

// Handlers fetch this state by the same type and name, as in
// context.state<state::AppState>("state"), so both must stay in step with those calls.
constexpr ArgSpec kStateArg = framework::state_arg<state::AppState>("state");
// Used by one row, the command that takes the open links.
constexpr ArgSpec kLinksArg = framework::state_arg<links::OpenLinks>("links");
// Shared by the three sign-in rows, so listening, waiting and cancelling are all given the same
// listener type and name.
constexpr ArgSpec kListenerArg = framework::state_arg<signin::SignInListener>("listener");

// The fields of one file to write in storloom_studio_apply. Path and text must be there, while
// ifOid may be text, null or missing, and the handler has to deal with all three.
constexpr RecordField kWriteFileFields[] = {{"path", FieldType::kText},
                                            {"text", FieldType::kText},
                                            {"ifOid", FieldType::kOptionalTextOrNull}};
// A removal names a file and the same ifOid as a write, but carries no content.
constexpr RecordField kRemovalFields[] = {{"path", FieldType::kText},
                                          {"ifOid", FieldType::kOptionalTextOrNull}};
// Used by both storloom_studio_apply and storloom_studio_clone, so a changed field here changes
// what two commands accept. The last field is named oid, not ifOid as in the write and removal
// records.
constexpr RecordField kAgreementFields[] = {{"path", FieldType::kText},
                                            {"revision", FieldType::kText},
                                            {"oid", FieldType::kOptionalTextOrNull}};
// The files of a clone carry no ifOid, unlike those of WriteFile.
constexpr RecordField kIncomingFields[] = {{"path", FieldType::kText}, {"text", FieldType::kText}};
// The same shape as a written file, with the content as Base64 because a JSON string cannot carry
// arbitrary bytes.
constexpr RecordField kTakeWriteFields[] = {{"path", FieldType::kText},
                                            {"base64", FieldType::kText},
                                            {"ifOid", FieldType::kOptionalTextOrNull}};
// The files of a scene are named by "relative", where the other file records use "path". The value
// may be any JSON, so its shape is not checked by this record.
constexpr RecordField kDirFileFields[] = {{"relative", FieldType::kText},
                                          {"value", FieldType::kAny}};
// Shared by the rows for opening a bundle and for writing the practice project, which both pass
// their files on as path and value pairs.
constexpr RecordField kBundledFileFields[] = {{"path", FieldType::kText},
                                              {"value", FieldType::kAny}};
// These are the same two keys that storloom_project_recordings writes for each take, so its
// entries fit the recordings argument of storloom_open_bundle_into as they are.
constexpr RecordField kBundledRecordingFields[] = {{"path", FieldType::kText},
                                                   {"base64", FieldType::kText}};

}  // namespace

// The argument rows below store the addresses of these records, so each must be a lasting object
// at namespace scope and must be defined or declared before the rows.
const framework::RecordSpec kWriteFile{"WriteFile", kWriteFileFields};
const framework::RecordSpec kRemoval{"Removal", kRemovalFields};
const framework::RecordSpec kAgreement{"Agreement", kAgreementFields};
const framework::RecordSpec kIncoming{"Incoming", kIncomingFields};
const framework::RecordSpec kTakeWrite{"TakeWrite", kTakeWriteFields};
const framework::RecordSpec kDirFile{"DirFile", kDirFileFields};
const framework::RecordSpec kBundledFile{"BundledFile", kBundledFileFields};
const framework::RecordSpec kBundledRecording{"BundledRecording", kBundledRecordingFields};

namespace {

// One row a line, so the table reads as a table.
// clang-format off
const ArgSpec k_install_choose[] = {{"tier", A::kText}, {"server", A::kOptionalText}};
// A row made of a state argument alone needs nothing from the window.
const ArgSpec k_take_open_links[] = {kLinksArg};
// Only the title and the message are required. The handler has to manage without the two button
// texts.
const ArgSpec k_confirm[] = {{"title", A::kText}, {"message", A::kText}, {"yes", A::kOptionalText}, {"no", A::kOptionalText}};
const ArgSpec k_environment[] = {kStateArg};
const ArgSpec k_set_connected[] = {kStateArg, {"connected", A::kBool}};
const ArgSpec k_load_entity[] = {kStateArg, {"id", A::kText}};
const ArgSpec k_close_project[] = {kStateArg};
const ArgSpec k_drive_link[] = {kStateArg};
const ArgSpec k_load_doc[] = {kStateArg, {"id", A::kText}};
// The same locale and document pair, both as text, picks the file again in k_save_locale_file.
const ArgSpec k_locale_file[] = {kStateArg, {"locale", A::kText}, {"document", A::kText}};
const ArgSpec k_manifest_read[] = {kStateArg};
const ArgSpec k_naming_read[] = {kStateArg};
const ArgSpec k_project_files[] = {kStateArg};
const ArgSpec k_project_locales[] = {kStateArg};
const ArgSpec k_project_paths[] = {kStateArg};
const ArgSpec k_read_scene[] = {kStateArg, {"id", A::kText}};
const ArgSpec k_template_uses[] = {kStateArg};
const ArgSpec k_templates_list[] = {kStateArg};
// In every row that has it, expectedRevision is optional text, so a handler must cope with a
// caller that sends none.
const ArgSpec k_arrange_page[] = {kStateArg, {"template", A::kText}, {"entities", A::kTextList}, {"expectedRevision", A::kOptionalText}};
const ArgSpec k_delete_entity[] = {kStateArg, {"id", A::kText}, {"expectedRevision", A::kOptionalText}};
// No state argument is needed: the window sends the finished bundle text, and the handler writes
// it to the chosen file without looking at the open project.
const ArgSpec k_export_project[] = {{"bundle", A::kText}, {"suggested", A::kText}};
const ArgSpec k_manifest_write[] = {kStateArg, {"manifest", A::kJson}, {"expectedRevision", A::kOptionalText}};
const ArgSpec k_naming_write[] = {kStateArg, {"rules", A::kJson}, {"expectedRevision", A::kOptionalText}};
const ArgSpec k_new_project[] = {{"manifest", A::kJson}};
// There is no state argument, because the bundle goes into a folder the person picks and the open
// project is not touched. The files are required, while the handler reads missing recordings as an
// empty list.
const ArgSpec k_open_bundle_into[] = {{"files", A::kRecordList, &kBundledFile}, {"recordings", A::kOptionalRecordList, &kBundledRecording}};
const ArgSpec k_open_import[] = {{"filter", A::kText}, {"extensions", A::kTextList}};
const ArgSpec k_open_project[] = {kStateArg, {"path", A::kText}};
const ArgSpec k_open_text[] = {{"filter", A::kText}, {"extensions", A::kTextList}};
const ArgSpec k_print_page[] = {{"job", A::kText}};
const ArgSpec k_project_recordings[] = {kStateArg};
// The content is sent as Base64, where k_save_text sends plain text. Both pass a suggested name.
const ArgSpec k_save_bytes[] = {{"base64", A::kText}, {"suggested", A::kText}};
const ArgSpec k_save_doc[] = {kStateArg, {"document", A::kJson}, {"expectedRevision", A::kOptionalText}};
const ArgSpec k_save_entity[] = {kStateArg, {"entity", A::kJson}, {"expectedRevision", A::kOptionalText}};
// Here document is text that goes with the locale and the content is in file, whereas in
// k_save_doc document is the JSON content itself.
const ArgSpec k_save_locale_file[] = {kStateArg, {"locale", A::kText}, {"document", A::kText}, {"file", A::kJson}, {"expectedRevision", A::kOptionalText}};
const ArgSpec k_save_text[] = {{"text", A::kText}, {"suggested", A::kText}};
const ArgSpec k_share_file[] = {{"base64", A::kText}, {"name", A::kText}};
// Unlike k_delete_entity, this row has no expectedRevision, so a caller cannot send one to be
// compared.
const ArgSpec k_template_delete[] = {kStateArg, {"id", A::kText}};
const ArgSpec k_template_save[] = {kStateArg, {"template", A::kJson}, {"expectedRevision", A::kOptionalText}};
const ArgSpec k_template_sources[] = {kStateArg};
const ArgSpec k_update_from_drive[] = {kStateArg};
// The state is needed even though the files come from the window: the handler looks up the open
// project and takes its session out when it is the practice project.
const ArgSpec k_write_practice_project[] = {kStateArg, {"files", A::kRecordList, &kBundledFile}};
const ArgSpec k_write_scene[] = {kStateArg, {"id", A::kText}, {"files", A::kRecordList, &kDirFile}, {"expectedRevision", A::kOptionalText}};
const ArgSpec k_forget_recent_project[] = {{"path", A::kText}};
// The query travels as one JSON value, so its inner fields are not described here and a change to
// them leaves the row as it is.
const ArgSpec k_list_entities[] = {kStateArg, {"query", A::kJson}};
// Both limit and cursor may be left out, so the handler has to settle what their absence means.
const ArgSpec k_search_backlinks[] = {kStateArg, {"target", A::kText}, {"limit", A::kOptionalNumber}, {"cursor", A::kOptionalText}};
const ArgSpec k_search_query[] = {kStateArg, {"query", A::kJson}};
const ArgSpec k_search_reference_problems[] = {kStateArg, {"statuses", A::kOptionalTextList}, {"limit", A::kOptionalNumber}, {"cursor", A::kOptionalText}};
const ArgSpec k_vcs_compare[] = {kStateArg, {"versionId", A::kText}, {"unit", A::kJson}};
const ArgSpec k_vcs_compare_pending[] = {kStateArg, {"unit", A::kJson}};
// The units may be left out here and in k_vcs_restore, whereas k_vcs_publish requires the list. A
// missing list and an empty one are different inputs to the handler.
const ArgSpec k_vcs_get_latest[] = {kStateArg, {"units", A::kOptionalJsonList}};
// The optional text beside limit is called after, where the search rows call theirs cursor. The
// names are what the window must send, so they cannot be swapped freely.
const ArgSpec k_vcs_history[] = {kStateArg, {"limit", A::kOptionalNumber}, {"after", A::kOptionalText}};
const ArgSpec k_vcs_kept_before_restore[] = {kStateArg};
const ArgSpec k_vcs_version[] = {kStateArg, {"versionId", A::kText}};
// Everything is optional, so a call without arguments fits the row. The handler then reads
// followDefault as false and scope as not the default, and leaves provider and root empty for
// choose_destination to judge.
const ArgSpec k_backup_choose[] = {{"provider", A::kOptionalText}, {"root", A::kOptionalText}, {"scope", A::kOptionalText}, {"followDefault", A::kOptionalBool}};
const ArgSpec k_revert_unit[] = {kStateArg, {"unit", A::kJson}};
// The position is a required number, unlike the limits in other rows.
const ArgSpec k_vcs_bring_back_before_restore[] = {kStateArg, {"position", A::kNumber}};
const ArgSpec k_vcs_publish[] = {kStateArg, {"units", A::kJsonList}, {"description", A::kText}};
const ArgSpec k_vcs_restore[] = {kStateArg, {"versionId", A::kText}, {"units", A::kOptionalJsonList}};
const ArgSpec k_vcs_status[] = {kStateArg};
// Clearing takes a list of units, while k_claim_record takes one claim. The offline edit rows have
// the same pairing, but k_draft_delete takes a single unit.
const ArgSpec k_claim_clear[] = {kStateArg, {"units", A::kJsonList}};
// The row asks only for a JSON value. The handler passes it to durable::record_claim without
// reading its fields.
const ArgSpec k_claim_record[] = {kStateArg, {"claim", A::kJson}};
const ArgSpec k_claims_list[] = {kStateArg};
const ArgSpec k_draft_delete[] = {kStateArg, {"unit", A::kJson}};
const ArgSpec k_draft_put[] = {kStateArg, {"draft", A::kJson}};
const ArgSpec k_drafts_list[] = {kStateArg};
const ArgSpec k_offline_edit_clear[] = {kStateArg, {"units", A::kJsonList}};
const ArgSpec k_offline_edit_record[] = {kStateArg, {"edit", A::kJson}};
const ArgSpec k_offline_edits_list[] = {kStateArg};
const ArgSpec k_permission_snapshot_read[] = {kStateArg};
const ArgSpec k_permission_snapshot_refresh[] = {kStateArg};
const ArgSpec k_permission_snapshot_write[] = {kStateArg, {"snapshot", A::kJson}};
const ArgSpec k_permissions_revalidate[] = {kStateArg, {"entries", A::kJsonList}};
const ArgSpec k_signin_cancel[] = {kListenerArg};
const ArgSpec k_signin_listen[] = {kListenerArg};
// Each of the four lists may be left out, so one call can carry any mix of them, or none. Three
// hold records and forget holds plain texts.
const ArgSpec k_studio_apply[] = {kStateArg, {"write", A::kOptionalRecordList, &kWriteFile}, {"remove", A::kOptionalRecordList, &kRemoval}, {"agree", A::kOptionalRecordList, &kAgreement}, {"forget", A::kOptionalTextList}};
const ArgSpec k_studio_changes[] = {kStateArg, {"paths", A::kOptionalTextList}};
const ArgSpec k_studio_read[] = {kStateArg};
const ArgSpec k_studio_read_files[] = {kStateArg, {"paths", A::kTextList}};
// The three token rows find their entry by address and ask for no state, so they do not depend on
// AppState through their arguments.
const ArgSpec k_token_forget[] = {{"address", A::kText}};
const ArgSpec k_token_keep[] = {{"address", A::kText}, {"token", A::kText}};
const ArgSpec k_token_read[] = {{"address", A::kText}};
// The timeout and the expected state may both be missing, so the handler has to deal with a wait
// that names neither.
const ArgSpec k_signin_wait[] = {kListenerArg, {"timeoutMs", A::kOptionalNumber}, {"expectedState", A::kOptionalText}};
// All four arguments are required, agree included, though it is optional in k_studio_apply. A
// caller with nothing to agree on must send an empty list. No state argument is taken.
const ArgSpec k_studio_clone[] = {{"files", A::kRecordList, &kIncoming}, {"server", A::kText}, {"projectId", A::kText}, {"agree", A::kRecordList, &kAgreement}};
const ArgSpec k_studio_takes[] = {kStateArg, {"paths", A::kOptionalTextList}};
// Unlike the recordings of k_open_bundle_into, these are required and each may carry an ifOid.
const ArgSpec k_write_recordings[] = {kStateArg, {"recordings", A::kRecordList, &kTakeWrite}};
// A new take is saved under assetKey, whereas the rows for peaks, removal, reveal and stream
// address take string and locale, with asset and name optional.
const ArgSpec k_audio_save[] = {kStateArg, {"assetKey", A::kText}, {"locale", A::kText}, {"format", A::kText}, {"data", A::kText}, {"name", A::kOptionalText}};
const ArgSpec k_audio_held[] = {kStateArg, {"locale", A::kText}};
// The first four window arguments are the ones k_audio_remove, k_audio_reveal and
// k_audio_stream_url also take, so a change to how a take is named belongs in all four rows.
// samplesPerPeak is the only signed number in these rows, so zero and negative values are left to
// the handler.
const ArgSpec k_audio_peaks[] = {kStateArg, {"string", A::kText}, {"locale", A::kText}, {"asset", A::kOptionalText}, {"name", A::kOptionalText}, {"samplesPerPeak", A::kOptionalSignedNumber}, {"perChannel", A::kOptionalBool}};
const ArgSpec k_audio_remove[] = {kStateArg, {"string", A::kText}, {"locale", A::kText}, {"asset", A::kOptionalText}, {"name", A::kOptionalText}};
const ArgSpec k_audio_reveal[] = {kStateArg, {"string", A::kText}, {"locale", A::kText}, {"asset", A::kOptionalText}, {"name", A::kOptionalText}};
const ArgSpec k_audio_stream_url[] = {kStateArg, {"string", A::kText}, {"locale", A::kText}, {"asset", A::kOptionalText}, {"name", A::kOptionalText}};
const ArgSpec k_page_image_fetch[] = {kStateArg, {"address", A::kText}};
const ArgSpec k_page_image_read[] = {kStateArg, {"path", A::kText}};
const ArgSpec k_page_image_save[] = {kStateArg, {"data", A::kText}};
const ArgSpec k_plugins_file[] = {{"pluginId", A::kText}, {"path", A::kText}};
// The files arrive as a map of texts, the only argument of that type in these rows.
const ArgSpec k_plugins_install[] = {kStateArg, {"manifest", A::kJson}, {"files", A::kTextMap}, {"installedAt", A::kText}};
const ArgSpec k_plugins_list[] = {kStateArg};
const ArgSpec k_plugins_remove[] = {{"pluginId", A::kText}};
const ArgSpec k_plugins_secrets[] = {{"pluginId", A::kText}};
const ArgSpec k_plugins_set_enabled[] = {kStateArg, {"pluginId", A::kText}, {"enabled", A::kBool}};
// Only the value may be left out, so a call with a plugin and a key alone still reaches the
// handler.
const ArgSpec k_plugins_set_secret[] = {{"pluginId", A::kText}, {"key", A::kText}, {"value", A::kOptionalText}};
const ArgSpec k_plugins_stop_process[] = {{"pluginId", A::kText}};
// Starting a process takes the state, while stopping one needs just the plugin's id.
const ArgSpec k_plugins_start_process[] = {kStateArg, {"pluginId", A::kText}};
// There is no state argument: the handler hands the answer to the pending requests in the agents
// state and never looks up the project.
const ArgSpec k_agents_answer[] = {{"id", A::kText}, {"body", A::kOptionalText}};
const ArgSpec k_agents_create_key[] = {kStateArg, {"name", A::kText}};
const ArgSpec k_agents_keys[] = {kStateArg};
// The handler uses the project only when "on" is true. With false it stops the listener and
// returns before it reads AppState.
const ArgSpec k_agents_listen[] = {kStateArg, {"on", A::kBool}};
const ArgSpec k_agents_revoke_key[] = {kStateArg, {"id", A::kText}};
const ArgSpec k_agents_set_enabled[] = {kStateArg, {"enabled", A::kBool}};
const ArgSpec k_agents_settings[] = {kStateArg};

// Each row ties the name the window sends to a kind, an argument list and a handler; {} stands for
// no arguments. The kind decides where a handler runs: the claim commands are kSync and run on the
// main thread, while the agent, backup and bundle commands are kAsync and run on the pool.
// Changing a kind thus changes the thread, so check the handler's locks and dialogs first. The
// table refers to the argument arrays, which must therefore stay at namespace scope.
constexpr CommandEntry kTable[] = {
    {"storloom_install_choose", K::kSync, k_install_choose, install_choose_command},
    {"storloom_install_read", K::kSync, {}, install_read_command},
    {"storloom_session", K::kSync, {}, session_command},
    {"storloom_take_open_links", K::kSync, k_take_open_links, take_open_links_command},
    {"storloom_confirm", K::kAsync, k_confirm, confirm_command},
    {"storloom_environment", K::kInline, k_environment, environment_command},
    {"storloom_set_connected", K::kInline, k_set_connected, set_connected_command},
    {"storloom_load_entity", K::kInline, k_load_entity, load_entity_command},
    {"storloom_close_project", K::kSync, k_close_project, close_project_command},
    {"storloom_drive_link", K::kSync, k_drive_link, drive_link_command},
    {"storloom_load_doc", K::kSync, k_load_doc, load_doc_command},
    {"storloom_locale_file", K::kSync, k_locale_file, locale_file_command},
    {"storloom_manifest_read", K::kSync, k_manifest_read, manifest_read_command},
    {"storloom_naming_read", K::kSync, k_naming_read, naming_read_command},
    {"storloom_project_files", K::kSync, k_project_files, project_files_command},
    {"storloom_project_locales", K::kSync, k_project_locales, project_locales_command},
    {"storloom_project_paths", K::kSync, k_project_paths, project_paths_command},
    {"storloom_read_scene", K::kSync, k_read_scene, read_scene_command},
    {"storloom_template_uses", K::kSync, k_template_uses, template_uses_command},
    {"storloom_templates_list", K::kSync, k_templates_list, templates_list_command},
    {"storloom_app_report", K::kAsync, {}, app_report_command},
    {"storloom_arrange_page", K::kAsync, k_arrange_page, arrange_page_command},
    {"storloom_choose_project", K::kAsync, {}, choose_project_command},
    {"storloom_delete_entity", K::kAsync, k_delete_entity, delete_entity_command},
    {"storloom_export_project", K::kAsync, k_export_project, export_project_command},
    {"storloom_manifest_write", K::kAsync, k_manifest_write, manifest_write_command},
    {"storloom_naming_write", K::kAsync, k_naming_write, naming_write_command},
    {"storloom_new_project", K::kAsync, k_new_project, new_project_command},
    {"storloom_open_bundle_into", K::kAsync, k_open_bundle_into, open_bundle_into_command},
    {"storloom_open_from_drive", K::kAsync, {}, open_from_drive_command},
    {"storloom_open_import", K::kAsync, k_open_import, open_import_command},
    {"storloom_open_project", K::kAsync, k_open_project, open_project_command},
    {"storloom_open_text", K::kAsync, k_open_text, open_text_command},
    {"storloom_print_page", K::kAsync, k_print_page, print_page_command},
    {"storloom_project_recordings", K::kAsync, k_project_recordings, project_recordings_command},
    {"storloom_read_project_bundle", K::kAsync, {}, read_project_bundle_command},
    {"storloom_save_bytes", K::kAsync, k_save_bytes, save_bytes_command},
    {"storloom_save_doc", K::kAsync, k_save_doc, save_doc_command},
    {"storloom_save_entity", K::kAsync, k_save_entity, save_entity_command},
    {"storloom_save_locale_file", K::kAsync, k_save_locale_file, save_locale_file_command},
    {"storloom_save_text", K::kAsync, k_save_text, save_text_command},
    {"storloom_share_file", K::kAsync, k_share_file, share_file_command},
    {"storloom_template_delete", K::kAsync, k_template_delete, template_delete_command},
    {"storloom_template_save", K::kAsync, k_template_save, template_save_command},
    {"storloom_template_sources", K::kAsync, k_template_sources, template_sources_command},
    {"storloom_update_from_drive", K::kAsync, k_update_from_drive, update_from_drive_command},
    {"storloom_write_practice_project", K::kAsync, k_write_practice_project, write_practice_project_command},
    {"storloom_write_scene", K::kAsync, k_write_scene, write_scene_command},
    {"storloom_forget_recent_project", K::kInline, k_forget_recent_project, forget_recent_project_command},
    {"storloom_recent_projects", K::kInline, {}, recent_projects_command},
    {"storloom_list_entities", K::kSync, k_list_entities, list_entities_command},
    {"storloom_search_backlinks", K::kAsync, k_search_backlinks, search_backlinks_command},
    {"storloom_search_query", K::kAsync, k_search_query, search_query_command},
    {"storloom_search_reference_problems", K::kAsync, k_search_reference_problems, search_reference_problems_command},
    {"storloom_vcs_compare", K::kSync, k_vcs_compare, compare_command},
    {"storloom_vcs_compare_pending", K::kSync, k_vcs_compare_pending, compare_pending_command},
    {"storloom_vcs_get_latest", K::kSync, k_vcs_get_latest, get_latest_command},
    {"storloom_vcs_history", K::kSync, k_vcs_history, history_command},
    {"storloom_vcs_kept_before_restore", K::kSync, k_vcs_kept_before_restore, kept_before_restore_command},
    {"storloom_vcs_version", K::kSync, k_vcs_version, version_command},
    {"storloom_backup_choose", K::kAsync, k_backup_choose, backup_choose_command},
    {"storloom_backup_choose_folder", K::kAsync, {}, backup_choose_folder_command},
    {"storloom_backup_locations", K::kAsync, {}, backup_locations_command},
    {"storloom_backup_run", K::kAsync, {}, backup_run_command},
    {"storloom_backup_status", K::kAsync, {}, backup_status_command},
    {"storloom_revert_unit", K::kAsync, k_revert_unit, revert_unit_command},
    {"storloom_vcs_bring_back_before_restore", K::kAsync, k_vcs_bring_back_before_restore, bring_back_command},
    {"storloom_vcs_publish", K::kAsync, k_vcs_publish, publish_command},
    {"storloom_vcs_restore", K::kAsync, k_vcs_restore, restore_command},
    {"storloom_vcs_status", K::kAsync, k_vcs_status, status_command},
    {"storloom_claim_clear", K::kSync, k_claim_clear, claim_clear_command},
    {"storloom_claim_record", K::kSync, k_claim_record, claim_record_command},
    {"storloom_claims_list", K::kSync, k_claims_list, claims_list_command},
    {"storloom_draft_delete", K::kSync, k_draft_delete, draft_delete_command},
    {"storloom_draft_put", K::kSync, k_draft_put, draft_put_command},
    {"storloom_drafts_list", K::kSync, k_drafts_list, drafts_list_command},
    {"storloom_offline_edit_clear", K::kSync, k_offline_edit_clear, offline_edit_clear_command},
    {"storloom_offline_edit_record", K::kSync, k_offline_edit_record, offline_edit_record_command},
    {"storloom_offline_edits_list", K::kSync, k_offline_edits_list, offline_edits_list_command},
    {"storloom_permission_snapshot_read", K::kSync, k_permission_snapshot_read, permission_snapshot_read_command},
    {"storloom_permission_snapshot_refresh", K::kSync, k_permission_snapshot_refresh, permission_snapshot_refresh_command},
    {"storloom_permission_snapshot_write", K::kSync, k_permission_snapshot_write, permission_snapshot_write_command},
    {"storloom_permissions_revalidate", K::kSync, k_permissions_revalidate, permissions_revalidate_command},
    {"storloom_signin_cancel", K::kSync, k_signin_cancel, signin_cancel_command},
    {"storloom_signin_listen", K::kSync, k_signin_listen, signin_listen_command},
    {"storloom_studio_apply", K::kSync, k_studio_apply, studio_apply_command},
    {"storloom_studio_changes", K::kSync, k_studio_changes, studio_changes_command},
    {"storloom_studio_read", K::kSync, k_studio_read, studio_read_command},
    {"storloom_studio_read_files", K::kSync, k_studio_read_files, studio_read_files_command},
    {"storloom_token_forget", K::kSync, k_token_forget, token_forget_command},
    {"storloom_token_keep", K::kSync, k_token_keep, token_keep_command},
    {"storloom_token_read", K::kSync, k_token_read, token_read_command},
    {"storloom_signin_wait", K::kAsync, k_signin_wait, signin_wait_command},
    {"storloom_studio_clone", K::kAsync, k_studio_clone, studio_clone_command},
    {"storloom_studio_takes", K::kAsync, k_studio_takes, studio_takes_command},
    {"storloom_write_recordings", K::kAsync, k_write_recordings, write_recordings_command},
    {"storloom_audio_save", K::kSync, k_audio_save, save_take},
    {"storloom_audio_held", K::kAsync, k_audio_held, held_takes},
    {"storloom_audio_peaks", K::kAsync, k_audio_peaks, take_peaks},
    {"storloom_audio_remove", K::kAsync, k_audio_remove, remove_take},
    {"storloom_audio_reveal", K::kAsync, k_audio_reveal, reveal_take},
    {"storloom_audio_stream_url", K::kAsync, k_audio_stream_url, take_stream_url},
    {"storloom_page_image_fetch", K::kAsync, k_page_image_fetch, page_image_fetch_command},
    {"storloom_page_image_read", K::kAsync, k_page_image_read, page_image_read_command},
    {"storloom_page_image_save", K::kAsync, k_page_image_save, page_image_save_command},
    {"storloom_plugins_file", K::kSync, k_plugins_file, plugins_file_command},
    {"storloom_plugins_install", K::kSync, k_plugins_install, plugins_install_command},
    {"storloom_plugins_list", K::kSync, k_plugins_list, plugins_list_command},
    {"storloom_plugins_remove", K::kSync, k_plugins_remove, plugins_remove_command},
    {"storloom_plugins_secrets", K::kSync, k_plugins_secrets, plugins_secrets_command},
    {"storloom_plugins_set_enabled", K::kSync, k_plugins_set_enabled, plugins_set_enabled_command},
    {"storloom_plugins_set_secret", K::kSync, k_plugins_set_secret, plugins_set_secret_command},
    {"storloom_plugins_stop_process", K::kSync, k_plugins_stop_process, plugins_stop_process_command},
    {"storloom_plugins_start_process", K::kAsync, k_plugins_start_process, plugins_start_process_command},
    {"storloom_agents_answer", K::kAsync, k_agents_answer, agents_answer_command},
    {"storloom_agents_create_key", K::kAsync, k_agents_create_key, agents_create_key_command},
    {"storloom_agents_keys", K::kAsync, k_agents_keys, agents_keys_command},
    {"storloom_agents_listen", K::kAsync, k_agents_listen, agents_listen_command},
    {"storloom_agents_revoke_key", K::kAsync, k_agents_revoke_key, agents_revoke_key_command},
    {"storloom_agents_set_enabled", K::kAsync, k_agents_set_enabled, agents_set_enabled_command},
    {"storloom_agents_settings", K::kAsync, k_agents_settings, agents_settings_command},
};

// clang-format on

// The lookup's bounds come from the rows, so a name of any length added to the table is grouped
// and found, never indexed past the groups.
constexpr std::size_t name_length_bound(bool longest) {
  // Starting from the first row avoids an invented starting value, and means the table must have
  // at least one row.
  std::size_t bound = kTable[0].name.size();
  for (const CommandEntry& entry : kTable) {
    // One pass serves both bounds: the flag picks whether the running value may only grow or only
    // shrink.
    bound = longest ? std::max(bound, entry.name.size()) : std::min(bound, entry.name.size());
  }
  return bound;
}
// With these rows this is 16, the length of "storloom_session".
constexpr std::size_t kShortestName = name_length_bound(false);
// With these rows this is 38, the length of "storloom_vcs_bring_back_before_restore".
constexpr std::size_t kLongestName = name_length_bound(true);

// Rows grouped by name length, built once; a lookup then compares at most the names of one length.
struct ByLength {
  // The index is the length itself, so one more slot than the longest length is needed: 39 slots
  // for indexes 0 to 38. Lengths that no row has keep an empty vector.
  std::array<std::vector<const CommandEntry*>, kLongestName + 1> rows;
  ByLength() {
    // The pointers stay valid because kTable is constant and lasts as long as the program. Rows of
    // one length keep their table order.
    for (const CommandEntry& entry : kTable) rows[entry.name.size()].push_back(&entry);
  }
};

}  // namespace

// The span views the table itself, so it stays valid for the whole run and copies nothing.
std::span<const CommandEntry> command_table() { return kTable; }

// Returns the row with exactly this name, or null. A 16-character name, for instance, is compared
// with just "storloom_session" and "storloom_confirm".
const CommandEntry* find_command(std::string_view name) {
  // This check must come before the indexing below: a name longer than the longest row would read
  // past the array. An empty name is also turned away here.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  // Built by the first call that gets this far. The language makes this initialisation happen once
  // even if several threads arrive together, and the groups are only read afterwards, so lookups
  // need no lock.
  static const ByLength by_length;
  for (const CommandEntry* entry : by_length.rows[name.size()]) {
    // The first match wins, so a second row with the same name would never be reached. Names in
    // the table must be unique.
    if (entry->name == name) return entry;
  }
  return nullptr;
}

// Passes the lookup to the dispatcher as a function, so an unknown name reaches it as the null
// that find_command returns. The request is moved on and must not be used here afterwards.
bool invoke_handler(framework::InvokeRequest request) {
  return framework::dispatch_command(find_command, std::move(request));
}

}  // namespace storloom::commands
