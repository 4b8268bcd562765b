#include "plugins/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "fs/atomic_file.h"
#include "fs/file_ops.h"
#include "plugins/identity.h"
#include "plugins/package.h"

namespace storloom::plugins {
namespace {

namespace stdfs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

// A new regular file with exactly `bytes`. O_EXCL with O_NOFOLLOW: whatever already has the name,
// a link included, is refused rather than written through.
std::error_code write_new_file(const stdfs::path& path, const std::string& bytes, bool program) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  std::error_code error = fs::write_all(fs::file_ops(), fd, bytes);
  if (!error && program && ::fchmod(fd, 0755) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  return error;
}

std::expected<void, CommandError> write_staged(const stdfs::path& staging,
                                               const CheckedPackage& package) {
  for (const PackageFile& file : package.files) {
    auto target = join_inside(staging, file.normalized);
    if (!target) {
      return std::unexpected(invalid_package_error(
          "The package holds a file outside the plugin: " + file.normalized, file.normalized));
    }
    std::error_code error;
    stdfs::create_directories(target->parent_path(), error);
    if (!error) error = write_new_file(*target, file.bytes, file.program);
    if (error) return std::unexpected(CommandError::from_io(error));
  }
  return {};
}

}  // namespace

std::expected<InstalledPlugin, CommandError> install_plugin(
    const stdfs::path& plugins_folder, const json::Value& manifest,
    const std::map<std::string, std::string>& files, const std::string& installed_at) {
  auto package = check_package(manifest, files);
  if (!package) return std::unexpected(std::move(package.error()));
  const stdfs::path folder = plugins_folder / package->id;

  std::error_code error;
  stdfs::create_directories(folder, error);
  if (error) return std::unexpected(CommandError::from_io(error));
  const stdfs::path staging = folder / ".files-new";
  if ((error = remove_tree(staging))) return std::unexpected(CommandError::from_io(error));
  if (stdfs::create_directory(staging, error); error) {
    return std::unexpected(CommandError::from_io(error));
  }
  if (auto written = write_staged(staging, *package); !written) {
    return std::unexpected(std::move(written.error()));
  }
  const stdfs::path installed = folder / "files";
  if ((error = remove_tree(installed))) return std::unexpected(CommandError::from_io(error));
  if ((error = fs::file_ops().rename(staging, installed))) {
    return std::unexpected(CommandError::from_io(error));
  }
  if (auto written = fs::write_atomic(folder / "package.json", package_text(manifest, files));
      !written) {
    return std::unexpected(std::move(written.error()));
  }

  InstalledPlugin plugin{package->id, {}, manifest};
  std::lock_guard lock(state_lock());
  PluginState current = read_plugin_state(folder).value_or(PluginState{});
  plugin.state.installed_at = installed_at;
  plugin.state.enabled_in = std::move(current.enabled_in);
  plugin.state.package_hash = package->hash;
  if (current.program_answer && current.program_answer->run &&
      current.program_answer->package_hash == package->hash) {
    plugin.state.program_answer = std::move(current.program_answer);
  }
  if (auto written = write_plugin_state(folder, plugin.state); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return plugin;
}

}  // namespace storloom::plugins
