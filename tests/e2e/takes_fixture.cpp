/*
 * Makes the audio files, shell calls and page-script helpers that the take tests share, and can
 * keep the disk busy behind them. DiskLoad starts its writers in the constructor and joins them in
 * the destructor, so it has to be dropped before the folder it writes in is removed.
 */
#include "takes_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace storloom::e2e {

std::string js(const json::Value& value) { return json::value_to_string(value); }

std::string sine(double seconds, double frequency) {
  return testing::sine_wav({.channels = 1, .sample_rate = 44100}, seconds, frequency);
}

// The new file lies beside the old one, so the rename stays on one filesystem and a reader finds
// either the old bytes or the new, never a part.
void replace_file(const stdfs::path& file, const std::string& bytes) {
  const stdfs::path fresh = file.string() + ".new";
  testing::write_bytes(fresh, bytes);
  stdfs::rename(fresh, file);
}

// A failed assertion returns from this function only; the caller carries on.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

std::string element_waits() {
  // In `until`, pausing or seeking restarts the stall clock, and it counts only past position 0: a
  // take stuck at 3 s is rejected after 8000 ms, one that never leaves 0 after 40000 ms.
  return "const stallMs = " + std::to_string(kStallMs) + ", waitMs = " + std::to_string(kWaitMs) +
         R"(;
    const ownMuted = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'muted').get;
    const seen = (a, more = {}) => {
      const ranges = [];
      for (let i = 0; i < a.buffered.length; i += 1) ranges.push([a.buffered.start(i), a.buffered.end(i)]);
      return JSON.stringify({...more, currentTime: a.currentTime, readyState: a.readyState,
                             networkState: a.networkState, paused: a.paused, seeking: a.seeking,
                             muted: ownMuted.call(a), error: a.error && a.error.code, buffered: ranges,
                             duration: a.duration});
    };
    const until = (a, test, what, more = () => ({})) => new Promise((resolve, reject) => {
      const t = performance.now();
      let last = a.currentTime, moved = t;
      const check = () => {
        const now = performance.now();
        if (a.currentTime !== last || a.paused || a.seeking) last = a.currentTime, moved = now;
        if (test()) resolve();
        else if (a.error) reject(new Error(`media error ${a.error.code} waiting for ${what}: ${a.error.message}; ${seen(a, more())}`));
        else if (a.currentTime > 0 && now - moved > stallMs) reject(new Error(`stalled waiting for ${what}: ${seen(a, more())}`));
        else if (now - t > waitMs) reject(new Error(`gave up waiting for ${what}: ${seen(a, more())}`));
        else setTimeout(check, 5);
      };
      check();
    });
  )";
}

DiskLoad::DiskLoad(const stdfs::path& folder, std::size_t writers) {
  // No threads are started here, which the destructor takes as its sign to stay silent.
  if (writers == 0) return;
  stdfs::create_directories(folder);
  std::printf("disk load: %zu writers of 4 MiB files in %s\n", writers, folder.c_str());
  const std::string block(4 << 20, 'd');
  for (std::size_t i = 0; i < writers; ++i) {
    // The block and both paths are captured by copy, since the constructor's locals are gone while
    // the writers run.
    threads_.emplace_back([this, block, fresh = folder / ("load-" + std::to_string(i) + ".new"),
                           kept = folder / ("load-" + std::to_string(i))] {
      while (!stop_.load()) {
        const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        // A short write counts as a failure and ends this writer, leaving the others running.
        const bool whole =
            ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
        ::fsync(fd);
        ::close(fd);
        if (!whole || ::rename(fresh.c_str(), kept.c_str()) != 0) return;
        ::unlink(kept.c_str());
        written_ += 1;
      }
    });
  }
}

DiskLoad::~DiskLoad() {
  if (threads_.empty()) return;
  // Set before joining, or the loops would not end; each writer first finishes the file it is on,
  // so the count printed below is final.
  stop_ = true;
  for (std::thread& thread : threads_) thread.join();
  std::printf("disk load: %zu files written\n", written_.load());
}

}  // namespace storloom::e2e
