// A plugin's program for the tests, one behaviour per mode (argv[1]):
//   serve          reports what it got (see report()), then answers as a plugin does
//   serve-late MS  the same after waiting MS milliseconds before it listens
//   family         starts a child of its own (its pid in the log as "grandchild=PID"), then serves
//   exit3          prints "about to fail" and exits with status 3
//   not-found      answers 404 to everything
//   never          never listens
//   poll           answers 405 to GET and 401 to a POST without the token
//   other          answers 200 with another protocol
// The log lines are "key=value". Served requests with "authorization: Bearer {token}" to
// POST /storloom get {"ok":true}, others 401. CORS answers allow the request's origin (any
// origin), and each preflight is logged as "preflight=ORIGIN ASKED-HEADERS".
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void report() {
  std::printf("port=%s\ntoken=%s\npath=%s\n", env("STORLOOM_PLUGIN_PORT").c_str(),
              env("STORLOOM_PLUGIN_TOKEN").c_str(), env("PATH").c_str());
  char cwd[4096];
  std::printf("cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  std::string fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
      fds += std::string(fds.empty() ? "" : ",") + entry->d_name;
    }
    closedir(dir);
  }
  std::printf("fds=%s\n", fds.c_str());
  char target[4096] = {};
  const ssize_t n = readlink("/proc/self/fd/0", target, sizeof target - 1);
  std::printf("stdin=%s\n", n > 0 ? target : "?");
  std::string ignored;
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, nullptr, &blocked);
  std::string masked;
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction action {};
    if (sigaction(s, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      ignored += std::to_string(s) + ",";
    }
    if (sigismember(&blocked, s) == 1) masked += std::to_string(s) + ",";
  }
  std::printf("ignored=%s\nblocked=%s\n", ignored.c_str(), masked.c_str());
  std::fprintf(stderr, "error-output=yes\n");
  std::fflush(nullptr);
}

std::string reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra + "\r\n" + body;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of a header (`name` in lower case) in the request head, as sent; or empty text.
std::string header(const std::string& head, const std::string& name) {
  const std::size_t at = lower(head).find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  std::size_t from = at + name.size() + 3;
  while (from < head.size() && head[from] == ' ') ++from;
  return head.substr(from, head.find("\r\n", from) - from);
}

std::string answer(const std::string& mode, const std::string& request) {
  const std::string head = request.substr(0, request.find("\r\n\r\n"));
  const bool get = request.starts_with("GET ");
  const std::string origin = header(head, "origin");
  const std::string cors = "Access-Control-Allow-Origin: " + (origin.empty() ? "*" : origin) +
                           "\r\nVary: Origin\r\nAccess-Control-Allow-Headers: authorization, "
                           "content-type\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n";
  if (mode == "not-found") return reply(404, "no");
  if (mode == "other") return reply(200, R"({"protocol":"something-else/1"})");
  if (request.starts_with("OPTIONS ")) {
    std::printf("preflight=%s %s\n", origin.c_str(),
                header(head, "access-control-request-headers").c_str());
    std::fflush(stdout);
    return reply(204, "", cors);
  }
  if (mode == "poll" || !get) {
    if (get) return reply(405, "");
    const std::string token = env("STORLOOM_PLUGIN_TOKEN");
    const std::string authorization = header(head, "authorization");
    if (token.empty() || lower(authorization.substr(0, 7)) != "bearer " ||
        authorization.substr(7) != token) {
      return reply(401, "", cors);
    }
    return reply(200, R"({"ok":true})", cors + "Content-Type: application/json\r\n");
  }
  return reply(200, R"({"protocol":"storloom-plugin/1"})", cors);
}

[[noreturn]] void serve(const std::string& mode) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(env("STORLOOM_PLUGIN_PORT").c_str())));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 16) != 0) {
    std::perror("listen");
    std::exit(4);
  }
  for (;;) {
    const int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    std::string request;
    char buffer[4096];
    for (;;) {
      const std::size_t end = request.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t at = lower(request).find("content-length:");
        const std::size_t length =
            at == std::string::npos ? 0 : std::strtoul(request.c_str() + at + 15, nullptr, 10);
        if (request.size() >= end + 4 + length) break;
      }
      const ssize_t got = read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string out = answer(mode, request);
    (void)!write(connection, out.data(), out.size());
    close(connection);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "serve";
  report();
  if (mode == "exit3") {
    std::printf("about to fail\n");
    return 3;
  }
  if (mode == "never") {
    for (;;) pause();
  }
  if (mode == "serve-late") {
    std::this_thread::sleep_for(std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 300));
  }
  if (mode == "family") {
    const pid_t child = fork();
    if (child == 0) {
      for (;;) pause();
    }
    std::printf("grandchild=%d\n", static_cast<int>(child));
    std::fflush(stdout);
  }
  serve(mode);
}
