/*
 * Checks how pictures are recognised by their bytes, kept under a name derived from their SHA-256
 * hash, and read back as data URLs. The PagePictures tests call the picture functions directly on
 * temporary folders, while the PagePictureCommands tests go through the named commands of a core
 * fixture and compare JSON answers. Both take expected names from name_of and expected refusals of
 * bad data from invalid_data, so a change of either shape shows up in both halves. Saving, or
 * reading a well-formed name, needs a project seated first; without one the answer is an error of
 * the project subsystem.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/base64.h"
#include "crypto/sha256.h"
#include "pictures/pictures.h"
#include "support/command_fixture.h"
#include "support/file_fakes.h"
#include "support/temp_dir.h"
#include "support/wav_writer.h"

namespace storloom::pictures {
namespace {

namespace stdfs = std::filesystem;
using json::Value;

// The eight-byte PNG signature. It is enough by itself to be kept as a picture: several tests
// below store it with nothing after it.
const std::string kPng("\x89PNG\r\n\x1A\n", 8);

// The length is passed because the text holds NUL bytes; without it the string would end after
// five bytes, "RIFF" and \x04.
std::string webp12() { return std::string("RIFF\x04\0\0\0WEBP", 12); }

// The expected name of bytes kept as `extension`.
std::string name_of(std::string_view bytes, std::string_view extension) {
  // Only the first 16 of the hash's 64 hex digits go into the name, which is the length that
  // NamesAndTheirTypes requires.
  return "notebook/images/" + crypto::sha256_hex(bytes)->substr(0, 16) + "." +
         std::string(extension);
}

// The message stands twice, at the top and in the single issue, whose path names the "data"
// argument. The same value is expected from store_picture and from the save command.
Value invalid_data(const std::string& message) {
  return Value{
      {"reason", "invalid"},
      {"message", message},
      {"issues",
       Value::array(
           {Value{{"code", "invalid"}, {"message", message}, {"path", Value::array({"data"})}}})}};
}

// In these cases "<svg" counts when a space, tab, carriage return or line feed follows it, and is
// refused as "<svg/>". Before it may come byte-order marks, white space, a declaration, a doctype
// or a comment, but no other text or element.
TEST(PagePictures, TypesAreFoundInTheirOrderAndKeptUnderTheirHash) {
  // The declaration takes 21 bytes, the comment 4 + 1100 + 3, so the start tag begins at offset
  // 1128, beyond the first 1024 bytes.
  const std::string late_svg = "<?xml version=\"1.0\"?><!--" + std::string(1100, 'x') + "--><svg>";
  const struct {
    const char* label;
    std::string bytes;
    const char* extension;  // null: refused as not a picture
  } cases[] = {
      {"png", kPng + "rest", "png"},
      {"seven bytes of png", kPng.substr(0, 7), nullptr},
      {"jpeg, three bytes", "\xFF\xD8\xFF", "jpg"},
      {"gif87a", "GIF87a", "gif"},
      {"gif89a", "GIF89a..", "gif"},
      {"gif88a", "GIF88a", nullptr},
      {"webp, twelve bytes", webp12(), "webp"},
      {"riff of another kind", std::string("RIFF\0\0\0\0WAVE", 12), nullptr},
      {"two bytes", "\xFF\xD8", nullptr},
      {"svg after byte-order marks, blank lines and a declaration",
       "\xEF\xBB\xBF\xEF\xBB\xBF\n\n  \t<?xml version=\"1.0\"?>\n<svg "
       "xmlns=\"http://www.w3.org/2000/svg\">"
       "</svg>",
       "svg"},
      {"svg start tag with a line feed", "<svg\nwidth=\"1\"/>", "svg"},
      {"doctype then svg", "<!DOCTYPE svg>\r\n<svg\r>", "svg"},
      {"comment then svg with a tab", "<!-- drawn --><svg\t>", "svg"},
      {"svg start tag after byte 1024", late_svg, nullptr},
      {"only a self-closing svg tag", "<?xml version=\"1.0\"?><svg/>", nullptr},
      {"upper-case SVG", "<SVG width=\"1\">", nullptr},
      {"text before the svg", "hello <svg>", nullptr},
      {"an html page", "<html><svg></svg></html>", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a folder of its own, so that a picture kept by an earlier case cannot make
    // the check for a missing "notebook" fail.
    testing::TempDir root;
    auto kept = pictures::store_picture(root.path(), c.bytes);
    if (!c.extension) {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error().to_value(), invalid_data(pictures::kNotAPicture));
      // A refusal must come before any folder is made, not only before the file is written.
      EXPECT_FALSE(stdfs::exists(root.path() / "notebook"));
      continue;
    }
    ASSERT_TRUE(kept) << kept.error().to_text();
    const std::string name = name_of(c.bytes, c.extension);
    EXPECT_EQ(*kept, (Value{{"path", name}}));
    EXPECT_EQ(testing::TempDir::read(root.path() / name), c.bytes);
  }
}

TEST(PagePictures, TheSizeLimitIsTwentyMebibytes) {
  testing::TempDir root;
  // The signature's length is taken off the filler, so the total is exactly the limit and the type
  // is still recognised.
  std::string bytes = kPng + std::string(pictures::kMaxPictureBytes - kPng.size(), '\0');
  auto kept = pictures::store_picture(root.path(), bytes);
  ASSERT_TRUE(kept) << kept.error().to_text();
  EXPECT_EQ(stdfs::file_size(root.path() / kept->at("path").get<std::string>()),
            pictures::kMaxPictureBytes);

  bytes += '\0';
  // A second folder is needed because the first already holds "notebook", whose absence is checked
  // after the refusal.
  testing::TempDir other;
  auto refused = pictures::store_picture(other.path(), bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_value(), invalid_data(pictures::kTooLarge));
  EXPECT_FALSE(stdfs::exists(other.path() / "notebook"));
}

TEST(PagePictures, AFileUnderTheNameIsNeverReplaced) {
  testing::TempDir root;
  const std::string bytes = kPng + "same";
  const std::string name = name_of(bytes, "png");
  ASSERT_TRUE(pictures::store_picture(root.path(), bytes));
  struct stat first {};
  ASSERT_EQ(::stat((root.path() / name).c_str(), &first), 0);

  // The same bytes again: the same name, and the file is the one written first.
  auto again = pictures::store_picture(root.path(), bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Value{{"path", name}}));
  struct stat second {};
  ASSERT_EQ(::stat((root.path() / name).c_str(), &second), 0);
  // A new file renamed over the old one would have another inode. A rewrite in place would keep
  // it, which the altered content further down brings to light.
  EXPECT_EQ(first.st_ino, second.st_ino);

  // Other bytes under that name are left as they are, and the name is answered.
  root.write(name, "something else");
  auto kept = pictures::store_picture(root.path(), bytes);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (Value{{"path", name}}));
  EXPECT_EQ(testing::TempDir::read(root.path() / name), "something else");
}

TEST(PagePictures, AFolderThatCannotBeMadeIsReported) {
  testing::TempDir root;
  // A regular file in the folder's place makes the creation fail for every user, whereas missing
  // permissions would not stop root.
  root.write("notebook/images", "a file where the folder goes");
  auto kept = pictures::store_picture(root.path(), kPng);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind(), ErrorKind::kInternal);
  EXPECT_EQ(kept.error().message(), "StorLoom could not make the folder for pictures.");
}

// The pictures' folders are made and the picture written beneath the project root: a link among
// them that stays in the project is followed to where it leads there, one that leads outside
// fails the store and nothing is made where it leads.
TEST(PagePictures, LinksAmongThePictureFoldersNeverLeadOutside) {
  struct LinkCase {
    const char* link;
    // Relative to the link's folder; empty: the folder outside the project.
    const char* target;
    // Where the picture lands, relative to the root; empty: refused.
    const char* kept_in;
  };
  // With "notebook" linked, the images folder is still to be made below the target, hence
  // "kept/images". With "notebook/images" linked, the target itself takes the file.
  const std::vector<LinkCase> cases{
      {"notebook", "", ""},
      {"notebook/images", "", ""},
      {"notebook", "kept", "kept/images"},
      {"notebook/images", "../kept", "kept"},
  };
  const std::string bytes = kPng + "linked";
  // Only the file name is kept, without the folders, because the picture is looked for in the
  // folder the link leads to.
  const std::string file = name_of(bytes, "png").substr(std::string("notebook/images/").size());
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
    testing::TempDir dir;
    // The project and the outside folder are siblings in one temporary folder, so a picture that
    // escaped would land where the test can see it.
    const stdfs::path root = dir.path() / "project";
    const stdfs::path outside = dir.path() / "outside";
    stdfs::create_directories(outside);
    stdfs::create_directories((root / c.link).parent_path());
    const bool inside = *c.target != '\0';
    // The target has to exist before the link is followed. For "notebook/images" the path
    // project/notebook/../kept is normalised to project/kept.
    if (inside)
      stdfs::create_directories(((root / c.link).parent_path() / c.target).lexically_normal());
    // A relative target is resolved from the folder that holds the link, not from the working
    // directory.
    stdfs::create_directory_symlink(inside ? stdfs::path(c.target) : outside, root / c.link);
    auto kept = store_picture(root, bytes);
    EXPECT_TRUE(stdfs::is_empty(outside));
    if (!inside) {
      EXPECT_FALSE(kept.has_value());
      continue;
    }
    ASSERT_TRUE(kept.has_value()) << kept.error().to_text();
    // Read by the real folder and not through the link, which proves where the bytes landed.
    EXPECT_EQ(testing::TempDir::read(root / c.kept_in / file), bytes);
    // The link must still be a link: replacing it with a real folder would also have let the store
    // succeed.
    EXPECT_TRUE(stdfs::is_symlink(root / c.link));
  }
}

// A name is accepted only in full: the fixed folder, exactly 16 lower-case hex digits and one
// known extension. Fifteen or seventeen digits, a second extension or an extra path step are
// refused.
TEST(PagePictures, NamesAndTheirTypes) {
  const struct {
    const char* path;
    const char* mime;  // null: not a picture name
  } cases[] = {
      {"notebook/images/0123456789abcdef.png", "image/png"},
      {"notebook/images/0123456789abcdef.jpg", "image/jpeg"},
      {"notebook/images/0123456789abcdef.gif", "image/gif"},
      {"notebook/images/0123456789abcdef.webp", "image/webp"},
      {"notebook/images/0123456789abcdef.svg", "image/svg+xml"},
      {"notebook/images/0123456789ABCDEF.png", nullptr},
      {"notebook/images/0123456789abcde.png", nullptr},
      {"notebook/images/0123456789abcdef0.png", nullptr},
      {"notebook/images/0123456789abcdef.jpeg", nullptr},
      {"notebook/images/0123456789abcdef.png.png", nullptr},
      {"notebook/images/0123456789abcdef.", nullptr},
      {"notebook/images/../0123456789abcdef.png", nullptr},
      {"/notebook/images/0123456789abcdef.png", nullptr},
      {"notebook/images/sub/0123456789abcdef.png", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pictures::is_picture_name(c.path), c.mime != nullptr);
    if (c.mime) {
      EXPECT_EQ(pictures::picture_mime_type(c.path), c.mime);
    }
  }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own core and
// without a project until it calls seat_project.
class PagePictureCommands : public ::testing::Test {
 protected:
  Value error_of(std::string_view command, Value args) { return core_.call(command, args).error(); }

  testing::CoreFixture core_;
};

TEST_F(PagePictureCommands, SavedPicturesReadBackAsDataUrls) {
  const stdfs::path root = core_.seat_project();
  const std::string bytes = webp12();
  const std::string saved =
      core_.call("storloom_page_image_save", {{"data", codec::base64_encode(bytes)}}).ok();
  const std::string name = name_of(bytes, "webp");
  // A successful command answers with JSON text, so the expected value is dumped before comparing;
  // for the data URL this adds the surrounding quotes.
  EXPECT_EQ(saved, Value({{"path", name}}).dump());
  EXPECT_EQ(testing::TempDir::read(root / name), bytes);

  const std::string read = core_.call("storloom_page_image_read", {{"path", name}}).ok();
  EXPECT_EQ(read, Value("data:image/webp;base64," + codec::base64_encode(bytes)).dump());
}

TEST_F(PagePictureCommands, DamagedBase64IsRefused) {
  // With a project seated, the refusals can only be about the data and not about a missing
  // project.
  core_.seat_project();
  const char* cases[] = {
      "iVBORw0KGgo",    // the eight PNG bytes without their padding
      "iVBORw0KGgp=",   // unused bits of the last symbol not zero
      "iVBORw0K Ggo=",  // a space inside
      "iVBORw0KGgo==",  // surplus padding
      "iVBORw0KGgo-",   // a character of the URL-safe alphabet
  };
  for (const char* data : cases) {
    SCOPED_TRACE(data);
    EXPECT_EQ(error_of("storloom_page_image_save", {{"data", data}}),
              invalid_data(pictures::kDamaged));
  }
  // The control: the same text with its proper padding decodes, so each case above fails for its
  // one alteration.
  ASSERT_TRUE(codec::base64_decode("iVBORw0KGgo="));
}

TEST_F(PagePictureCommands, ReadingWhatIsNotAKeptPictureIsNotFound) {
  const Value not_found_upper{
      {"reason", "not-found"},
      {"message", pictures::kNotInProject},
      {"subject", {{"kind", "other"}, {"description", "notebook/images/0123456789ABCDEF.png"}}}};
  // Without a project the name's form is judged first: nothing is opened or looked up.
  EXPECT_EQ(
      error_of("storloom_page_image_read", {{"path", "notebook/images/0123456789ABCDEF.png"}}),
      not_found_upper);
  // A well-formed name passes the check of its form and gets as far as needing the project, so
  // here the error is a different one.
  EXPECT_EQ(error_of("storloom_page_image_read",
                     {{"path", "notebook/images/0123456789abcdef.png"}})["subsystem"],
            "project");

  const stdfs::path root = core_.seat_project();
  EXPECT_EQ(
      error_of("storloom_page_image_read", {{"path", "notebook/images/0123456789ABCDEF.png"}}),
      not_found_upper);

  // A kept picture that was deleted since.
  auto kept = pictures::store_picture(root, kPng);
  ASSERT_TRUE(kept);
  const std::string name = kept->at("path").get<std::string>();
  // Besides staging the deletion, this frees the name for the pipe made below.
  stdfs::remove(root / name);
  Value missing = error_of("storloom_page_image_read", {{"path", name}});
  EXPECT_EQ(missing["reason"], "not-found");
  EXPECT_EQ(missing["subject"]["description"], name);

  // A named pipe under a picture's name is refused at once, never waited on.
  ASSERT_EQ(::mkfifo((root / name).c_str(), 0600), 0);
  // A plain open of a pipe for reading blocks until a writer comes, and none does here, so such an
  // open would hang the test.
  EXPECT_EQ(error_of("storloom_page_image_read", {{"path", name}})["reason"], "not-found");
}

TEST_F(PagePictureCommands, AFileLargerThanASaveKeepsIsRefusedBeforeItIsRead) {
  const stdfs::path root = core_.seat_project();
  // The digits are not the hash of the content, yet the read below succeeds: a name is judged by
  // its form, not against the bytes.
  const std::string name = "notebook/images/aaaaaaaaaaaaaaaa.png";
  // Sparse files: the PNG signature, then a hole up to the size.
  const stdfs::path file = testing::write_bytes(root / name, kPng);
  ASSERT_EQ(::truncate(file.c_str(), pictures::kMaxPictureBytes), 0);
  // Read whole: the signature and a null byte, then zeros ("A"), the last two padded ("AAA=").
  const std::string at_limit = core_.call("storloom_page_image_read", {{"path", name}}).ok();
  // The signature and one null byte make nine bytes, which encode to twelve symbols without
  // padding. The head can thus be compared as a plain prefix.
  const std::string head = "\"data:image/png;base64," + codec::base64_encode(kPng + '\0');
  // Nine bytes are in the head. At 20 MiB, 20,971,511 zeros remain: 6,990,503 groups of three give
  // four symbols each, and the last two bytes give three more, 27,962,015 in all.
  const std::size_t zero_symbols = (pictures::kMaxPictureBytes - 9) / 3 * 4 + 3;
  // The two extra characters are the "=" of the padding and the closing quote.
  EXPECT_EQ(at_limit.size(), head.size() + zero_symbols + 2);
  EXPECT_TRUE(at_limit.starts_with(head));
  EXPECT_EQ(at_limit.find_first_not_of('A', head.size()), head.size() + zero_symbols);
  EXPECT_TRUE(at_limit.ends_with("=\""));

  ASSERT_EQ(::truncate(file.c_str(), pictures::kMaxPictureBytes + 1), 0);
  // Declared outside the inner block so that the recorded calls can still be counted after the
  // file operations are restored.
  testing::ScriptedOps ops;
  {
    fs::ScopedFileOps installed(ops);
    EXPECT_EQ(error_of("storloom_page_image_read", {{"path", name}}),
              (Value{{"reason", "not-found"},
                     {"message", pictures::kNotInProject},
                     {"subject", {{"kind", "other"}, {"description", name}}}}));
  }
  // One open and no read: the size is judged on the opened file before its content is fetched.
  EXPECT_EQ(std::ranges::count(ops.calls, testing::Call::kOpenRead), 1);
  EXPECT_EQ(std::ranges::count(ops.calls, testing::Call::kReadAt), 0);
}

TEST_F(PagePictureCommands, KeepingNeedsAnOpenProject) {
  // The data is a valid picture, so the missing project is the only ground for refusal.
  Value refused = error_of("storloom_page_image_save", {{"data", codec::base64_encode(kPng)}});
  EXPECT_EQ(refused["reason"], "unavailable");
  EXPECT_EQ(refused["subsystem"], "project");
  EXPECT_EQ(refused["message"], "No project is open yet. Choose a project folder to get started.");
}

}  // namespace
}  // namespace storloom::pictures
