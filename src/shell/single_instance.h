// One running instance per user: a launch with "--open-url URL" that finds an instance running
// hands the URL to it over a per-user Unix socket and ends; otherwise the launch becomes the
// instance, claims the socket and keeps its own URL for the run-event handler.
//
// The socket lives in XDG_RUNTIME_DIR, or, where that is unset, in a per-user folder below the
// temporary folder created with mode 0700. Either folder must be a real folder (not a link),
// owned by the user, with no access for group or others. The socket itself has mode 0600. A
// socket nobody answers on (left by a crash) is replaced. Both ends check the other's user with
// SO_PEERCRED. A message is one URL text, at most kMaxHandOffBytes of UTF-8 with a valid scheme;
// the instance answers "ok" once it took it.
//
// Claiming and handing off happen under an advisory lock on a file beside the socket, so two
// launches at once cannot both become the instance. InstanceServer is used from one thread; its
// deliver callback runs on the server's own thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace storloom::shell {

inline constexpr std::size_t kMaxHandOffBytes = 32 * 1024;
inline constexpr std::string_view kOpenUrlOption = "--open-url";

struct InstancePlace {
  std::filesystem::path folder;
  std::filesystem::path socket;  // folder / "org.storloom.app.instance"
  std::filesystem::path lock;    // folder / "org.storloom.app.instance.lock"

  static InstancePlace in(const std::filesystem::path& folder);
};

// The folder by the rule above, created when it is the fallback. `runtime_dir` is
// XDG_RUNTIME_DIR (unset or empty: none; relative: refused), `temp_base` the temporary folder
// the fallback "storloom-UID" goes below. Fails with a text naming the folder and the fault.
std::expected<std::filesystem::path, std::string> instance_folder(
    std::optional<std::string_view> runtime_dir, const std::filesystem::path& temp_base, uid_t uid);

// The same for this process: its environment (TMPDIR, else /tmp) and effective user.
std::expected<InstancePlace, std::string> process_instance_place();

// Checks a folder that is meant to hold private sockets.
std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder,
                                                      uid_t uid);

class InstanceServer {
 public:
  using Deliver = std::function<void(std::string url)>;

  struct ClaimFailure {
    bool held_by_instance = false;  // a live instance answers on the socket
    std::string text;
  };
  // Binds the place's socket (mode 0600) and listens, under the claim lock; a socket nobody
  // answers on is removed first.
  static std::expected<std::unique_ptr<InstanceServer>, ClaimFailure> claim(
      const InstancePlace& place);

  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Starts taking URLs; each accepted one is handed to `deliver` with its scheme lower-cased.
  void serve(Deliver deliver);
  // Stops taking URLs and joins the server's thread. The socket file is left in place: the next
  // claim replaces it.
  void stop();

 private:
  explicit InstanceServer(int listen_fd);
  void accept_loop();
  void take_one(int connection);

  int listen_fd_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  Deliver deliver_;
  std::thread thread_;
};

enum class HandOffResult {
  kDelivered,   // the running instance took the URL
  kNoInstance,  // nobody answers on the socket
  kRefused,     // an instance answered but did not take it (or is another user's)
};

// Connects to the place's socket and hands `url` over. Does not take the claim lock.
HandOffResult hand_off_url(const InstancePlace& place, std::string_view url);

// What a launch does before the application is built.
struct LaunchPlan {
  // Set: end now with this status (the URL went to the running instance, or could not).
  std::optional<int> exit_status;
  // The claimed socket, not serving yet; none when another instance holds it or no private
  // folder could be used.
  std::unique_ptr<InstanceServer> server;
  // The launch's own URL (scheme lower-cased), for the run-event handler once the loop is ready.
  std::optional<std::string> pending_url;
};

// Decides from the command line (program path first): with "--open-url URL" the URL goes to a
// running instance when there is one; a URL without a valid scheme is dropped. Any launch that
// finds no instance running claims the socket; one without "--open-url" never hands off and,
// when another instance holds the socket, runs without it.
LaunchPlan plan_launch(std::span<const std::string> arguments,
                       const std::expected<InstancePlace, std::string>& place);

// The URL after "--open-url" when that is the first argument; an empty text when the option
// has no value (the desktop entry launched without a link).
std::optional<std::string> open_url_argument(std::span<const std::string> arguments);

}  // namespace storloom::shell
