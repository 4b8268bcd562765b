/*
 * Puts the standard descriptors and SIGPIPE in order, runs a callable on a thread whose stack size
 * the caller picks, and closes descriptors in bulk. The threaded run hands the new thread one job
 * record that lives on the caller's stack, and the thread leaves a failure text in it. The join
 * keeps that record alive long enough and makes the text readable afterwards.
 */
#include "shell/start.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace storloom::shell {
namespace {

struct ThreadJob {
  const std::function<void()>* body;
  std::optional<std::string> failure;
};

// An exception that left a thread's start function would end the process, so both handlers turn it
// into text.
void* run_job(void* raw) {
  auto* job = static_cast<ThreadJob*>(raw);
  try {
    (*job->body)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown exception";
  }
  return nullptr;
}

std::string size_text(std::size_t bytes) {
  // 8388608 gives "8MiB", while 1000000 is no whole multiple and gives "1000000 bytes".
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + "MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free descriptor is `fd` itself, since those below it are open by now.
      int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

std::expected<void, StackThreadFailure> run_with_stack(std::size_t stack_bytes,
                                                       const std::function<void()>& body) {
  ThreadJob job{&body, std::nullopt};
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  int rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  // The pthread calls return their error code, so rc feeds strerror directly; a refused stack size
  // skips the creation.
  if (rc == 0) rc = ::pthread_create(&thread, &attr, run_job, &job);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(StackThreadFailure{
        "unable to create thread with " + size_text(stack_bytes) + " stack: " + std::strerror(rc),
        false});
  }
  ::pthread_join(thread, nullptr);
  if (job.failure) return std::unexpected(StackThreadFailure{*job.failure, true});
  return {};
}

void close_descriptors_from(int lowest) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0u, 0u) == 0) return;
#endif
  struct rlimit limit {};
  long top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                 ? static_cast<long>(limit.rlim_cur)
                 : 65536;
  for (long fd = lowest; fd < top; ++fd) ::close(static_cast<int>(fd));
}

}  // namespace storloom::shell
