/*
 * Drives commands inside the test process and reads back what they left in the index and on disk.
 * The constructor registers the managed states, and seat_project must run before index, column or
 * files, which work on the seated project. A call goes through start, whose future receives the
 * response, and ok or error then unpacks it. Most helpers record a failed expectation and carry on
 * with an empty result.
 */
#include "save_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <utility>

#include "commands/command_table.h"
#include "fs/revision.h"
#include "index/open_index.h"
#include "platform/scripted_dialogs.h"
#include "shell/managed_states.h"

namespace storloom::testing {

namespace stdfs = std::filesystem;

// app_ takes its folders from temp_, so temp_ must stay declared before it: members are
// initialised in declaration order.
SaveFixture::SaveFixture()
    : app_(std::make_shared<framework::App>(framework::AppFolders::under(temp_.path()),
                                            std::make_shared<platform::ScriptedDialogs>(false))) {
  EXPECT_TRUE(shell::register_managed_states(*app_).has_value());
}

state::AppState& SaveFixture::app_state() { return *app_->state<state::AppState>(); }

stdfs::path SaveFixture::seat_project(std::string_view name) {
  stdfs::create_directories(temp_.path() / name);
  // canonical needs an existing path, hence the folder is created first. The index, the session
  // and files() all use this one resolved root.
  root_ = stdfs::canonical(temp_.path() / name);
  auto database = index::open_index(root_);
  EXPECT_TRUE(database.has_value());
  auto index = std::make_shared<index::ProjectIndex>(std::move(*database));
  auto old = app_state().replace_session(std::make_unique<state::ProjectSession>(root_, index));
  EXPECT_TRUE(old.has_value());
  return root_;
}

// Asks the open session each time instead of keeping a pointer, so seating another project changes
// the answer.
std::shared_ptr<index::ProjectIndex> SaveFixture::index() {
  auto access = state::require_project(app_state());
  EXPECT_TRUE(access.has_value());
  return access ? access->index : nullptr;
}

std::future<framework::Response> SaveFixture::start(std::string_view command, json::Value args) {
  // The resolver shares ownership of the promise, which therefore outlives this function when the
  // answer comes later. It may answer once; a second set_value would throw.
  auto promise = std::make_shared<std::promise<framework::Response>>();
  auto future = promise->get_future();
  framework::InvokeRequest request{.command = std::string(command),
                                   .payload = std::move(args),
                                   .app = app_,
                                   .resolver = [promise](framework::Response response) {
                                     promise->set_value(std::move(response));
                                   }};
  EXPECT_TRUE(commands::invoke_handler(std::move(request))) << command;
  return future;
}

framework::Response SaveFixture::call(std::string_view command, json::Value args) {
  return start(command, std::move(args)).get();
}

json::Value SaveFixture::ok(const framework::Response& response) {
  if (!response.has_value()) {
    ADD_FAILURE() << "refused: " << json::value_to_string(response.error());
    return {};
  }
  // An answer arrives as JSON text and needs parsing, while a refusal already holds a value.
  auto value = json::parse_strict(*response);
  EXPECT_TRUE(value.has_value()) << *response;
  return value.value_or(json::Value());
}

json::Value SaveFixture::error(const framework::Response& response) {
  if (response.has_value()) {
    ADD_FAILURE() << "answered: " << *response;
    return {};
  }
  return response.error();
}

std::vector<std::string> SaveFixture::column(std::string_view sql, std::string_view parameter) {
  std::vector<std::string> texts;
  auto database = index()->lock();
  EXPECT_TRUE(database.has_value());
  if (!database) return texts;
  auto statement = (*database)->prepare(sql);
  EXPECT_TRUE(statement.has_value()) << sql;
  if (!statement) return texts;
  // Binds only when the statement has the placeholder, so a query without one can leave the
  // parameter at its default.
  if (sql.find("?1") != std::string_view::npos) statement->bind(1, parameter);
  for (;;) {
    auto row = statement->step();
    EXPECT_TRUE(row.has_value());
    // A failed step and the end of the rows both stop here; after a failure the rows read so far
    // are returned.
    if (!row || !*row) break;
    texts.push_back(statement->text(0));
  }
  return texts;
}

std::map<std::string, std::string> SaveFixture::files() const {
  std::map<std::string, std::string> entries;
  for (auto it = stdfs::recursive_directory_iterator(root_);
       it != stdfs::recursive_directory_iterator(); ++it) {
    std::string key = it->path().lexically_relative(root_).string();
    if (key == ".storloom") {
      // Without this the next increment would descend into the folder. The key is a whole relative
      // path, so only a .storloom directly below the root is skipped.
      it.disable_recursion_pending();
      continue;
    }
    // Tested before is_directory, which follows links and would record a link to a folder as "/",
    // losing its target.
    if (it->is_symlink()) {
      entries[key] = "-> " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[key] = "/";
    } else {
      entries[key] = TempDir::read(it->path());
    }
  }
  return entries;
}

std::string token_of(const stdfs::path& path) {
  auto revision = fs::revision_of(path);
  EXPECT_TRUE(revision.has_value()) << path;
  return revision.value_or("");
}

std::error_code CoarseClockOps::rename(const stdfs::path& from, const stdfs::path& to) {
  struct stat old {};
  // Read before the rename, since afterwards the replaced file's time can no longer be had from
  // this path. A target that was not there leaves the new file's own time alone.
  const bool replacing = ::stat(to.c_str(), &old) == 0;
  if (std::error_code error = FileOps::rename(from, to)) return error;
  if (replacing) {
    // The access time is left as it is; only the modification time goes back, so a file replaced
    // at second 101 still shows the old file's 100.
    const timespec times[2] = {{0, UTIME_OMIT}, old.st_mtim};
    EXPECT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
  }
  return {};
}

}  // namespace storloom::testing
