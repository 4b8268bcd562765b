/*
 * Reveals a file by trying three ways in turn: appending its path to a record file when one is
 * configured, asking the desktop's file manager over a private bus connection, or starting a
 * program on the file's folder. The bus attempt connects, checks that a file manager is there or
 * can be started, sends one message and flushes it; a failure at any of these steps falls through
 * to the program. Bus errors are dropped on that way, so the caller sees only the error of
 * starting the program.
 */
#include "platform/reveal.h"

#include <gio/gio.h>

#include <fstream>
#include <memory>

#include "platform/child_process.h"

namespace storloom::platform {
namespace {

// Serves both as the bus name that is called and as the interface name of the method.
constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
// Applies to each query on its own, so two unanswered queries can hold a caller for about 10
// seconds.
constexpr int kBusCallTimeoutMs = 5000;

struct ConnectionCloser {
  void operator()(GDBusConnection* connection) const {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionCloser>;

// Takes over the error and frees it. The text is copied first because clearing the error frees the
// message too.
std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown failure";
  g_clear_error(&error);
  return text;
}

std::expected<Connection, std::string> connect(const std::string& configured) {
  GError* error = nullptr;
  std::string address = configured;
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (found == nullptr) return std::unexpected(take_message(error));
    address = found;
    g_free(found);
  }
  // The message bus flag makes GLib greet the bus daemon while connecting; without that greeting
  // the daemon would not accept calls.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return std::unexpected(take_message(error));
  // With this setting on, GLib would end the whole process when the bus goes away.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return Connection(connection);
}

// One answer of the bus daemon itself, or none when the call failed.
GVariant* ask_bus(GDBusConnection* connection, const char* method, GVariant* parameters,
                  const char* answer_type) {
  // GLib checks the reply against answer_type, so callers can unpack a non-null result without
  // testing its type. They own that result and must unref it.
  return g_dbus_connection_call_sync(connection, kBus, kBusPath, kBus, method, parameters,
                                     G_VARIANT_TYPE(answer_type), G_DBUS_CALL_FLAGS_NONE,
                                     kBusCallTimeoutMs, nullptr, nullptr);
}

// Whether someone owns the file manager's name now or the bus can start one for it.
bool file_manager_reachable(GDBusConnection* connection) {
  if (GVariant* owned =
          ask_bus(connection, "NameHasOwner", g_variant_new("(s)", kFileManager), "(b)")) {
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    if (has_owner) return true;
  } else {
    return false;
  }
  GVariant* names = ask_bus(connection, "ListActivatableNames", nullptr, "(as)");
  if (names == nullptr) return false;
  bool activatable = false;
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const gchar* name = nullptr;
  // "&s" borrows each name from `names`, which must therefore stay alive until the loop is over.
  while (g_variant_iter_loop(iter, "&s", &name)) {
    if (g_strcmp0(name, kFileManager) == 0) activatable = true;
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return activatable;
}

// Sends ShowItems without waiting for its answer; false when it could not be sent.
bool show_on_bus(const RevealConfig& config, const std::filesystem::path& file) {
  auto connection = connect(config.bus_address);
  if (!connection || !file_manager_reachable(connection->get())) return false;
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  if (uri == nullptr) return false;
  const gchar* uris[] = {uri, nullptr};
  GDBusMessage* message =
      g_dbus_message_new_method_call(kFileManager, kFileManagerPath, kFileManager, "ShowItems");
  // "^as" reads the array up to its null entry and copies the strings, so `uri` can be freed right
  // after.
  g_dbus_message_set_body(message, g_variant_new("(^ass)", uris, ""));
  g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  g_free(uri);
  const gboolean sent = g_dbus_connection_send_message(
      connection->get(), message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(message);
  // Sending only queues the message. The flush must come before the return, which closes the
  // connection.
  return sent && g_dbus_connection_flush_sync(connection->get(), nullptr, nullptr);
}

}  // namespace

std::expected<void, std::string> reveal_file(const RevealConfig& config,
                                             const std::filesystem::path& file) {
  if (!config.record_to.empty()) {
    std::ofstream out(config.record_to, std::ios::app | std::ios::binary);
    // The native form is written because streaming the path itself would put quotes around it.
    out << file.native() << '\n';
    // A file that could not be opened is noticed here as well, since the stream has then failed
    // already.
    if (!out.flush()) return std::unexpected("the record of revealed files could not be written");
    return {};
  }
  if (show_on_bus(config, file)) return {};
  // The program gets the folder, not the file: for /home/a/b.txt it is started on /home/a.
  auto started = start_detached({.program = config.xdg_open, .arguments = {file.parent_path()}});
  if (!started) return std::unexpected(started.error().message());
  return {};
}

}  // namespace storloom::platform
