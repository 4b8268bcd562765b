/*
 * Reads and plants keyring items through libsecret's blocking calls. Reading goes from the service
 * to its default collection and then to a search by attributes; planting stores into that same
 * collection, so a planted item can be read back. Errors are freed, not reported: the reader
 * answers with an empty list and the planter with false.
 */
#include "support/keychain_probe.h"

#include <libsecret/secret.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

namespace storloom::testing {

// Looks at the variable only and does not connect, so a locked keyring still gives true.
bool keyring_reachable() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// An empty result means either no match or a failed call; the two look the same to the caller.
std::vector<std::string> default_collection_secrets(std::string_view service,
                                                    std::string_view account) {
  std::vector<std::string> secrets;
  GError* error = nullptr;
  SecretService* service_proxy = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service_proxy) {
    if (error) g_error_free(error);
    return secrets;
  }
  SecretCollection* collection = secret_collection_for_alias_sync(
      service_proxy, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service_proxy);
  if (!collection) {
    if (error) g_error_free(error);
    return secrets;
  }
  // The table frees its keys and values with g_free, so even the literals must be copied.
  // g_strndup is used because a string_view need not end in a NUL.
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attributes, g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(attributes, g_strdup("account"), g_strndup(account.data(), account.size()));
  // The null schema leaves the schema name out of the match, so planted items are found too.
  // Without SECRET_SEARCH_ALL only one match would come back, and without LOAD_SECRETS the items
  // would carry no value.
  GList* items = secret_collection_search_sync(
      collection, nullptr, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
  if (error) g_error_free(error);
  for (GList* at = items; at; at = at->next) {
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(at->data));
    gsize length = 0;
    const gchar* bytes = value ? secret_value_get(value, &length) : nullptr;
    // The explicit length keeps NUL bytes inside a secret. An item without a value still adds an
    // empty string, which keeps one entry per item.
    secrets.emplace_back(bytes ? bytes : "", bytes ? length : 0);
    if (value) secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attributes);
  g_object_unref(collection);
  return secrets;
}

bool plant_secret(std::string_view service, std::string_view account, std::string_view bytes) {
  static const SecretSchema schema = {"org.example.Planted",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  // The attribute list below takes C strings up to a closing nullptr, so the views need terminated
  // copies.
  const std::string service_text(service);
  const std::string account_text(account);
  SecretValue* value =
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  GError* error = nullptr;
  gboolean kept = secret_password_store_binary_sync(
      &schema, SECRET_COLLECTION_DEFAULT, "planted", value, nullptr, &error, "service",
      service_text.c_str(), "account", account_text.c_str(), nullptr);
  secret_value_unref(value);
  if (error) g_error_free(error);
  return kept != FALSE;
}

// The pid separates processes and the counter separates calls within one clock tick: stem "a", pid
// 42, time 1000 and a first call give the host a-42-1000-0.test.
std::string unique_account(std::string_view stem) {
  static std::atomic<int> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return "https://" + std::string(stem) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(now) + "-" + std::to_string(counter++) + ".test";
}

}  // namespace storloom::testing
