#include "framework/log.h"

#include <fcntl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "fs/file_ops.h"
#include "text/redact.h"

namespace storloom::framework {
namespace {

namespace fs = std::filesystem;

// spdlog's own rotating sink opens its file with fopen, which leaves the descriptor inheritable;
// child programs must not hold our log open, so this one opens with O_CLOEXEC. Rotated files are
// "StorLoom.1.log" (newest) up to max_files - 1. A log whose name is a link is written through
// and never rotated (see rotate).
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(fs::path folder, std::string file_name, std::size_t max_bytes,
                   std::size_t max_files)
      : folder_(std::move(folder)),
        file_name_(std::move(file_name)),
        max_bytes_(max_bytes),
        max_files_(max_files == 0 ? 1 : max_files) {}

  ~RotatingFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<void, std::string> open() {
    fs::path path = folder_ / file_name_;
    // The log folder is the user's own: a link there (to another file, to /dev/null) is followed.
    // A pipe or a socket under the log's name is refused without waiting for its other end.
    auto opened = storloom::fs::file_ops().open_append_following(path, 0644);
    if (!opened)
      return std::unexpected("could not open " + path.string() + ": " + opened.error().message());
    fd_ = *opened;
    off_t end = ::lseek(fd_, 0, SEEK_END);
    size_ = end < 0 ? 0 : static_cast<std::size_t>(end);
    return {};
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (size_ > 0 && size_ + formatted.size() > max_bytes_) rotate();
    if (fd_ < 0) return;
    const char* data = formatted.data();
    std::size_t left = formatted.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk must not take the program down with it
      data += n;
      left -= static_cast<std::size_t>(n);
      size_ += static_cast<std::size_t>(n);
    }
  }

  // Each record is handed to the kernel by write() at once; there is nothing to flush.
  void flush_() override {}

 private:
  fs::path numbered(std::size_t index) const {
    fs::path name(file_name_);
    if (index == 0) return folder_ / name;
    return folder_ /
           (name.stem().string() + "." + std::to_string(index) + name.extension().string());
  }

  // A log whose name is a link writes into a file StorLoom does not own (kept elsewhere, or
  // /dev/null), so neither the link nor the numbered files are touched: rotating that file is up
  // to whoever made the link. It is still opened again through the name, so that a link put in
  // place of the log while we run is followed from here on instead of the log going on into a
  // file nobody sees; and the count starts again (open counts a file's size), so that the name is
  // looked at once per max_bytes written rather than at every record.
  void rotate() {
    ::close(fd_);
    fd_ = -1;
    std::error_code ignored;
    const bool linked = fs::is_symlink(fs::symlink_status(numbered(0), ignored));
    if (!linked) {
      fs::remove(numbered(max_files_ - 1), ignored);
      for (std::size_t i = max_files_ - 1; i > 0; --i)
        fs::rename(numbered(i - 1), numbered(i), ignored);
      if (max_files_ == 1) fs::remove(numbered(0), ignored);
    }
    size_ = 0;
    (void)open();
    if (linked) size_ = 0;
  }

  fs::path folder_;
  std::string file_name_;
  std::size_t max_bytes_;
  std::size_t max_files_;
  int fd_ = -1;
  std::size_t size_ = 0;
};

constexpr const char* kCoreLogger = "storloom_desktop";
constexpr const char* kWindowLogger = "storloom_desktop::window";

std::shared_ptr<spdlog::logger> window_logger() {
  auto logger = spdlog::get(kWindowLogger);
  return logger ? logger : spdlog::default_logger();
}

}  // namespace

std::expected<void, std::string> init_log(const LogConfig& config) {
  std::error_code error;
  fs::create_directories(config.folder, error);
  if (error || !fs::is_directory(config.folder)) {
    return std::unexpected("could not create the log folder " + config.folder.string() + ": " +
                           (error ? error.message() : "a file is in its place"));
  }
  auto file = std::make_shared<RotatingFileSink>(config.folder, config.file_name,
                                                 config.max_file_bytes, config.max_files);
  if (auto opened = file->open(); !opened) return std::unexpected(opened.error());

  std::vector<spdlog::sink_ptr> sinks{file};
  if (config.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  spdlog::drop_all();
  auto core = std::make_shared<spdlog::logger>(kCoreLogger, sinks.begin(), sinks.end());
  auto window = std::make_shared<spdlog::logger>(kWindowLogger, sinks.begin(), sinks.end());
  for (auto& logger : {core, window}) {
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
  }
  spdlog::register_logger(window);
  spdlog::set_default_logger(core);
  return {};
}

void shutdown_log() {
  spdlog::default_logger()->flush();
  spdlog::drop_all();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(kCoreLogger));
}

void log_from_window(int level, std::string_view message) {
  spdlog::level::level_enum as_level = spdlog::level::info;
  switch (level) {
    case 1:
      as_level = spdlog::level::trace;
      break;
    case 2:
      as_level = spdlog::level::debug;
      break;
    case 4:
      as_level = spdlog::level::warn;
      break;
    case 5:
      as_level = spdlog::level::err;
      break;
    default:
      break;
  }
  std::string text = text::redact_log_record(message);
  window_logger()->log(as_level, "{}", text);
}

std::shared_ptr<spdlog::logger> target_logger(const std::string& target) {
  if (auto named = spdlog::get(target)) return named;
  return spdlog::default_logger()->clone(target);
}

}  // namespace storloom::framework
