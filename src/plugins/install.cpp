#include "plugins/install.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>

#include "fs/atomic_file.h"
#include "fs/beneath.h"
#include "fs/file_ops.h"
#include "plugins/identity.h"
#include "plugins/package.h"

namespace storloom::plugins {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kStagingName = ".files-new";
constexpr const char* kFilesName = "files";
constexpr mode_t kFolderMode = 0777;

CommandError io_failure(const std::error_code& error) { return CommandError::from_io(error); }

// A new regular file `name` in the open folder `dir` with exactly `bytes`. Created beneath the
// folder with O_EXCL and O_NOFOLLOW: whatever already has the name, a link included, is refused
// rather than written through.
std::error_code write_new_file(int dir, const std::string& name, const std::string& bytes,
                               bool program) {
  fs::FileOps& ops = fs::file_ops();
  auto opened = ops.open_beneath(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!opened) return opened.error();
  fs::Descriptor fd(*opened);
  std::error_code error = fs::write_all(ops, fd.get(), bytes);
  if (!error && program) error = ops.set_mode(fd.get(), 0755);
  const std::error_code closed = ops.close(fd.release());
  return error ? error : closed;
}

// Each file below the open staging folder, its folders made beneath it.
std::expected<void, CommandError> write_staged(int staging, const CheckedPackage& package) {
  for (const PackageFile& file : package.files) {
    auto target = join_inside(stdfs::path(), file.normalized);
    if (!target) {
      return std::unexpected(invalid_package_error(
          "The package holds a file outside the plugin: " + file.normalized, file.normalized));
    }
    auto folder = fs::open_folder_beneath(staging, target->parent_path(), true);
    if (!folder) return std::unexpected(io_failure(folder.error()));
    if (std::error_code error =
            write_new_file(folder->get(), target->filename().native(), file.bytes, file.program)) {
      return std::unexpected(io_failure(error));
    }
  }
  return {};
}

}  // namespace

std::expected<InstalledPlugin, CommandError> install_plugin(
    const stdfs::path& plugins_folder, const json::Value& manifest,
    const std::map<std::string, std::string>& files, const std::string& installed_at) {
  auto package = check_package(manifest, files);
  if (!package) return std::unexpected(std::move(package.error()));
  fs::FileOps& ops = fs::file_ops();

  // The plugins folder is the application's own and is followed as named; its entries are
  // opened beneath it, so a link in the plugin's place fails the install (ELOOP) and nothing is
  // removed or written where it points.
  std::error_code error;
  stdfs::create_directories(plugins_folder, error);
  if (error) return std::unexpected(io_failure(error));
  auto plugins = fs::open_root_folder(plugins_folder);
  if (!plugins) return std::unexpected(io_failure(plugins.error()));
  auto folder = fs::open_folder_beneath(plugins->get(), package->id, true);
  if (!folder) return std::unexpected(io_failure(folder.error()));

  if ((error = fs::remove_tree_beneath(folder->get(), kStagingName))) {
    return std::unexpected(io_failure(error));
  }
  if ((error = ops.make_folder_at(folder->get(), kStagingName, kFolderMode))) {
    return std::unexpected(io_failure(error));
  }
  {
    auto staging = fs::open_folder_beneath(folder->get(), kStagingName, false);
    if (!staging) return std::unexpected(io_failure(staging.error()));
    if (auto written = write_staged(staging->get(), *package); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  if ((error = fs::remove_tree_beneath(folder->get(), kFilesName))) {
    return std::unexpected(io_failure(error));
  }
  if ((error = ops.rename_at(folder->get(), kStagingName, kFilesName))) {
    return std::unexpected(io_failure(error));
  }
  if (auto written = fs::write_atomic_beneath(
          plugins_folder, stdfs::path(package->id) / "package.json", package_text(manifest, files));
      !written) {
    return std::unexpected(std::move(written.error()));
  }

  const stdfs::path plugin_folder = plugins_folder / package->id;
  InstalledPlugin plugin{package->id, {}, manifest};
  std::lock_guard lock(state_lock());
  PluginState current = read_plugin_state(plugin_folder).value_or(PluginState{});
  plugin.state.installed_at = installed_at;
  plugin.state.enabled_in = std::move(current.enabled_in);
  plugin.state.package_hash = package->hash;
  if (current.program_answer && current.program_answer->run &&
      current.program_answer->package_hash == package->hash) {
    plugin.state.program_answer = std::move(current.program_answer);
  }
  if (auto written = write_plugin_state(plugin_folder, plugin.state); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return plugin;
}

}  // namespace storloom::plugins
