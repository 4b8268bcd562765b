// The Secret Service keyring (libsecret): secrets kept per service and account.
//
// Items live in the default (persistent) collection and carry two attributes, "service" and
// "account"; they are found by those alone, whatever schema name another writer gave them.
// Secrets are bytes with their length, so any byte (NUL included) survives; what they mean is
// the caller's business. There is no fallback: without a reachable, unlocked keyring every call
// fails. A missing item is not a failure.
//
// The calls block until the keyring answers; libsecret runs them in a main context of its own,
// so they are safe on the GTK main thread and on any worker. Thread-safe. Failure texts come
// from the keyring or name the refused argument; they never hold a secret.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace storloom::platform::keychain {

struct Failure {
  std::string text;
};

// The secret of the item (service, account), or none when the keyring has no such item.
std::expected<std::optional<std::string>, Failure> get_secret(std::string_view service,
                                                              std::string_view account);
// Keeps `secret` as the item's secret, creating the item (with `label`, the name keyring
// managers show) or replacing the secret of the one there.
std::expected<void, Failure> set_secret(std::string_view service, std::string_view account,
                                        std::string_view label, std::string_view secret);
// Removes the item; false when there was none.
std::expected<bool, Failure> remove_secret(std::string_view service, std::string_view account);

}  // namespace storloom::platform::keychain
