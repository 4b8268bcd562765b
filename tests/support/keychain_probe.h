// Looks at the Secret Service directly, past the keychain layer: the items of the default
// collection that carry given "service" and "account" attributes, and items planted under
// another schema name. Needs a session bus with an unlocked keyring.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace storloom::testing {

// Whether the tests can reach a keyring at all (a session bus is set).
bool keyring_reachable();

// The secrets of the matching items of the default collection, one per item.
std::vector<std::string> default_collection_secrets(std::string_view service,
                                                    std::string_view account);

// Stores bytes under the two attributes with a schema name of its own; true when kept.
bool plant_secret(std::string_view service, std::string_view account, std::string_view bytes);

// An account text no other test uses, so tests on one bus keep out of each other's way.
std::string unique_account(std::string_view stem);

}  // namespace storloom::testing
