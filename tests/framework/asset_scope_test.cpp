/*
 * Checks the path from an asset address to a file that may be served. asset_address_path decodes
 * an address to an absolute path, asset_address encodes a path, and AssetScope resolves an address
 * only to files allowed earlier. Allowing needs an existing file, so the scope tests write real
 * files first.
 */
#include "framework/asset_scope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace storloom::framework {
namespace {

namespace fs = std::filesystem;

TEST(AssetAddressPath, DecodesOnlyLocalhostAbsolutePaths) {
  // A query or fragment is cut off, and a broken escape or an encoded zero byte refuses the whole
  // address.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"asset://localhost/home/ada/take.wav", "/home/ada/take.wav"},
      {"asset://localhost/home/ada/My%20Takes/t%C3%A9.wav", "/home/ada/My Takes/té.wav"},
      {"asset://localhost/a/b.wav?range=1#x", "/a/b.wav"},
      {"asset://localhost//double", "//double"},
      {"asset://other/etc/hosts", std::nullopt},
      {"asset://localhost", std::nullopt},
      {"asset://localhost/a%2", std::nullopt},
      {"asset://localhost/a%zz", std::nullopt},
      {"asset://localhost/a%00b", std::nullopt},
      {"storloom-app://localhost/index.html", std::nullopt},
  };
  for (const auto& [address, path] : cases)
    EXPECT_EQ(framework::asset_address_path(address), path) << address;
}

TEST(AssetAddress, EncodesEveryOtherByte) {
  EXPECT_EQ(asset_address("/Users/ann/My Story/audio/en/intro_en.wav"),
            "asset://localhost//Users/ann/My%20Story/audio/en/intro_en.wav");
  // The two bytes of é are encoded one by one. The lone byte FF is not valid UTF-8, so it becomes
  // the replacement character, EF BF BD.
  EXPECT_EQ(asset_address("/a/~x+y%z\xC3\xA9#?\xFF"),
            "asset://localhost//a/~x%2By%25z%C3%A9%23%3F%EF%BF%BD");
}

TEST(AssetScope, ServesOnlyAllowedFilesWhateverTheSpelling) {
  testing::TempDir dir;
  fs::path take = dir.write("takes/one.wav", "RIFF");
  fs::path other = dir.write("takes/two.wav", "RIFF");
  fs::create_symlink(take, dir.path() / "link.wav");
  framework::AssetScope scope;
  // The folder's path begins with a slash, which separates it from the host.
  std::string base = "asset://localhost" + dir.path().string();

  EXPECT_EQ(scope.resolve(base + "/takes/one.wav"), std::nullopt) << "nothing allowed at start";
  ASSERT_TRUE(scope.allow(take));
  EXPECT_EQ(scope.resolve(base + "/takes/one.wav"), take);
  // Addresses are compared by the file they lead to, so dots and links make no difference.
  EXPECT_EQ(scope.resolve(base + "/takes/../takes/one.wav"), take);
  EXPECT_EQ(scope.resolve(base + "/link.wav"), take) << "a link to an allowed file is that file";
  EXPECT_EQ(scope.resolve(base + "/takes/two.wav"), std::nullopt);
  EXPECT_EQ(scope.resolve(base + "/takes/missing.wav"), std::nullopt);
  EXPECT_FALSE(scope.allow(dir.path() / "takes/missing.wav"));
  EXPECT_FALSE(scope.allow(dir.path() / "takes")) << "folders are never served";

  scope.forbid(take);
  EXPECT_EQ(scope.resolve(base + "/takes/one.wav"), std::nullopt);
  (void)other;
}

}  // namespace
}  // namespace storloom::framework
