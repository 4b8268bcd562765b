/*
 * Reads, stores and removes secrets through libsecret's blocking calls. Each operation follows the
 * same path: check the text arguments, copy them into NUL-terminated strings, make the call with
 * the shared schema, then turn a GError into a Failure. The error is looked at before the result,
 * because a null or false result alone can also mean that there is no such item. Objects that
 * libsecret returns are held by smart pointers with matching deleters.
 */
#include "platform/keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace storloom::platform::keychain {
namespace {

// The schema name is written on new items; DONT_MATCH_NAME makes lookups and removals go by the
// two attributes only.
const SecretSchema* item_schema() {
  // Static, so the pointer handed out stays valid for the life of the process. The entry with a
  // null name ends the attribute list.
  static const SecretSchema schema = {"org.storloom.app.Secret",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Deleters for unique_ptr: GLib and libsecret objects must go back to their own release functions,
// not to delete.
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// Takes ownership of the error and frees it on return, after the message has been copied into the
// Failure. A null error or a null message gets the fixed text instead.
Failure failure_from(GError* error) {
  std::unique_ptr<GError, ErrorFree> owned(error);
  return Failure{owned && owned->message ? owned->message : "the keyring failed without a reason"};
}

// Attributes travel as D-Bus strings: UTF-8 without NUL. A cut or mangled attribute would name
// another item, so such an argument is refused instead.
std::optional<Failure> refuse_attribute(std::string_view name, std::string_view value) {
  // The C calls stop at the first NUL, so "a\0b" would otherwise reach the item named "a". Checked
  // before the UTF-8 test, which also rejects NUL, to give the more exact reason.
  if (value.find('\0') != std::string_view::npos) {
    return Failure{std::string("the ") + std::string(name) + " holds a NUL character"};
  }
  // The length is passed because a string_view need not end in NUL.
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    return Failure{std::string("the ") + std::string(name) + " is not UTF-8 text"};
  }
  return std::nullopt;
}

// The service is checked first, so when both arguments are bad the failure names the service.
std::optional<Failure> refuse_attributes(std::string_view service, std::string_view account) {
  if (auto refusal = refuse_attribute("service", service)) return refusal;
  return refuse_attribute("account", account);
}

}  // namespace

std::expected<std::optional<std::string>, Failure> get_secret(std::string_view service,
                                                              std::string_view account) {
  if (auto refusal = refuse_attributes(service, account)) return std::unexpected(*refusal);
  // The views may lack a terminating NUL; these copies supply it and live until the call has
  // returned.
  const std::string service_text(service);
  const std::string account_text(account);
  GError* error = nullptr;
  // The attributes go as name and value pairs in a variable argument list, which the last nullptr
  // ends; without it the callee would read past the arguments.
  std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
      item_schema(), nullptr, &error, "service", service_text.c_str(), "account",
      account_text.c_str(), nullptr));
  if (error) return std::unexpected(failure_from(error));
  // No error and no value means that the item does not exist, which is a success holding an empty
  // optional.
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Built from pointer and length so that NUL bytes inside the secret survive. An item with an
  // empty secret gives an empty string, which differs from no item.
  return std::optional<std::string>(std::string(bytes ? bytes : "", bytes ? length : 0));
}

std::expected<void, Failure> set_secret(std::string_view service, std::string_view account,
                                        std::string_view label, std::string_view secret) {
  if (auto refusal = refuse_attributes(service, account)) return std::unexpected(*refusal);
  // The label is not used to find the item, but it passes through the same C string interface and
  // so meets the same rules.
  if (auto refusal = refuse_attribute("label", label)) return std::unexpected(*refusal);
  const std::string service_text(service);
  const std::string account_text(account);
  const std::string label_text(label);
  // The explicit size keeps NUL bytes in the secret, which is why the secret is not checked like
  // the other arguments.
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* error = nullptr;
  gboolean stored = secret_password_store_binary_sync(
      item_schema(), SECRET_COLLECTION_DEFAULT, label_text.c_str(), value.get(), nullptr, &error,
      "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
  if (error) return std::unexpected(failure_from(error));
  // Covers a false result that comes without an error, so the caller is not told of a success that
  // did not happen.
  if (!stored) return std::unexpected(Failure{"the keyring did not keep the secret"});
  return {};
}

std::expected<bool, Failure> remove_secret(std::string_view service, std::string_view account) {
  if (auto refusal = refuse_attributes(service, account)) return std::unexpected(*refusal);
  const std::string service_text(service);
  const std::string account_text(account);
  GError* error = nullptr;
  gboolean removed =
      secret_password_clear_sync(item_schema(), nullptr, &error, "service", service_text.c_str(),
                                 "account", account_text.c_str(), nullptr);
  if (error) return std::unexpected(failure_from(error));
  // With errors handled above, FALSE can only mean that nothing was removed.
  return removed != FALSE;
}

}  // namespace storloom::platform::keychain
