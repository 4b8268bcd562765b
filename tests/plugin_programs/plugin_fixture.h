// An installed plugin whose program is program_fixture in one of its modes, in a temporary
// plugins folder, and a registry with shortened times.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "codec/base64.h"
#include "json/json.h"
#include "plugins/install.h"
#include "plugins/plugin_processes.h"
#include "plugins/registry.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace storloom::testing {

inline constexpr const char* kProject = "proj-1";
inline constexpr const char* kPluginId = "com.acme.tool";

inline plugins::ProgramTimes short_times(std::chrono::milliseconds ready_limit) {
  return plugins::ProgramTimes{ready_limit, std::chrono::milliseconds(20),
                               std::chrono::milliseconds(200), std::chrono::milliseconds(2000)};
}

class PluginFixture {
 public:
  explicit PluginFixture(std::string id = kPluginId) : id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  std::filesystem::path plugins() const { return temp_.path() / "plugins"; }
  std::filesystem::path folder() const { return plugins() / id_; }
  std::filesystem::path log_path() const { return folder() / "program.log"; }

  // Installs the plugin with `args` for program_fixture (the mode first) and switches it on for
  // kProject.
  void install(std::vector<std::string> args, std::string marker = "one") {
    json::Value manifest = {
        {"id", id_},
        {"name", "Tool"},
        {"runtime", {{"kind", "process"}, {"command", "./run.sh"}, {"args", args}}}};
    const std::string script =
        "#!/bin/sh\nexec '" + beside_program(STORLOOM_PROGRAM_FIXTURE).string() + "' \"$@\"\n";
    std::map<std::string, std::string> files{{"run.sh", codec::base64_encode(script)},
                                             {"marker.txt", codec::base64_encode(marker)}};
    auto installed = plugins::install_plugin(plugins(), manifest, files, "2026-01-01T00:00:00Z");
    ASSERT_TRUE(installed) << installed.error().to_text();
    auto state = this->state();
    if (std::find(state.enabled_in.begin(), state.enabled_in.end(), kProject) ==
        state.enabled_in.end()) {
      state.enabled_in.push_back(kProject);
    }
    ASSERT_TRUE(plugins::write_plugin_state(folder(), state));
  }
  // Records "Run program" for the installed package, as an earlier start would have.
  void remember_run() {
    auto state = this->state();
    auto manifest = json::parse_strict(TempDir::read(folder() / "package.json"))->at("manifest");
    std::vector<std::string> args = manifest["runtime"]["args"];
    state.program_answer = plugins::ProgramAnswer{state.package_hash, "./run.sh", args, true};
    ASSERT_TRUE(plugins::write_plugin_state(folder(), state));
  }
  plugins::PluginState state() const {
    return plugins::read_plugin_state(folder()).value_or(plugins::PluginState{});
  }
  // The log's "key=value" lines as a map (the last of a key wins).
  std::map<std::string, std::string> report() const {
    std::map<std::string, std::string> values;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
  }

 private:
  std::string id_;
  TempDir temp_;
};

// Whether a process with that id is gone or only a zombie nobody of ours waits for; waits a
// generous while for it.
inline bool ends_soon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Whether the process is gone this moment (reaped).
inline bool gone_now(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace storloom::testing
