/*
 * Checks how one launch finds another over a Unix socket and passes it a link. The tests follow
 * the path of a launch: instance_folder picks a private folder, InstanceServer::claim takes the
 * socket in it, serve starts delivering, and hand_off_url or raw bytes from send_raw reach the
 * Received collector. plan_launch is then tested as the decision over these parts. Delivery
 * happens off the test thread, so tests wait for a count of URLs, and often send a marker last to
 * prove that nothing else was delivered before it.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace storloom::shell {
namespace {

namespace fs = std::filesystem;
using storloom::testing::TempDir;

// URLs the server handed on, for the test thread to wait on.
class Received {
 public:
  // The callback runs on the server's side while the test thread waits, hence the lock around the
  // list and the wake-up after each URL.
  shell::InstanceServer::Deliver deliver() {
    return [this](std::string url) {
      std::lock_guard lock(mutex_);
      urls_.push_back(std::move(url));
      changed_.notify_all();
    };
  }
  // Returns the whole list once it holds at least count URLs, or whatever has arrived after 30
  // seconds. A lost URL therefore shows up as a mismatch in the caller's comparison instead of a
  // hang, and an extra one that is already there is visible too.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return urls_.size() >= count; });
    return urls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> urls_;
};

// Opens a plain connection without the checks a real hand-off may make first. Answers the
// descriptor, which the caller must close, or -1 if nobody accepts connections at that path.
int connect_raw(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the structure was zeroed, so the path stays
  // terminated.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes as a launch would and answers what the instance wrote back.
std::string send_raw(const fs::path& socket, const std::string& bytes) {
  int fd = connect_raw(socket);
  // Kept apart from the empty string, which means that the connection worked but the instance
  // wrote nothing back.
  if (fd < 0) return "<no connection>";
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the test process when the instance hangs up early.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed send is not the end of the exchange: the answer, possibly empty, is still read
    // below.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Sending has been shut down by now, so the instance sees the end of the message while its
  // answer can still come back. Reading goes on until the instance closes its side or an error
  // occurs.
  std::string answer;
  char buffer[64];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  ::close(fd);
  return answer;
}

// One state of the file system and environment, with the verdict expected from instance_folder.
struct FolderCase {
  const char* name;
  // Prepares the folder the rule should look at; answers XDG_RUNTIME_DIR's value (or none).
  std::function<std::optional<std::string>(const fs::path& base)> prepare;
  bool accepted;
  // Looked at when the folder is refused; accepted cases leave it empty.
  const char* refusal;  // part of the refusal text
};

class InstanceFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(InstanceFolderTest, OnlyAPrivateFolderOfTheUserIsUsed) {
  const FolderCase& c = GetParam();
  TempDir dir;
  // Runs before the call under test, since it creates the folder, link or file that the rule has
  // to judge.
  auto runtime = c.prepare(dir.path());
  std::optional<std::string_view> runtime_view;
  if (runtime) runtime_view = *runtime;
  // The temporary folder serves as the base for the fallback, so the real system-wide one is not
  // touched.
  auto folder = shell::instance_folder(runtime_view, dir.path(), ::geteuid());
  if (c.accepted) {
    ASSERT_TRUE(folder.has_value()) << folder.error();
    struct stat status {};
    // lstat does not follow links, so a symbolic link to a folder would fail the check below.
    ASSERT_EQ(::lstat(folder->c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // No permission bit may be left for group or others. A mode of 0755 would give 055 here, 0700
    // gives 0.
    EXPECT_EQ(status.st_mode & 077, 0u);
    // An empty variable is treated like an unset one: both lead to the fallback folder named after
    // the user id.
    if (runtime && !runtime->empty()) {
      EXPECT_EQ(*folder, fs::path(*runtime));
    } else {
      EXPECT_EQ(*folder, dir.path() / ("storloom-" + std::to_string(::geteuid())));
    }
  } else {
    ASSERT_FALSE(folder.has_value()) << *folder;
    EXPECT_NE(folder.error().find(c.refusal), std::string::npos) << folder.error();
  }
}

// The mode is set in a second step because the mode of a newly created folder depends on the
// process's umask; chmod makes it exact.
fs::path private_dir(const fs::path& path, mode_t mode = 0700) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
  return path;
}
// Must spell the same path that instance_folder derives from the base, or the prepared folder
// would go unnoticed and a fresh one be created instead.
std::string fallback(const fs::path& base) {
  return (base / ("storloom-" + std::to_string(::geteuid()))).string();
}

// Each refused case breaks one rule and keeps the others, so the refusal text shows which check
// spoke. A relative path is refused outright and does not lead to the fallback, unlike an empty
// one.
INSTANTIATE_TEST_SUITE_P(
    RuntimeFolderAndFallback, InstanceFolderTest,
    ::testing::Values(
        FolderCase{"RuntimeFolder",
                   [](const fs::path& b) { return private_dir(b / "run").string(); }, true, ""},
        FolderCase{"FallbackCreatedPrivate", [](const fs::path&) { return std::nullopt; }, true,
                   ""},
        FolderCase{"EmptyRuntimeMeansFallback", [](const fs::path&) { return std::string(); }, true,
                   ""},
        FolderCase{"FallbackFoundPrivate",
                   [](const fs::path& b) {
                     // A private folder that already exists, as after an earlier launch, is used
                     // again.
                     private_dir(fallback(b));
                     return std::nullopt;
                   },
                   true, ""},
        FolderCase{"RelativeRuntimeRefused", [](const fs::path&) { return std::string("run"); },
                   false, "not an absolute path"},
        FolderCase{"RuntimeOpenToOthers",
                   [](const fs::path& b) { return private_dir(b / "run", 0755).string(); }, false,
                   "open to other users"},
        FolderCase{"FallbackOpenToOthers",
                   [](const fs::path& b) {
                     private_dir(fallback(b), 0777);
                     return std::nullopt;
                   },
                   false, "open to other users"},
        FolderCase{"FallbackIsALink",
                   [](const fs::path& b) {
                     // The link's target is itself a private folder of the user, so being a link
                     // is the one thing that can get it refused.
                     fs::create_directory_symlink(private_dir(b / "elsewhere"), fallback(b));
                     return std::nullopt;
                   },
                   false, "symbolic link"},
        FolderCase{"FallbackIsAFile",
                   [](const fs::path& b) {
                     std::FILE* f = std::fopen(fallback(b).c_str(), "w");
                     std::fclose(f);
                     return std::nullopt;
                   },
                   false, "not a folder"},
        FolderCase{"FallbackOfAnotherUser",
                   [](const fs::path& b) {
                     auto path = private_dir(fallback(b));
                     // The mode stays 0700, so the owner alone is wrong. Giving a folder to
                     // another user needs root rights, without which this expectation fails; -1
                     // leaves the group as it is.
                     EXPECT_EQ(::chown(path.c_str(), ::geteuid() + 4242, -1), 0);
                     return std::nullopt;
                   },
                   false, "belongs to another user"}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts each test with a served instance in a folder of its own.
class HandOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Claiming takes the socket but delivers nothing yet; that begins with serve, which gets the
    // collector's callback.
    auto claimed = shell::InstanceServer::claim(place_);
    ASSERT_TRUE(claimed.has_value()) << claimed.error().text;
    server_ = std::move(*claimed);
    server_->serve(received_.deliver());
  }

  TempDir dir_;
  // Initialised from dir_, so it has to be declared after it.
  shell::InstancePlace place_ = shell::InstancePlace::in(dir_.path());
  std::unique_ptr<shell::InstanceServer> server_;
  Received received_;
};

TEST_F(HandOffTest, UrlReachesTheInstanceWithItsSchemeLowerCased) {
  EXPECT_EQ(shell::hand_off_url(place_, "StorLoom://Open/Scene?id=A%20b"),
            HandOffResult::kDelivered);
  // The scheme alone changes, from "StorLoom" to "storloom". The capitals in "Open/Scene" and the
  // escape "%20" arrive as they were sent.
  EXPECT_EQ(received_.wait_for(1), std::vector<std::string>{"storloom://Open/Scene?id=A%20b"});
  struct stat status {};
  ASSERT_EQ(::lstat(place_.socket.c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  // Read and write for the owner and nothing for others, in addition to the folder's own
  // protection.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(HandOffTest, SecondClaimFindsTheLiveInstance) {
  auto second = shell::InstanceServer::claim(place_);
  ASSERT_FALSE(second.has_value());
  // Tells "another instance is running" apart from other reasons why a claim can fail, such as a
  // foreign file in the socket's place.
  EXPECT_TRUE(second.error().held_by_instance);
  // The probe did not disturb the instance.
  EXPECT_EQ(shell::hand_off_url(place_, "storloom:after"), shell::HandOffResult::kDelivered);
  EXPECT_EQ(received_.wait_for(1), std::vector<std::string>{"storloom:after"});
}

struct MessageCase {
  const char* name;
  std::string bytes;
  // A message that is taken is answered with "ok" and delivered; a refused one gets no answer and
  // is not delivered.
  bool taken;
};

// Adds the parameter through WithParamInterface because HandOffTest already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class HandOffMessageTest : public HandOffTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(HandOffMessageTest, OnlyBoundedUtf8WithASchemeIsTaken) {
  const MessageCase& c = GetParam();
  EXPECT_EQ(send_raw(place_.socket, c.bytes), c.taken ? "ok" : "");
  // Messages are taken one at a time, so once this one arrives the first has been judged.
  EXPECT_EQ(send_raw(place_.socket, "storloom:marker"), "ok");
  // Counts the marker as well: two URLs when the message is taken, the marker alone when it is
  // refused.
  auto urls = received_.wait_for(c.taken ? 2 : 1);
  std::vector<std::string> expected;
  if (c.taken) expected.push_back(c.bytes);
  expected.push_back("storloom:marker");
  EXPECT_EQ(urls, expected);
}

// "storloom:" is 9 bytes long, so kMaxHandOffBytes - 9 letters fill the limit exactly and one more
// letter goes over it. The bytes "\xc0\xaf" can't occur in valid UTF-8. A scheme must be there and
// may not begin with a digit.
INSTANTIATE_TEST_SUITE_P(
    Messages, HandOffMessageTest,
    ::testing::Values(MessageCase{"Plain", "storloom://open/x", true},
                      MessageCase{"AtTheLimit",
                                  "storloom:" + std::string(shell::kMaxHandOffBytes - 9, 'a'),
                                  true},
                      MessageCase{"OverTheLimit",
                                  "storloom:" + std::string(shell::kMaxHandOffBytes - 8, 'a'),
                                  false},
                      MessageCase{"NotUtf8", "storloom:\xc0\xaf", false},
                      MessageCase{"NoScheme", "//open/x", false},
                      MessageCase{"SchemeStartsWithDigit", "1storloom:x", false},
                      MessageCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstanceClaim, StaleSocketLeftByACrashIsReplaced) {
  TempDir dir;
  shell::InstancePlace place = shell::InstancePlace::in(dir.path());
  {
    // A socket bound and never served: what a crashed instance leaves behind.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, place.socket.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket's file, and closing the descriptor does not remove it. What remains
    // is a path that exists but refuses connections.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  // The leftover file must not be mistaken for a running instance; the sender learns that nobody
  // is there.
  EXPECT_EQ(shell::hand_off_url(place, "storloom:x"), shell::HandOffResult::kNoInstance);
  auto claimed = shell::InstanceServer::claim(place);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().text;
  Received received;
  (*claimed)->serve(received.deliver());
  // The same link that found no instance before now gets through, so the claim has put a working
  // socket at the same path.
  EXPECT_EQ(shell::hand_off_url(place, "storloom:x"), shell::HandOffResult::kDelivered);
  EXPECT_EQ(received.wait_for(1), std::vector<std::string>{"storloom:x"});
}

TEST(InstanceClaim, AFileInTheSocketsPlaceIsNeverRemoved) {
  TempDir dir;
  shell::InstancePlace place = shell::InstancePlace::in(dir.path());
  // Puts an ordinary file under the socket's name. Unlike a stale socket it is not the program's
  // to delete, so the claim has to fail.
  dir.write(place.socket.filename().string(), "someone's data");
  auto claimed = shell::InstanceServer::claim(place);
  ASSERT_FALSE(claimed.has_value());
  EXPECT_FALSE(claimed.error().held_by_instance);
  // The content is compared as well, so a file that was removed and made anew, or emptied, would
  // be noticed.
  EXPECT_EQ(TempDir::read(place.socket), "someone's data");
}

TEST(InstanceClaim, AnotherUsersConnectionIsRefused) {
  TempDir dir;
  // Open the way for another user; only the credentials check is left to keep it out.
  ::chmod(dir.path().c_str(), 0755);
  shell::InstancePlace place = shell::InstancePlace::in(dir.path());
  auto claimed = shell::InstanceServer::claim(place);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().text;
  ::chmod(place.socket.c_str(), 0666);
  // Connecting to a Unix socket on Linux needs write permission on its file. With the wider modes
  // set above, another user can connect, and a refusal has to come from the instance itself.
  Received received;
  (*claimed)->serve(received.deliver());

  // The user is switched in a child process, because the change can't be undone there and the
  // parent has to go on as the original user.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user id is given up, the process no longer has the right to
    // change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // The child reports through its exit status: 0 for a connection without an answer, which is
    // the wanted refusal, 1 if the instance answered, 2 if no connection was made and 3 if the
    // switch of user failed. _exit keeps the child from running the test program's own clean-up.
    std::string answer = send_raw(place.socket, "storloom:from-nobody");
    ::_exit(answer == "<no connection>" ? 2 : answer.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "the test must run as root to switch users";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's link was not refused after connecting";

  // The instance keeps serving its own user after the refusal, and the list below would also show
  // the other user's link had it been delivered first.
  EXPECT_EQ(shell::hand_off_url(place, "storloom:mine"), shell::HandOffResult::kDelivered);
  EXPECT_EQ(received.wait_for(1), std::vector<std::string>{"storloom:mine"});
}

struct LaunchCase {
  const char* name;
  bool instance_running;
  std::vector<std::string> arguments;
  // A value means that the launch is finished and should end with that status; no value means that
  // it goes on to run.
  std::optional<int> exit_status;
  // Whether the plan holds a server, which makes this launch the instance that later ones find.
  bool claims_socket;
  // The link this launch has to open itself because there was no instance to take it.
  std::optional<std::string> pending;
  std::vector<std::string> delivered;  // to the running instance
};

class LaunchPlanTest : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchPlanTest, DecidesBetweenHandingOffAndRunning) {
  const LaunchCase& c = GetParam();
  TempDir dir;
  shell::InstancePlace place = shell::InstancePlace::in(dir.path());
  std::unique_ptr<shell::InstanceServer> running;
  Received received;
  if (c.instance_running) {
    running = std::move(*shell::InstanceServer::claim(place));
    running->serve(received.deliver());
  }
  // Runs the whole decision against a real socket; the checks below compare the plan with the
  // case, then what actually arrived.
  shell::LaunchPlan plan = shell::plan_launch(c.arguments, place);
  EXPECT_EQ(plan.exit_status, c.exit_status);
  EXPECT_EQ(plan.server != nullptr, c.claims_socket);
  EXPECT_EQ(plan.pending_url, c.pending);
  if (running) {
    // A marker behind whatever the launch sent shows everything it sent has arrived.
    ASSERT_EQ(shell::hand_off_url(place, "storloom:marker"), shell::HandOffResult::kDelivered);
    auto expected = c.delivered;
    // Comparing the whole list, with the marker at its end, also proves the cases in which nothing
    // should have been sent.
    expected.push_back("storloom:marker");
    EXPECT_EQ(received.wait_for(expected.size()), expected);
  }
  if (plan.server) {
    // A non-null server is not enough: once served, it must take a link from the next launch.
    Received mine;
    plan.server->serve(mine.deliver());
    EXPECT_EQ(shell::hand_off_url(place, "storloom:next"), shell::HandOffResult::kDelivered);
    EXPECT_EQ(mine.wait_for(1), std::vector<std::string>{"storloom:next"});
  }
}

// With an instance running, "STORLOOM:Go" arrives there as "storloom:Go" and the launch ends with
// 0. A bad link also ends with 0 but delivers nothing, while a launch without a link runs on
// beside the instance without a server. Alone, a launch claims the socket in each case here and
// keeps a valid link as pending. "--open-url" counts directly after the program path; behind "/p"
// it is ignored.
INSTANTIATE_TEST_SUITE_P(Launches, LaunchPlanTest,
                         ::testing::Values(LaunchCase{"LinkToRunningInstance",
                                                      true,
                                                      {"storloom", "--open-url", "STORLOOM:Go"},
                                                      0,
                                                      false,
                                                      std::nullopt,
                                                      {"storloom:Go"}},
                                           LaunchCase{"FirstLaunchByLink",
                                                      false,
                                                      {"storloom", "--open-url", "storloom://a"},
                                                      std::nullopt,
                                                      true,
                                                      "storloom://a",
                                                      {}},
                                           LaunchCase{"PlainLaunchAlone",
                                                      false,
                                                      {"storloom", "/project"},
                                                      std::nullopt,
                                                      true,
                                                      std::nullopt,
                                                      {}},
                                           LaunchCase{"PlainLaunchBesideAnInstance",
                                                      true,
                                                      {"storloom"},
                                                      std::nullopt,
                                                      false,
                                                      std::nullopt,
                                                      {}},
                                           LaunchCase{"BadLinkToRunningInstance",
                                                      true,
                                                      {"storloom", "--open-url", "no scheme"},
                                                      0,
                                                      false,
                                                      std::nullopt,
                                                      {}},
                                           LaunchCase{"BadLinkAlone",
                                                      false,
                                                      {"storloom", "--open-url", ":x"},
                                                      std::nullopt,
                                                      true,
                                                      std::nullopt,
                                                      {}},
                                           LaunchCase{"OptionWithoutLinkAlone",
                                                      false,
                                                      {"storloom", "--open-url"},
                                                      std::nullopt,
                                                      true,
                                                      std::nullopt,
                                                      {}},
                                           LaunchCase{
                                               "OptionLaterIsNotALink",
                                               false,
                                               {"storloom", "/p", "--open-url", "storloom:x"},
                                               std::nullopt,
                                               true,
                                               std::nullopt,
                                               {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LaunchPlan, WithoutAPrivateFolderTheLaunchRunsAndKeepsItsLink) {
  std::vector<std::string> arguments{"storloom", "--open-url", "storloom:x"};
  // An error in place of the folder stands for a refused instance_folder. The launch must still
  // run: it can't hand off or claim a socket, so it keeps the link to open itself.
  shell::LaunchPlan plan = shell::plan_launch(arguments, std::unexpected(std::string("no folder")));
  EXPECT_FALSE(plan.exit_status.has_value());
  EXPECT_EQ(plan.server, nullptr);
  EXPECT_EQ(plan.pending_url, "storloom:x");
}

}  // namespace
}  // namespace storloom::shell
