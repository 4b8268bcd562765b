// Revealing a take on a session bus this test runs itself: a file manager that owns the name gets
// the file's URI; without one, the program in xdg-open's place gets the file's folder.
#include "platform/reveal.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "support/temp_dir.h"

namespace storloom::platform {
namespace {

namespace stdfs = std::filesystem;
// Upper bound for one wait. Waits end as soon as their condition holds, so only a failing test
// spends all of it.
constexpr auto kPatience = std::chrono::seconds(20);

// A private bus daemon: no service folders, so nothing can be started for a name.
class Bus {
 public:
  // Returns once the daemon has printed its address or closed its output. If it could not start or
  // printed nothing, address() stays empty, which callers check before they use the bus.
  explicit Bus(const stdfs::path& folder) {
    const stdfs::path config = folder / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << folder.string()
                          << "</listen><policy context=\"default\"><allow send_destination=\"*\"/>"
                             "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>";
    // With --nofork the daemon stays the direct child, so the kill and wait in the destructor
    // reach the right process. Descriptor 1 is its standard output, read below.
    auto child = ChildProcess::start(
        {"/usr/bin/dbus-daemon",
         {"--config-file=" + config.string(), "--nofork", "--print-address=1"}});
    if (!child) return;
    daemon_.emplace(std::move(*child));
    char c = 0;
    while (::read(daemon_->output().get(), &c, 1) == 1 && c != '\n') address_ += c;
  }
  // Waiting after the signal makes sure the daemon has ended before the fixture removes the folder
  // that holds its socket.
  ~Bus() {
    if (daemon_) {
      daemon_->kill(SIGTERM);
      (void)daemon_->wait();
    }
  }
  const std::string& address() const { return address_; }

