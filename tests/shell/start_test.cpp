#include "shell/start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace storloom::shell {
namespace {

// Runs `check` in a forked child; the child's exit status is its verdict (0 for success), so a
// change to the process (closed streams, signal dispositions) never touches the test runner.
int in_child(const std::function<int()>& check) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(check());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string link_of(int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

TEST(PrepareProcess, ReopensClosedStandardStreamsOnDevNull) {
  EXPECT_EQ(in_child([] {
              ::close(0);
              ::close(2);
              shell::prepare_process();
              if (link_of(0) != "/dev/null") return 1;
              if (link_of(2) != "/dev/null") return 2;
              // The next file opened must not land on a standard stream.
              int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
              return fd > 2 ? 0 : 3;
            }),
            0);
}

TEST(PrepareProcess, LeavesOpenStreamsAlone) {
  EXPECT_EQ(in_child([] {
              std::string before = link_of(1);
              shell::prepare_process();
              return link_of(1) == before ? 0 : 1;
            }),
            0);
}

TEST(PrepareProcess, AWriteToAPipeWithoutReaderFailsInsteadOfKilling) {
  EXPECT_EQ(in_child([] {
              shell::prepare_process();
              int fds[2];
              if (::pipe(fds) != 0) return 1;
              ::close(fds[0]);
              ssize_t n = ::write(fds[1], "x", 1);
              return n == -1 && errno == EPIPE ? 0 : 2;
            }),
            0);
}

// The main thread's name is the one ps, top, pgrep and killall show for the process: it stays the
// program's name (as the kernel keeps it, 15 bytes at most).
TEST(PrepareProcess, LeavesTheMainThreadTheProgramsName) {
  EXPECT_EQ(in_child([] {
              shell::prepare_process();
              char name[16] = {};
              ::pthread_getname_np(::pthread_self(), name, sizeof name);
              return std::string(program_invocation_short_name).substr(0, 15) == name ? 0 : 1;
            }),
            0);
}

TEST(RunWithStack, RunsTheBodyOnAThreadWithTheAskedStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  pthread_t caller = ::pthread_self();
  auto result = shell::run_with_stack(shell::kContextStackBytes, [&] {
    pthread_attr_t attr;
    ::pthread_getattr_np(::pthread_self(), &attr);
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
    other_thread = !::pthread_equal(caller, ::pthread_self());
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, shell::kContextStackBytes);
}

TEST(RunWithStack, ReportsABodyThatThrowsAndAThreadThatCannotStart) {
  auto thrown = shell::run_with_stack(shell::kContextStackBytes,
                                      [] { throw std::runtime_error("bad version"); });
  ASSERT_FALSE(thrown.has_value());
  EXPECT_TRUE(thrown.error().body_failed);
  EXPECT_EQ(thrown.error().text, "bad version");

  // A stack size below the system's minimum cannot be given to a thread.
  auto refused = shell::run_with_stack(1, [] {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().body_failed);
  EXPECT_TRUE(refused.error().text.starts_with("unable to create thread with 1 bytes stack: "))
      << refused.error().text;
  EXPECT_TRUE(shell::run_with_stack(shell::kContextStackBytes, [] {}).has_value());
}

TEST(CloseDescriptorsFrom, ClosesInheritableDescriptorsInAChild) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  EXPECT_EQ(in_child([&] {
              shell::close_descriptors_from(3);
              if (::fcntl(fds[0], F_GETFD) != -1 || errno != EBADF) return 1;
              if (::fcntl(fds[1], F_GETFD) != -1 || errno != EBADF) return 2;
              return ::fcntl(1, F_GETFD) != -1 ? 0 : 3;
            }),
            0);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace storloom::shell
