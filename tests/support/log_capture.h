// The log lines written while a LogCapture lives: the default logger is swapped for one that keeps
// them, and put back when it goes.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace storloom::testing {

class LogCapture {
 public:
  LogCapture()
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)),
        previous_(spdlog::default_logger()) {
    sink_->set_pattern("[%n] [%l] %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("storloom_desktop", sink_));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  // Each line as "[logger] [level] text".
  std::vector<std::string> lines() const {
    std::vector<std::string> lines = sink_->last_formatted();
    for (std::string& line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return lines;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace storloom::testing
