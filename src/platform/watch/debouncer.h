// The debouncer: collects what the platform watcher reports and hands it to one handler on its
// own thread ("storloom-settle"), one batch at a time. Every tick it hands over, in this order:
// the failures reported since the last tick as one batch, the files of a re-walk as one batch,
// and the paths settled at that tick as one batch.
//
// Thread safety: the ChangeSink calls may come from any thread and never wait for the handler.
// stop() (and the destructor) raises the stop flag, wakes the thread and joins it once the batch
// under way is handled; what has not been handed over by then is dropped. Called from the
// handler itself, stop() lets the thread go instead of joining it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/watch/file_events.h"
#include "platform/watch/pending_paths.h"

namespace storloom::platform::watch {

class Debouncer final : public ChangeSink {
 public:
  using Handler = std::function<void(Batch)>;

  // Starts the thread. The failure text is the system's reason the thread could not start.
  static std::expected<std::unique_ptr<Debouncer>, std::string> start(WatchTiming timing,
                                                                      Handler handler);
  ~Debouncer() override;
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  void path_changed(const std::filesystem::path& path, bool folder_left) override;
  void failure(std::string text) override;
  void rescanned(std::vector<std::filesystem::path> files) override;

  void stop();

 private:
  // Shared with the thread, so that a thread let go by stop() never outlives what it uses.
  struct Shared;
  explicit Debouncer(std::shared_ptr<Shared> shared);
  static void run(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace storloom::platform::watch
