// Starting plugin programs for real: what the child gets, readiness, stops, the exit step and
// the consent recorded against changes made while the dialog is open.
#include "plugins/program_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/scripted_dialogs.h"
#include "plugin_fixture.h"
#include "plugins/process.h"
#include "plugins/program_consent.h"
#include "support/scoped_env.h"
#include "support/special_files.h"

namespace storloom::testing {
namespace {

using namespace std::chrono_literals;
using platform::ScriptedDialogs;
using plugins::process::start_program;
using plugins::process::StartedProgram;

using Outcome = std::expected<StartedProgram, CommandError>;

// Runs start_program against one plugin folder, one set of scripted dialogs and one registry. The
// registry is shared with the threads that start programs, so the helpers lock its mutex to look
// inside.
class ProgramStart : public ::testing::Test {
 protected:
  Outcome start() {
    return start_program(plugin_.plugins(), kPluginId, kProject, dialogs_, *registry_);
  }
  // start() blocks until the program is ready or has failed, so tests that act during the wait
  // need it on a thread of its own. The launch policy is given because the default may put the
  // call off until get().
  std::future<Outcome> start_async() {
    return std::async(std::launch::async, [this] { return start(); });
  }
  // The pid a starting entry holds once launched.
  pid_t launched_pid(const std::string& id = kPluginId) {
    // Tries for 10 seconds or a little more, then gives -1. Callers check for a pid above 0 before
    // they signal it, since kill() takes 0 and negative numbers to mean groups of processes.
    for (int i = 0; i < 1000; ++i) {
      {
        // Held in an inner block, so the lock is free during the sleep and the starting thread can
        // record the pid.
        std::lock_guard lock(registry_->mutex);
        auto found = registry_->programs.find(id);
        if (found != registry_->programs.end()) {
          if (auto* s = std::get_if<plugins::StartingProgram>(&found->second); s && s->pid > 0) {
            return s->pid;
          }
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // For programs whose start has succeeded: at() throws for an unknown id, and std::get throws
  // while the entry is still a starting one.
  pid_t running_pid(const std::string& id) {
    std::lock_guard lock(registry_->mutex);
    return std::get<std::shared_ptr<plugins::RunningProgram>>(registry_->programs.at(id))
        ->child.pid();
  }
  bool registry_empty() {
    std::lock_guard lock(registry_->mutex);
    return registry_->programs.empty();
  }
  std::string log_path() const { return plugin_.log_path().string(); }

  // Members are destroyed in reverse order, so the fixture lets go of its registry before the
  // temporary plugins folder goes.
  PluginFixture plugin_;
  ScriptedDialogs dialogs_;
  std::shared_ptr<plugins::PluginProcesses> registry_ =
      std::make_shared<plugins::PluginProcesses>(short_times(1500ms));
};

TEST_F(ProgramStart, TheChildGetsItsPortTokenPathFolderAndCleanSlate) {
  // Inherited values of the three names are replaced, and the core's ignored SIGPIPE is not
  // passed on.
  ScopedEnv port("STORLOOM_PLUGIN_PORT", "1");
  ScopedEnv token("STORLOOM_PLUGIN_TOKEN", "inherited");
  // The relative entry must not reach the child. The other two keep their place and spelling, and
  // the fixed folders not yet listed follow, which gives the value expected below.
  ScopedEnv path("PATH", "rel/bin:/usr/bin:/bin/");
  // Installing comes first, because remember_run() copies the package hash and the arguments from
  // what is installed. With the answer on record no dialog opens.
  plugin_.install({"serve"});
  plugin_.remember_run();
  { std::ofstream(plugin_.log_path()) << "left from before\n"; }
  // An ignored signal stays ignored through exec, so the child would inherit this unless the start
  // resets it.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // The signal mask also passes through fork and exec, from the thread that forks. So the signal
  // is blocked in this thread and start() is called from it.
  pthread_sigmask(SIG_BLOCK, &usr1, &before);
  auto started = start();
  // Mask and SIGPIPE are put back before the first assertion, which may leave the test early.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(started) << started.error().to_text();
  // The program prints its report before it listens, so once the start has succeeded these lines
  // are all in the log.
  const auto report = plugin_.report();
  EXPECT_EQ(started->url, "http://127.0.0.1:" + report.at("port"));
  EXPECT_EQ(started->token, report.at("token"));
  EXPECT_EQ(started->token.size(), 64u);
  EXPECT_EQ(report.at("path"), "/usr/bin:/bin/:/opt/homebrew/bin:/usr/local/bin");
  EXPECT_EQ(report.at("cwd"), std::filesystem::canonical(plugin_.folder() / "files").string());
  // Just the three standard descriptors: nothing else that was open in the test process may leak
  // into the child.
  EXPECT_EQ(report.at("fds"), "0,1,2");
  EXPECT_EQ(report.at("stdin"), "/dev/null");
  EXPECT_EQ(report.at("ignored"), "");
  EXPECT_EQ(report.at("blocked"), "");
  EXPECT_EQ(report.at("error-output"), "yes");  // standard error goes to the same log
  EXPECT_EQ(TempDir::read(plugin_.log_path()).find("left from before"), std::string::npos);
}

// A named pipe under the log's name: the start fails as a file failure and starts nothing, even
// with a reader at the pipe's other end (held here, so an open that reached the pipe would not
// wait), and the pipe stays.
TEST_F(ProgramStart, APipeAtTheLogFailsTheStartWithoutWaiting) {
  plugin_.install({"serve"});
  plugin_.remember_run();
  ASSERT_TRUE(make_fifo(plugin_.log_path()));
  // Without O_NONBLOCK, opening a pipe to read would wait for a writer.
  const int reader = ::open(log_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto started = start();
  ::close(reader);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), "StorLoom could not read that file.");
  EXPECT_TRUE(registry_empty());
  EXPECT_EQ(std::filesystem::status(plugin_.log_path()).type(), std::filesystem::file_type::fifo);
}

TEST_F(ProgramStart, ASecondStartAnswersTheRunningProgram) {
  plugin_.install({"serve"});
  plugin_.remember_run();
  auto first = start();
  ASSERT_TRUE(first) << first.error().to_text();
  auto second = start();
  ASSERT_TRUE(second) << second.error().to_text();
  // The same address and token show that the second start was answered from the registry and
  // launched nothing.
  EXPECT_EQ(second->url, first->url);
  EXPECT_EQ(second->token, first->token);
  EXPECT_TRUE(dialogs_.questions().empty());
}

TEST_F(ProgramStart, TwoStartsAtOnceShareOneProgram) {
  // The delay keeps the first start in its readiness wait, so the other one can meet an entry that
  // is still starting. 400 ms stays well below the fixture's limit of 1500.
  plugin_.install({"serve-late", "400"});
  plugin_.remember_run();
  auto a = start_async();
  auto b = start_async();
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first) << first.error().to_text();
  ASSERT_TRUE(second) << second.error().to_text();
  EXPECT_EQ(first->url, second->url);
  EXPECT_EQ(first->token, second->token);
}

TEST_F(ProgramStart, ReadinessAndItsFailures) {
  struct Case {
    const char* mode;
    std::optional<std::string> message;  // none: ready
  };
  const std::string log = log_path();
  // "poll" counts as ready although it never answers 200 to the probes: it gives 405 to the GET
  // and 401 to the POST without a token. The "never" message speaks of 10 seconds whatever the
  // limit, which is 1500 ms here.
  const Case cases[] = {
      {"poll", std::nullopt},
      {"exit3",
       "Tool’s program stopped before it was ready (exit status: 3). What it printed is in " + log +
           "."},
      {"not-found",
       "Something on this computer answered on the port StorLoom gave Tool’s program, but not as "
       "a StorLoom plugin does, so StorLoom stopped the program and kept its key back. What it "
       "printed is in " +
           log + "."},
      {"other",
       "Something on this computer answered on the port StorLoom gave Tool’s program, but not as "
       "a StorLoom plugin does, so StorLoom stopped the program and kept its key back. What it "
       "printed is in " +
           log + "."},
      {"never",
       "Tool’s program did not start within 10 seconds, so StorLoom stopped it. What it "
       "printed is in " +
           log + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    plugin_.install({c.mode});
    // Needed in each round, because the remembered answer holds the arguments and the mode is one
    // of them.
    plugin_.remember_run();
    auto outcome = start();
    if (!c.message) {
      EXPECT_TRUE(outcome) << outcome.error().to_text();
      // Stops the program, or the next case would be answered with this running one instead of
      // launching its own.
      ASSERT_TRUE(plugins::process::stop_program(*registry_, kPluginId));
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_value(),
              CommandError::unavailable("plugins.process", *c.message).to_value());
    EXPECT_TRUE(registry_empty());
    const auto report = plugin_.report();
    ASSERT_TRUE(report.contains("port"));  // what the program printed is kept
    if (std::string(c.mode) == "exit3") {
      EXPECT_NE(TempDir::read(plugin_.log_path()).find("about to fail"), std::string::npos);
    }
  }
}

TEST_F(ProgramStart, ASignalledProgramNamesItsSignal) {
  plugin_.install({"never"});
  plugin_.remember_run();
  // On another thread, so that this one can signal the program while the start still waits for it.
  auto outcome = start_async();
  const pid_t pid = launched_pid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGABRT);
  auto failed = outcome.get();
  ASSERT_FALSE(failed);
  // The searched text ends with the signal's name and leaves out the outer closing bracket, so the
  // message may say more after it.
  EXPECT_NE(failed.error().message().find("before it was ready (signal: 6 (SIGABRT)"),
            std::string::npos)
      << failed.error().message();
}

TEST_F(ProgramStart, AStopDuringTheWaitFailsTheStartAndLeavesNoProcess) {
  // With 60 seconds to get ready, the start cannot time out by itself within the 30 seconds waited
  // for below. If it ends, the stop ended it.
  registry_ = std::make_shared<plugins::PluginProcesses>(short_times(60s));
  plugin_.install({"never"});
  plugin_.remember_run();
  auto outcome = start_async();
  const pid_t pid = launched_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(plugins::process::stop_program(*registry_, kPluginId));
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  auto failed = outcome.get();
  ASSERT_FALSE(failed);
  // A death caused by stop_program reads differently from one by a signal sent from elsewhere, as
  // in the SIGABRT test.
  EXPECT_EQ(failed.error().message(), "Tool’s program was stopped before it was ready.");
  // Stricter than having ended: a zombie can still be signalled, so this holds once the process
  // was reaped too.
  EXPECT_TRUE(gone_now(pid));
  EXPECT_TRUE(registry_empty());
}

TEST_F(ProgramStart, AStopEndsTheProgramAndWhatItStarted) {
  plugin_.install({"family"});
  plugin_.remember_run();
  auto started = start();
  ASSERT_TRUE(started) << started.error().to_text();
  const pid_t program = running_pid(kPluginId);
  // The program flushes this line before it listens, so a start that succeeded guarantees it is in
  // the log.
  const pid_t grandchild = std::stoi(plugin_.report().at("grandchild"));
  ASSERT_TRUE(plugins::process::stop_program(*registry_, kPluginId));
  EXPECT_TRUE(gone_now(program));
  // The grandchild is not a child of this process, so nobody here can reap it. It may linger as a
  // zombie, hence the patient check instead of gone_now().
  EXPECT_TRUE(ends_soon(grandchild));
  EXPECT_TRUE(registry_empty());
  // Nothing held: stopping again answers all the same.
  EXPECT_TRUE(plugins::process::stop_program(*registry_, kPluginId));
}

TEST_F(ProgramStart, TheExitStepEndsEveryProgramBeforeItReturns) {
  // A long limit again, so that the waiting program cannot time out before stop_all reaches it.
  registry_ = std::make_shared<plugins::PluginProcesses>(short_times(60s));
  // The registry finds its programs by plugin id, so the three that share it need ids of their
  // own.
  PluginFixture one("com.acme.one"), two("com.acme.two"), waiting("com.acme.three");
  for (PluginFixture* p : {&one, &two}) {
    p->install({"serve"});
    p->remember_run();
    ASSERT_TRUE(start_program(p->plugins(), p->id(), kProject, dialogs_, *registry_));
  }
  waiting.install({"never"});
  waiting.remember_run();
  auto outcome = std::async(std::launch::async, [&] {
    return start_program(waiting.plugins(), waiting.id(), kProject, dialogs_, *registry_);
  });
  // Waits until the third program is launched, so that stop_all meets two running programs and one
  // still starting.
  const pid_t waiting_pid = launched_pid(waiting.id());
  ASSERT_GT(waiting_pid, 0);
  const pid_t first = running_pid(one.id());
  const pid_t second = running_pid(two.id());

  plugins::process::stop_all(*registry_);
  EXPECT_TRUE(gone_now(first));  // killed and reaped before stop_all returned
  EXPECT_TRUE(gone_now(second));
  EXPECT_TRUE(registry_empty());
  // The program still in its readiness wait was killed at once, well before its time-out.
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  auto failed = outcome.get();
  ASSERT_FALSE(failed);
  // This part is common to the message for a stopped program and the one for a program that died,
  // so either will do.
  EXPECT_NE(failed.error().message().find("before it was ready"), std::string::npos);
  // Checked after get(), when the starting thread is done with its program; the two running ones
  // were checked right after stop_all.
  EXPECT_TRUE(gone_now(waiting_pid));
}

// Unlike the tests above, these do not call remember_run(), so the first start has to ask.
class ProgramConsentRecorded : public ProgramStart {
 protected:
  void SetUp() override {
    plugin_.install({"serve"});
    ASSERT_EQ(plugin_.state().program_answer, std::nullopt);
  }
  // Starts with the dialog held open, runs `meanwhile`, then answers.
  Outcome start_answering(ScriptedDialogs::Answer answer, const std::function<void()>& meanwhile) {
    ScriptedDialogs held(true);
    auto outcome = std::async(std::launch::async, [&] {
      return start_program(plugin_.plugins(), kPluginId, kProject, held, *registry_);
    });
    // The change must come after the question is up, when the start has already read the plugin's
    // state. Made earlier, it would just be part of what the start finds.
    held.wait_for_questions(1);
    meanwhile();
    // The answer comes last, since it lets the start go on and look at what `meanwhile` left.
    held.add_answer(answer);
    return outcome.get();
  }
};

TEST_F(ProgramConsentRecorded, AnAnswerKeepsASwitchMadeWhileTheDialogWasOpen) {
  auto started = start_answering(ScriptedDialogs::Answer::kYes, [&] {
    // Reading, changing and writing are one step under the shared lock, so no other holder of it
    // can write in between and be overwritten.
    std::lock_guard lock(plugins::state_lock());
    auto state = plugin_.state();
    state.enabled_in.push_back("proj-2");
    ASSERT_TRUE(plugins::write_plugin_state(plugin_.folder(), state));
  });
  ASSERT_TRUE(started) << started.error().to_text();
  const auto state = plugin_.state();
  // Both entries survive, so the answer was added to the state as it stood after the dialog and
  // not to a copy from before it.
  EXPECT_EQ(state.enabled_in, (std::vector<std::string>{kProject, "proj-2"}));
  EXPECT_EQ(state.program_answer,
            (plugins::ProgramAnswer{state.package_hash, "./run.sh", {"serve"}, true}));
  // Remembered: the next start after a stop asks nothing.
  ASSERT_TRUE(plugins::process::stop_program(*registry_, kPluginId));
  // This start uses dialogs_, which has no answer waiting, so it can succeed only with the
  // remembered one.
  EXPECT_TRUE(start());
  EXPECT_TRUE(dialogs_.questions().empty());
}

TEST_F(ProgramConsentRecorded, ChangesUnderTheDialogFailTheStartAndRecordNothing) {
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    std::string message;
  };
  // The reinstall keeps command, arguments and switch the same and alters just marker.txt, so it
  // is the files' bytes alone that fail the start.
  const Case cases[] = {
      {"a reinstall with other bytes", [&] { plugin_.install({"serve"}, "two"); },
       "This plugin’s files changed since it was installed. Install it again."},
      {"a switch-off",
       [&] {
         auto state = plugin_.state();
         state.enabled_in.clear();
         ASSERT_TRUE(plugins::write_plugin_state(plugin_.folder(), state));
       },
       "Tool is switched off for this project, so its program did not start."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the case before: it puts the first marker back and switches the plugin on again for
    // the project, without recording an answer.
    plugin_.install({"serve"});
    auto failed = start_answering(ScriptedDialogs::Answer::kYes, c.meanwhile);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.message);
    // The user said yes, but to a package or a switch that no longer stands, so the yes is not
    // kept.
    EXPECT_EQ(plugin_.state().program_answer, std::nullopt);
    EXPECT_TRUE(registry_empty());
  }
}

TEST_F(ProgramConsentRecorded, KeepOffIsRememberedAndAFailedDialogRecordsNothing) {
  auto failed = start_answering(ScriptedDialogs::Answer::kFail, [] {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "StorLoom could not start the plugin’s program.");
  EXPECT_EQ(plugin_.state().program_answer, std::nullopt);

  const std::string kept_off =
      "Tool’s program is kept off on this computer. To be asked again, switch Tool off and on.";
  // start_answering() waits for a question, so getting past this line also shows that the failed
  // dialog did not count as an answer.
  auto refused = start_answering(ScriptedDialogs::Answer::kNo, [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kept_off);
  ASSERT_TRUE(plugin_.state().program_answer);
  EXPECT_FALSE(plugin_.state().program_answer->run);
  // The remembered No refuses this start with the same message and opens no dialog.
  auto again = start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kept_off);
  EXPECT_TRUE(dialogs_.questions().empty());
}

}  // namespace
}  // namespace storloom::testing