 private:
  std::optional<ChildProcess> daemon_;
  std::string address_;
};

// Owns org.freedesktop.FileManager1 and keeps the URIs of every ShowItems call it receives.
class FileManager {
 public:
  explicit FileManager(const std::string& address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ == nullptr) return;
    // The filter goes in before the name is requested, so a ShowItems call sent as soon as the
    // name has an owner is not missed. GDBus runs it on its own worker thread, hence the mutex
    // around uris_.
    g_dbus_connection_add_filter(connection_, &FileManager::filter, this, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // Without a reply ownership_ keeps its 0, and owns_name() is false just as when another
    // connection holds the name.
    if (owned != nullptr) {
      g_variant_get(owned, "(u)", &ownership_);
      g_variant_unref(owned);
    }
  }
  ~FileManager() {
    if (connection_ != nullptr) {
      // Closing the connection also makes the bus give up the name.
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  bool owns_name() const { return ownership_ == 1; }  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER

  // Gives an empty list when patience runs out, so the caller's comparison fails instead of
  // hanging. A call that came in before the wait began is seen at once, since the condition is
  // tested first.
  std::vector<std::string> wait_for_uris() {
    std::unique_lock lock(mutex_);
    received_.wait_for(lock, kPatience, [&] { return !uris_.empty(); });
    return uris_;
  }

 private:
  // Watches the raw incoming messages, so no object has to be exported for the call to be seen.
  // The message is returned unchanged, which passes it on to GDBus's normal handling.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer self) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_member(message), "ShowItems") == 0 &&
        g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.FileManager1") == 0) {
      auto* manager = static_cast<FileManager*>(self);
      GVariant* body = g_dbus_message_get_body(message);
      std::vector<std::string> uris;
      // The type must match before unpacking, as g_variant_get does not accept a format that
      // differs from the value. A body of another shape leaves the list empty, and the waiter
      // keeps waiting.
      if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(ass)"))) {
        GVariantIter* iter = nullptr;
        const gchar* startup = nullptr;
        // The & in the format borrows strings from the body instead of copying them, so only the
        // iterator needs freeing and each URI is copied into the vector.
        g_variant_get(body, "(as&s)", &iter, &startup);
        const gchar* uri = nullptr;
        while (g_variant_iter_loop(iter, "&s", &uri)) uris.emplace_back(uri);
        g_variant_iter_free(iter);
      }
      std::lock_guard lock(manager->mutex_);
      // The list is replaced, not extended: uris_ holds the URIs of the latest call.
      manager->uris_ = std::move(uris);
      manager->received_.notify_all();
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  guint32 ownership_ = 0;
  std::mutex mutex_;
  std::condition_variable received_;
  std::vector<std::string> uris_;
};

// A program standing in for xdg-open: writes its arguments, one a line, to `record`.
stdfs::path recording_program(const stdfs::path& folder, const stdfs::path& record) {
  const stdfs::path program = folder / "fake-xdg-open";
  // The arguments go to a .tmp file that is then renamed, so wait_for_file() can't find the record
  // half written. Called with the one argument /x/en, the script leaves "/x/en" and a newline.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string()
                         << ".tmp' && mv '" << record.string() << ".tmp' '" << record.string()
                         << "'\n";
  stdfs::permissions(program, stdfs::perms::owner_all);
  return program;
}

// Polls, because the record is written by another process that can't signal this one. An empty
// result means the file did not appear in time.
std::optional<std::string> wait_for_file(const stdfs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stdfs::exists(file)) return testing::TempDir::read(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

class Reveal : public ::testing::Test {
 protected:
  // Must stay the first member: take_ and record_ are initialised from it.
  testing::TempDir dir_;
  stdfs::path take_ = dir_.write("My Story/audio/en/intro_en.wav", "RIFF");
  stdfs::path record_ = dir_.path() / "opened.txt";
};

TEST_F(Reveal, FileManagerOnTheBusGetsTheUri) {
  Bus bus(dir_.path());
  ASSERT_FALSE(bus.address().empty());
  // Declared after the bus, so its connection is closed before the daemon is stopped.
  FileManager manager(bus.address());
  ASSERT_TRUE(manager.owns_name());
  RevealConfig config{.xdg_open = recording_program(dir_.path(), record_),
                      .bus_address = bus.address()};
  ASSERT_TRUE(reveal_file(config, take_));
  gchar* uri = g_filename_to_uri(take_.c_str(), nullptr, nullptr);
  EXPECT_EQ(manager.wait_for_uris(), std::vector<std::string>{uri});
  g_free(uri);
  EXPECT_FALSE(stdfs::exists(record_)) << "xdg-open was started beside the file manager";
}

TEST_F(Reveal, WithoutAFileManagerTheFolderIsOpened) {
  Bus bus(dir_.path());
  ASSERT_FALSE(bus.address().empty());
  RevealConfig config{.xdg_open = recording_program(dir_.path(), record_),
                      .bus_address = bus.address()};
  ASSERT_TRUE(reveal_file(config, take_));
  EXPECT_EQ(wait_for_file(record_), take_.parent_path().string() + "\n");
}

TEST_F(Reveal, WithoutABusTheFolderIsOpened) {
  RevealConfig config{.xdg_open = recording_program(dir_.path(), record_),
                      .bus_address = "unix:path=" + (dir_.path() / "no-bus").string()};
  ASSERT_TRUE(reveal_file(config, take_));
  EXPECT_EQ(wait_for_file(record_), take_.parent_path().string() + "\n");
}

TEST_F(Reveal, NeitherWayIsAFailureWithItsCause) {
  // The program does not exist and nothing listens at the bus address, so both ways fail and an
  // error must come back.
  RevealConfig config{.xdg_open = dir_.path() / "no-such-program",
                      .bus_address = "unix:path=" + (dir_.path() / "no-bus").string()};
  auto revealed = reveal_file(config, take_);
  ASSERT_FALSE(revealed);
  EXPECT_FALSE(revealed.error().empty());
}

TEST_F(Reveal, RecordingAppendsEachPath) {
  RevealConfig config{.record_to = record_};
  ASSERT_TRUE(reveal_file(config, take_));
  ASSERT_TRUE(reveal_file(config, take_.parent_path()));
  // The first path has to survive the second call, so the record is appended to and not rewritten.
  // A folder is recorded as itself, not as its parent.
  EXPECT_EQ(testing::TempDir::read(record_),
            take_.string() + "\n" + take_.parent_path().string() + "\n");
}

}  // namespace
}  // namespace storloom::platform
