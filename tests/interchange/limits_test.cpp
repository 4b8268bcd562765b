// The import and bundle limits at their edges, with small limits so that nothing large is made:
// exactly at a limit is read, one byte more is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "codec/base64.h"
#include "interchange/bundle.h"
#include "interchange/import.h"
#include "support/temp_dir.h"

namespace storloom::interchange {
namespace {

using testing::TempDir;

// The length 16 is given because the header holds zero bytes, and without it the string would end
// at the first of them, after five bytes.
const std::string kWav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16);

json::Value recording(const std::string& path, const std::string& bytes) {
  return json::Value{{"path", path}, {"base64", codec::base64_encode(bytes)}};
}

TEST(ImportLimits, ASingleFileAtItsLimitIsReadAndOneByteMoreIsRefused) {
  TempDir dir;
  auto at = dir.write("at.txt", std::string(10, 'a'));
  auto read = read_import_file(at, 10);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, std::string(10, 'a'));
  auto over = read_import_file(dir.write("over.txt", std::string(11, 'a')), 10);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), import_too_large_error());
}

TEST(ImportLimits, AFifoIsTheReadFailureWithoutBlocking) {
  TempDir dir;
  const auto fifo = dir.path() / "pipe.txt";
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a reader
  // that simply opened the path would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read = read_import_file(fifo, 10);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), import_read_error());
}

TEST(ImportLimits, APackageAtItsFileAndByteLimitsIsReadAndBeyondEitherIsRefused) {
  struct Case {
    const char* name;
    int files;
    std::size_t bytes_each;
    bool accepted;
  };
  const Case cases[] = {
      {"at both limits", 3, 4, true},
      {"one file too many", 4, 1, false},
      {"one byte too many", 3, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory, so files of an earlier case are not counted.
    TempDir dir;
    // Book.scrivx is one of the files, so three files means two documents.
    const int documents = c.files - 1;
    dir.write("Book.scrivx", std::string(c.bytes_each, 's'));
    for (int i = 0; i < documents; ++i) {
      dir.write("Files/Data/" + std::to_string(i) + ".rtf", std::string(c.bytes_each, 'r'));
    }
    // 12 bytes in three files fill the byte limit exactly.
    ImportLimits limits{.file_bytes = 100, .package_bytes = 12, .package_files = 3};
    // Four files of one byte must fail by their number alone, so the byte limit is moved well out
    // of reach.
    if (c.files == 4) limits.package_bytes = 100;
    auto package = read_package(dir.path(), limits);
    if (c.accepted) {
      ASSERT_TRUE(package.has_value());
      // The order of the files is part of the result: Book.scrivx first, then the documents under
      // Files/Data.
      ASSERT_EQ(package->files.size(), 3u);
      EXPECT_EQ(package->files[0].path, "Book.scrivx");
      EXPECT_EQ(package->files[1].path, "Files/Data/0.rtf");
    } else {
      ASSERT_FALSE(package.has_value());
      EXPECT_EQ(package.error(), import_too_large_error());
    }
  }
}

TEST(BundleLimits, ARecordingAtTheLimitIsAcceptedAndOneByteMoreIsRefusedUndecoded) {
  const std::string at = kWav + std::string(4, 'x');  // 20 bytes
  // The limit counts decoded bytes. In padded base64 both 20 and 21 bytes take 28 characters, so
  // the length of the encoded text alone cannot tell the two apart.
  auto accepted = accept_recordings({recording("audio/en/Line_en.wav", at)}, at.size());
  ASSERT_TRUE(accepted.has_value());
  ASSERT_EQ(accepted->size(), 1u);
  EXPECT_EQ((*accepted)[0].bytes, at);

  // One recording over the limit refuses the whole call, though the first is fine. The issue
  // points at the second by its index from zero, hence the 1.
  auto refused = accept_recordings(
      {recording("audio/en/Line_en.wav", at), recording("audio/en/Other_en.wav", at + "y")},
      at.size());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail("issues")[0]["path"],
            json::Value::array({"recordings", 1, "path"}));
}

}  // namespace
}  // namespace storloom::interchange
