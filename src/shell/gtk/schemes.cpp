#include "shell/gtk/schemes.h"

#include <gio/gfiledescriptorbased.h>
#include <libsoup/soup.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/take_server.h"
#include "framework/asset_scope.h"
#include "framework/bridge_gate.h"
#include "framework/byte_range.h"
#include "framework/content_type.h"
#include "fs/regular_file.h"
#include "fs/revision.h"

namespace storloom::shell::gtk {
namespace {

struct SchemeData {
  std::shared_ptr<const framework::Context> context;
  std::shared_ptr<framework::App> app;
};

void refuse(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// WebKitGTK ignores a content type given beside a header set, so the type travels inside it.
// `range` is the Content-Range of a partial answer (206, 416); every answer says that byte
// ranges are served. `extra` are further headers, in order.
void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length,
            std::string_view content_type, const std::string& policy, int status = 200,
            const std::string& range = {}, const Headers& extra = {}) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  const char* reason = status == 206   ? "Partial Content"
                       : status == 416 ? "Range Not Satisfiable"
                                       : "OK";
  webkit_uri_scheme_response_set_status(response, status, reason);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string type(content_type);
  if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  if (!range.empty()) soup_message_headers_append(headers, "Content-Range", range.c_str());
  for (const auto& [name, value] : extra) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_app(WebKitURISchemeRequest* request, gpointer raw) {
  auto* data = static_cast<SchemeData*>(raw);
  const char* address = webkit_uri_scheme_request_get_uri(request);
  if (address == nullptr || framework::origin_of(address) != framework::Origin::kLocal) {
    refuse(request, G_IO_ERROR_NOT_FOUND, "StorLoom serves its pages only from localhost");
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  char* path = g_uri_unescape_string(raw_path ? raw_path : "/", nullptr);
  if (path == nullptr) {
    refuse(request, G_IO_ERROR_INVALID_ARGUMENT, "malformed address");
    return;
  }
  auto file = data->context->assets.serve(path);
  g_free(path);
  if (!file) {
    refuse(request, G_IO_ERROR_NOT_FOUND, "not part of StorLoom's window");
    return;
  }
  const auto takes = data->app->state<audio::TakeServer>();
  const std::string media_origin = takes ? takes->origin().value_or("") : "";
  std::string policy = framework::content_security_policy(
      data->context->assets.global_hashes(), data->context->assets.page_hashes(file->path),
      media_origin);
  gint64 length = static_cast<gint64>(file->bytes.size());
  GBytes* bytes = g_bytes_new(file->bytes.data(), file->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish(request, stream, length, file->content_type, policy);
  g_object_unref(stream);
}

// A range that ends before the file does is read into memory, at most this much of it: a longer
// one is answered with its first part (its Content-Range says so), and the player asks on.
constexpr std::uint64_t kMemoryRange = 8 * 1024 * 1024;

std::optional<std::string_view> range_header(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* value = headers ? soup_message_headers_get_one(headers, "Range") : nullptr;
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// The answer's body: `range.length` bytes from `range.offset` of the open file; null with `error`
// set when they cannot be read. A range to the end of the file streams from the file itself.
GInputStream* body_of(GFileInputStream* file, framework::RangeAnswer& range, std::uint64_t size,
                      GError** error) {
  if (range.status == 416) return g_memory_input_stream_new();
  if (range.offset > 0 && !g_seekable_seek(G_SEEKABLE(file), static_cast<goffset>(range.offset),
                                           G_SEEK_SET, nullptr, error)) {
    return nullptr;
  }
  if (range.offset + range.length == size) return G_INPUT_STREAM(g_object_ref(file));
  if (range.length > kMemoryRange) {
    range.length = kMemoryRange;
    range.content_range = "bytes " + std::to_string(range.offset) + "-" +
                          std::to_string(range.offset + range.length - 1) + "/" +
                          std::to_string(size);
  }
  GBytes* bytes = g_input_stream_read_bytes(G_INPUT_STREAM(file), range.length, nullptr, error);
  if (bytes == nullptr) return nullptr;
  if (g_bytes_get_size(bytes) != range.length) {
    g_bytes_unref(bytes);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file became shorter");
    return nullptr;
  }
  GInputStream* memory = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return memory;
}

// The status of the open file the answer is read from: its size and revision belong to the
// bytes sent, even when the take is replaced on disk while they are.
std::optional<struct stat> status_of(GFileInputStream* stream, GError** error) {
  struct stat status {};
  if (!G_IS_FILE_DESCRIPTOR_BASED(stream) ||
      ::fstat(g_file_descriptor_based_get_fd(G_FILE_DESCRIPTOR_BASED(stream)), &status) != 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED,
                        "the file's status could not be read");
    return std::nullopt;
  }
  return status;
}

// Files are served to the app's own page, which may fetch them (a media element cannot: WebKitGTK
// hands its address to GStreamer, which cannot load this scheme, so takes play from the takes'
// listener), so the answer allows the page's origin and shows it the file's revision, the
// `fingerprint` that storloom_audio_stream_url answered for the same bytes.
Headers asset_headers(const std::string& revision) {
  return {{"ETag", "\"" + revision + "\""},
          {"Access-Control-Allow-Origin", std::string(framework::kAppOrigin)},
          {"Access-Control-Expose-Headers", "ETag"},
          {"Cache-Control", "no-cache"}};
}

void serve_asset(WebKitURISchemeRequest* request, gpointer raw) {
  auto* data = static_cast<SchemeData*>(raw);
  const char* address = webkit_uri_scheme_request_get_uri(request);
  auto scope = data->app->state<framework::AssetScope>();
  auto file = scope && address ? scope->resolve(address) : std::nullopt;
  if (!file) {
    refuse(request, G_IO_ERROR_PERMISSION_DENIED, "StorLoom does not allow this file");
    return;
  }
  // The file is opened as a regular file without waiting first (a pipe put in its place would
  // hold the main thread), and GIO reads that same open file again through its descriptor.
  auto opened = fs::open_regular(*file);
  if (!opened) {
    refuse(request, G_IO_ERROR_FAILED, opened.error().message().c_str());
    return;
  }
  const std::string descriptor = "/proc/self/fd/" + std::to_string(opened->fd.get());
  GFile* handle = g_file_new_for_path(descriptor.c_str());
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read(handle, nullptr, &error);
  opened->fd.reset();
  const std::optional<struct stat> status = stream ? status_of(stream, &error) : std::nullopt;
  const auto size = status ? static_cast<std::uint64_t>(status->st_size) : 0;
  framework::RangeAnswer range = framework::answer_range(range_header(request), size);
  GInputStream* body = status ? body_of(stream, range, size, &error) : nullptr;
  if (body == nullptr) {
    refuse(request, G_IO_ERROR_FAILED, error ? error->message : "the file could not be read");
    g_clear_error(&error);
    if (stream) g_object_unref(stream);
    g_object_unref(handle);
    return;
  }
  finish(request, body, static_cast<gint64>(range.length),
         framework::content_type_for(file->string()), framework::content_security_policy({}, {}),
         range.status, range.content_range, asset_headers(fs::revision_of_status(*status)));
  g_object_unref(body);
  g_object_unref(stream);
  g_object_unref(handle);
}

}  // namespace

WebKitWebContext* new_app_web_context(std::shared_ptr<const framework::Context> context,
                                      std::shared_ptr<framework::App> app) {
  if (!app->state<framework::AssetScope>())
    (void)app->manage(std::make_shared<framework::AssetScope>());
  if (!app->state<audio::TakeServer>()) (void)app->manage(std::make_shared<audio::TakeServer>());
  // The window plays takes from the takes' listener; without it (no port to be had) they do not
  // play, and everything else still works.
  if (auto started = app->state<audio::TakeServer>()->start(app->state<framework::AssetScope>());
      !started) {
    spdlog::warn("storloom: takes cannot play: no listener for them: {}",
                 started.error().message());
  }
  WebKitWebContext* web_context = webkit_web_context_new();
  // The network process keeps a copy of each response it might store in its disk cache until the
  // load ends, up to an eighth of that cache's capacity (128 MiB on a large disk with the default
  // browser model), "no-store" or not: a long take streamed from the takes' listener piled up
  // there while it played. The document viewer model has no disk cache, so nothing is kept; the
  // window's page and assets come from memory through its own schemes and need none.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto* data = new SchemeData{std::move(context), std::move(app)};
  g_object_set_data_full(G_OBJECT(web_context), "storloom-schemes", data,
                         [](gpointer p) { delete static_cast<SchemeData*>(p); });
  std::string app_scheme(framework::kAppScheme);
  webkit_web_context_register_uri_scheme(web_context, app_scheme.c_str(), serve_app, data, nullptr);
  webkit_web_context_register_uri_scheme(web_context, "asset", serve_asset, data, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  for (const char* scheme : {app_scheme.c_str(), "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  return web_context;
}

}  // namespace storloom::shell::gtk
