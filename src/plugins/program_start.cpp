/*
 * A start goes through three stages: checks and consent under the start lock, a claim on the
 * plugin's id in the registry, then the launch and the probing of its port. The claim is a
 * StartingProgram entry holding a ticket, and a start that finds its entry gone or carrying
 * another ticket knows it was stopped. A second caller for the same plugin waits on that entry and
 * gets the first one's URL and token if it succeeds. Each claim has to end in finish, which
 * publishes or withdraws the entry and wakes the waiters; otherwise they could wait without end.
 */
#include "plugins/program_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/random.h"
#include "crypto/sha256.h"
#include "fs/file_ops.h"
#include "fs/regular_file.h"
#include "json/json.h"
#include "platform/child_process.h"
#include "platform/deadline.h"
#include "platform/loopback.h"
#include "plugins/identity.h"
#include "plugins/package.h"
#include "plugins/process.h"
#include "plugins/program_client.h"
#include "plugins/program_consent.h"
#include "plugins/registry.h"
#include "text/utf8.h"

extern char** environ;

namespace storloom::plugins::process {
namespace {

namespace stdfs = std::filesystem;

// Guards no data: one start at a time passes the checks and the consent.
std::mutex& start_lock() {
  static std::mutex lock;
  return lock;
}

CommandError files_changed_error() {
  return CommandError::unavailable(
      "plugins.process", "This plugin’s files changed since it was installed. Install it again.");
}

CommandError switched_off_error(const std::string& name) {
  return CommandError::unavailable(
      "plugins.process", name + " is switched off for this project, so its program did not start.");
}

CommandError stopped_early_error(const std::string& name) {
  return CommandError::unavailable("plugins.process",
                                   name + "’s program was stopped before it was ready.");
}

// Ids are compared exactly, and an empty list means the plugin is off in every project.
bool enabled_for(const PluginState& state, const std::string& project) {
  for (const std::string& id : state.enabled_in) {
    if (id == project) return true;
  }
  return false;
}

// The package hash of the files as they are on disk now; none when any is missing, is a link or
// something else than a regular file, or lies outside the files folder.
std::optional<std::string> installed_hash(const stdfs::path& plugin_folder) {
  auto text = fs::read_regular(plugin_folder / "package.json");
  if (!text) return std::nullopt;
  auto package = json::parse_strict(*text);
  if (!package || !package->is_object()) return std::nullopt;
  auto manifest = package->find("manifest");
  auto files = package->find("files");
  if (manifest == package->end() || files == package->end() || !files->is_object()) {
    return std::nullopt;
  }
  std::error_code error;
  // Links above the files folder are resolved once here. On macOS a folder under /var comes back
  // as /private/var, and without this step the comparison of real with *path below would refuse
  // every file.
  const stdfs::path folder = stdfs::canonical(plugin_folder / "files", error);
  if (error) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> read;
  // The list of paths comes from package.json but the bytes come from disk, so a listed file that
  // was edited gives another hash and one that was deleted gives none.
  for (auto it = files->begin(); it != files->end(); ++it) {
    auto normalized = normalize_plugin_path(it.key());
    if (!normalized) return std::nullopt;
    auto path = join_inside(folder, *normalized);
    if (!path) return std::nullopt;
    // symlink_status looks at the entry itself, so a link as the last part of the path is refused
    // here. A link further up, such as files/a pointing elsewhere for a/x.js, passes this test and
    // is caught by the canonical comparison.
    const auto status = stdfs::symlink_status(*path, error);
    if (error || !stdfs::is_regular_file(status)) return std::nullopt;
    const stdfs::path real = stdfs::canonical(*path, error);
    if (error || real != *path) return std::nullopt;
    auto bytes = fs::read_regular(*path);
    if (!bytes) return std::nullopt;
    read.emplace_back(std::move(*normalized), std::move(*bytes));
  }
  auto hash = package_hash(*manifest, std::move(read));
  if (!hash) return std::nullopt;
  return *hash;
}

// Steps before the registry: everything a start checks, and the consent, under the start lock.
struct Checked {
  std::string name;
  ProcessRuntime runtime;
  stdfs::path plugin_folder;
};

// The dialog comes last, so the person is asked only when the plugin is installed, has a command,
// is enabled in the open project, has unchanged files and names an executable that was found. A
// failure in any of these returns before anything is asked or recorded.
std::expected<Checked, CommandError> check_and_consent(const stdfs::path& plugins_folder,
                                                       std::string_view id,
                                                       const std::optional<std::string>& project,
                                                       platform::Dialogs& dialogs) {
  auto plugin = read_plugin(plugins_folder, id);
  if (!plugin) return std::unexpected(std::move(plugin.error()));
  Checked checked{display_name(plugin->manifest, id), {}, plugins_folder / std::string(id)};
  const std::string& name = checked.name;
  auto runtime = manifest_runtime(plugin->manifest);
  if (!runtime) {
    return std::unexpected(CommandError::invalid_field(
        name + " runs inside StorLoom and has no program of its own to start.", {"runtime"},
        "not a program"));
  }
  checked.runtime = std::move(*runtime);
  if (!project) {
    return std::unexpected(
        CommandError::unavailable("project", "Open a project to start " + name + "’s program."));
  }
  if (!enabled_for(plugin->state, *project)) return std::unexpected(switched_off_error(name));
  const std::string hash = plugin->state.package_hash;
  // plugin.json may leave the hash out, and an empty one is refused before the files are read. An
  // installed_hash of none never equals a string, so files that cannot be read count as changed.
  if (hash.empty() || installed_hash(checked.plugin_folder) != hash) {
    return std::unexpected(files_changed_error());
  }
  const stdfs::path files = checked.plugin_folder / "files";
  // Resolved before the question, because the request shows the executable that was found as well
  // as the command.
  auto program = resolve_program(name, checked.runtime.command, files, search_path());
  if (!program) return std::unexpected(std::move(program.error()));

  // References into checked.runtime, so they may be taken only after the runtime was moved in
  // above.
  const auto& command = checked.runtime.command;
  const auto& args = checked.runtime.args;
  // A remembered answer settles the start without a dialog, a no just as much as a yes. If the
  // args change from ["a"] to ["a", "b"], the old answer no longer matches and the person is asked
  // again.
  if (auto answer = matching_answer(plugin->state.program_answer, hash, command, args)) {
    if (!answer->run) return std::unexpected(kept_off_error(name));
    return checked;
  }
  auto run = ask_consent(dialogs, ConsentRequest{name, command, args, *program});
  // A dialog that failed records nothing, so the next start asks again.
  if (!run) return std::unexpected(std::move(run.error()));
  {
    // The dialog let the main loop run: read the state again so that a switch made meanwhile
    // is kept, and record nothing for a package or project that changed under the dialog.
    std::lock_guard lock(state_lock());
    auto now = read_plugin(plugins_folder, id);
    if (!now) return std::unexpected(std::move(now.error()));
    if (!enabled_for(now->state, *project)) return std::unexpected(switched_off_error(name));
    if (now->state.package_hash != hash) return std::unexpected(files_changed_error());
    // The hash, command and args stored are the ones the person was asked about. Everything else
    // in `now` is written back as just read.
    now->state.program_answer = ProgramAnswer{hash, command, args, *run};
    // If the answer cannot be saved the start fails, even after a yes.
    if (auto written = write_plugin_state(checked.plugin_folder, now->state); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  if (!*run) return std::unexpected(kept_off_error(name));
  return checked;
}

// The program's environment: ours, with the port, the token and PATH set.
std::vector<std::string> program_environment(std::uint16_t port, const std::string& token,
                                             const std::vector<stdfs::path>& search) {
  std::string path = "PATH=";
  // PATH has no way to escape a colon: a folder /opt/a:b would be read as /opt/a and b. If one
  // such folder is in the list, the joined value is dropped and the inherited PATH is passed on
  // instead.
  bool joinable = true;
  for (std::size_t i = 0; i < search.size(); ++i) {
    if (i > 0) path += ':';
    path += search[i].native();
    joinable = joinable && search[i].native().find(':') == std::string::npos;
  }
  std::vector<std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    // An entry without "=" counts as a name in full, since npos as a length takes the whole text.
    const std::string_view variable_name = variable.substr(0, variable.find('='));
    // Inherited values are dropped rather than followed by ours, because with two entries of one
    // name it is up to the program's runtime which one it sees.
    if (variable_name == "STORLOOM_PLUGIN_PORT" || variable_name == "STORLOOM_PLUGIN_TOKEN")
      continue;
    if (variable_name == "PATH" && joinable) continue;
    variables.emplace_back(variable);
  }
  variables.push_back("STORLOOM_PLUGIN_PORT=" + std::to_string(port));
  variables.push_back("STORLOOM_PLUGIN_TOKEN=" + token);
  if (joinable) variables.push_back(std::move(path));
  return variables;
}

// Status, strict JSON and the protocol string must all fit. Another server that happens to hold
// the port and answers 200 with a web page is therefore not taken for the plugin.
bool answers_as_plugin(const LoopbackReply& reply) {
  if (reply.status != 200) return false;
  auto body = json::parse_strict(reply.body);
  if (!body || !body->is_object()) return false;
  auto protocol = body->find("protocol");
  return protocol != body->end() && protocol->is_string() &&
         protocol->get_ref<const std::string&>() == "storloom-plugin/1";
}

// One start after its claim: `ticket` is its entry in the registry.
class ClaimedStart {
 public:
  ClaimedStart(plugins::PluginProcesses& registry, std::string id, std::uint64_t ticket,
               std::string name)
      : registry_(registry), id_(std::move(id)), ticket_(ticket), name_(std::move(name)) {}

  std::expected<StartedProgram, CommandError> run(const stdfs::path& plugin_folder,
                                                  const ProcessRuntime& runtime);
  // Step out of the registry: publish the program or withdraw the claim, then wake the waiters.
  std::expected<StartedProgram, CommandError> finish(
      std::expected<StartedProgram, CommandError> outcome);

 private:
  // Whether the entry is still this start's; with `pid`, records it there.
  bool still_ours(std::optional<pid_t> pid = std::nullopt);
  // Takes the pid out of the entry (a stop must not signal a group about to be freed), then
  // kills and reaps the program.
  void end_program();
  std::expected<StartedProgram, CommandError> wait_until_ready(const std::string& log);

  plugins::PluginProcesses& registry_;
  std::string id_;
  std::uint64_t ticket_;
  std::string name_;
  // Empty until the launch. end_program leaves it set so that its exit status can still be asked
  // for; finish empties it once the registry owns the process.
  std::optional<platform::ChildProcess> program_;
  std::uint16_t port_ = 0;
  // Filled in before the launch, but returned only after the program has answered.
  StartedProgram answer_;
};

// The test and the recording of the pid share one hold of the lock, so a stop cannot slip in
// between. If ticket 7 was stopped and a newer start holds the entry with ticket 8, start 7 gets
// false and leaves that entry alone.
bool ClaimedStart::still_ours(std::optional<pid_t> pid) {
  ProcessesLock held(registry_);
  if (held.poisoned()) return false;
  auto found = registry_.programs.find(id_);
  if (found == registry_.programs.end()) return false;
  auto* starting = std::get_if<plugins::StartingProgram>(&found->second);
  if (starting == nullptr || starting->ticket != ticket_) return false;
  if (pid) starting->pid = *pid;
  return true;
}

void ClaimedStart::end_program() {
  if (!program_) return;
  {
    ProcessesLock held(registry_);
    if (auto found = registry_.programs.find(id_); found != registry_.programs.end()) {
      auto* starting = std::get_if<plugins::StartingProgram>(&found->second);
      if (starting != nullptr && starting->ticket == ticket_) starting->pid = -1;
    }
  }
  kill_program(*program_);
}

// Failures before the launch simply return: there is no process to end yet, and finish withdraws
// the claim.
std::expected<StartedProgram, CommandError> ClaimedStart::run(const stdfs::path& plugin_folder,
                                                              const ProcessRuntime& runtime) {
  const stdfs::path files = plugin_folder / "files";
  auto program = resolve_program(name_, runtime.command, files, search_path());
  if (!program) return std::unexpected(std::move(program.error()));
  const auto search = search_path();

  {
    // Port 0 lets the system pick a free port. The listener goes away at the end of this block,
    // since the program must bind the port itself; another process could take it in the meantime,
    // which is why the replies are examined later.
    auto listener = platform::listen_loopback(0);
    if (!listener) return std::unexpected(CommandError::from_io(listener.error()));
    port_ = listener->port();
  }
  auto bytes = crypto::random_bytes(32);
  if (!bytes) {
    // The underlying cause is preferred when it is text; otherwise the error's own message stands
    // in.
    const json::Value& cause = bytes.error().detail("cause");
    return std::unexpected(CommandError::internal(
        "StorLoom could not make a key for the plugin’s program.",
        cause.is_string() ? cause.get_ref<const std::string&>() : bytes.error().message()));
  }
  // Each byte becomes two digits, so 32 bytes give 64.
  answer_.token = crypto::to_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  answer_.url = "http://127.0.0.1:" + std::to_string(port_);

  // Emptied at each start; a pipe or anything else but a regular file there is refused unopened.
  const stdfs::path log = plugin_folder / "program.log";
  fs::FileOps& ops = fs::file_ops();
  auto log_fd = ops.open_append(AT_FDCWD, log, 0666);
  if (!log_fd) return std::unexpected(CommandError::from_io(log_fd.error()));
  fs::Descriptor log_file(*log_fd);
  // Emptied through the open descriptor, so the file that is cleared is the very one that was
  // opened.
  if (std::error_code emptied = ops.truncate(log_file.get(), 0)) {
    return std::unexpected(CommandError::from_io(emptied));
  }

  platform::ChildOptions options;
  options.program = *program;
  options.arguments = runtime.args;
  // A group of its own lets a stop signal the program together with the children it started,
  // without reaching StorLoom.
  options.new_process_group = true;
  options.working_folder = files;
  options.environment = program_environment(port_, answer_.token, search);
  // Only lent to the options: log_file has to stay open until start returns, and is closed right
  // after on success and failure alike.
  options.output_file = log_file.get();
  auto child = platform::ChildProcess::start(options);
  log_file.reset();
  if (!child) {
    return std::unexpected(CommandError::internal(
        "StorLoom could not start " + name_ + "’s program.", child.error().message()));
  }
  program_.emplace(std::move(*child));
  // Until now the entry held pid -1, so a stop during the launch had no process to signal. In that
  // case the program has to be ended here.
  if (!still_ours(program_->pid())) {
    end_program();
    return std::unexpected(stopped_early_error(name_));
  }
  return wait_until_ready(text::utf8_lossy(log.native()));
}

std::expected<StartedProgram, CommandError> ClaimedStart::wait_until_ready(const std::string& log) {
  const plugins::ProgramTimes& times = registry_.times;
  const ExchangeTimes probe_times{times.connect_limit, times.reply_limit};
  const auto deadline = platform::Deadline::after(times.ready_limit);
  bool answered_wrongly = false;
  for (;;) {
    // Read before the ownership check on purpose of order: when a stop ended the program, the lost
    // entry is noticed next and the error says it was stopped. The other way round, a stop between
    // the two would look like the program ending by itself.
    auto ended = program_->has_ended();
    if (!still_ours()) {
      end_program();
      return std::unexpected(stopped_early_error(name_));
    }
    // Not being able to tell whether the program runs is treated like its end.
    if (!ended || *ended) {
      end_program();
      auto status = program_->wait();
      const std::string words = status ? " (" + platform::describe(*status) + ")" : "";
      return std::unexpected(CommandError::unavailable(
          "plugins.process", name_ + "’s program stopped before it was ready" + words +
                                 ". What it printed is in " + log + "."));
    }
    // Neither probe is handed the token, so whatever holds the port does not learn it. No reply at
    // all just means another round.
    if (auto reply = exchange(port_, "GET", false, probe_times)) {
      if (answers_as_plugin(*reply)) return answer_;
      // A program that refuses GET with 405 can still qualify: it has to turn the POST away with
      // 401, which shows that it asks for a key.
      if (reply->status == 405) {
        auto poll = exchange(port_, "POST", true, probe_times);
        if (poll && poll->status == 401) return answer_;
      }
      answered_wrongly = true;
    }
    // Looked at after the probe, so at least one attempt is made and a late reply still counts:
    // with a limit of 10 seconds, a probe begun at 9.9 and answered at 10.1 succeeds.
    if (deadline.passed()) {
      end_program();
      return std::unexpected(CommandError::unavailable(
          "plugins.process",
          answered_wrongly
              ? "Something on this computer answered on the port StorLoom gave " + name_ +
                    "’s program, but not as a StorLoom plugin does, so StorLoom stopped the "
                    "program and kept its key back. What it printed is in " +
                    log + "."
              : name_ +
                    "’s program did not start within 10 seconds, so StorLoom stopped it. "
                    "What it printed is in " +
                    log + "."));
    }
    std::this_thread::sleep_for(times.attempt_pause);
  }
}

std::expected<StartedProgram, CommandError> ClaimedStart::finish(
    std::expected<StartedProgram, CommandError> outcome) {
  bool kill_after = false;
  {
    ProcessesLock held(registry_);
    auto found = registry_.programs.find(id_);
    auto* starting = found == registry_.programs.end()
                         ? nullptr
                         : std::get_if<plugins::StartingProgram>(&found->second);
    if (starting != nullptr && starting->ticket == ticket_) {
      if (outcome) {
        // The process moves into the registry under the same lock that checked the ticket, so no
        // stop can see the entry without its program.
        found->second = std::make_shared<plugins::RunningProgram>(
            plugins::RunningProgram{outcome->url, outcome->token, std::move(*program_)});
        program_.reset();
      } else {
        registry_.programs.erase(found);
      }
    } else if (outcome) {
      // The program became ready, but the entry was lost after the last ownership check. The kill
      // waits until the lock is released.
      kill_after = true;
    }
  }
  if (kill_after) {
    // The stop that removed the entry has killed the group already; reap it here.
    kill_program(*program_);
    outcome = std::unexpected(stopped_early_error(name_));
  }
  // Needed after failures too: a waiter in claim then finds no entry and makes its own attempt.
  registry_.changed.notify_all();
  return outcome;
}

// Claims the plugin: a running program answers at once; another start is waited for.
struct Claim {
  std::optional<StartedProgram> running;
  std::uint64_t ticket = 0;
};

std::expected<Claim, CommandError> claim(plugins::PluginProcesses& registry,
                                         const std::string& id) {
  // Drawn even if it ends up unused; tickets are only compared for equality, so gaps do not
  // matter.
  const std::uint64_t ticket = registry.next_ticket.fetch_add(1);
  auto held = lock_processes(registry);
  if (!held) return std::unexpected(std::move(held.error()));
  for (;;) {
    auto found = registry.programs.find(id);
    if (found == registry.programs.end()) {
      registry.programs.emplace(id, plugins::StartingProgram{ticket, -1});
      return Claim{std::nullopt, ticket};
    }
    if (auto* running = std::get_if<std::shared_ptr<plugins::RunningProgram>>(&found->second)) {
      // A program that has ended since it was published must not be handed out. Its entry is
      // erased, and the next turn of the loop finds none and claims the id.
      if (*running && still_running((*running)->child)) {
        return Claim{StartedProgram{(*running)->url, (*running)->token}, 0};
      }
      registry.programs.erase(found);
      continue;
    }
    // The wait releases the lock, so `found` may be stale afterwards and the loop looks the id up
    // again. That also covers a wakeup without a change.
    registry.changed.wait((*held)->lock());
    if ((*held)->poisoned()) return std::unexpected(lost_track_error());
  }
}

}  // namespace

std::expected<StartedProgram, CommandError> start_program(
    const stdfs::path& plugins_folder, std::string_view plugin_id,
    const std::optional<std::string>& project_id, platform::Dialogs& dialogs,
    plugins::PluginProcesses& registry) {
  std::expected<Checked, CommandError> checked;
  {
    // Held while the dialog is open: a second start of the same plugin waits here and then finds
    // the recorded answer instead of asking twice. It is released before the claim, so a slow
    // launch does not hold up other plugins' checks.
    std::lock_guard lock(start_lock());
    checked = check_and_consent(plugins_folder, plugin_id, project_id, dialogs);
  }
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::string id(plugin_id);
  auto claimed = claim(registry, id);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (claimed->running) return std::move(*claimed->running);

  ClaimedStart start(registry, id, claimed->ticket, checked->name);
  return start.finish(start.run(checked->plugin_folder, checked->runtime));
}

}  // namespace storloom::plugins::process
