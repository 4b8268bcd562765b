/*
 * Checks SHA-256 digests against published vectors, then uses the one-shot result as the yardstick
 * for the other routes. The incremental hash is fed the same messages in pieces, and the file and
 * descriptor functions must reach the same digest as the in-memory one. Failures are compared as
 * whole errors, so a missing file, a folder and a pipe each have to keep their own cause.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "fs/regular_file.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace storloom::crypto {
namespace {

using testing::TempDir;

struct Vector {
  const char* name;
  std::string message;
  std::string digest;
};

// The file tests below pick entries by position, 0 for the empty message and 3 for the million
// bytes, so new vectors belong at the end. The 56-byte message fills less than one block, yet its
// padding and length need a second.
const std::vector<Vector>& known_vectors() {
  static const std::vector<Vector> vectors = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return vectors;
}

TEST(Sha256, MatchesKnownVectorsWholeAndInPieces) {
  for (const Vector& v : known_vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(sha256_hex(v.message), v.digest);
    // Pieces of awkward sizes, straddling the 64-byte block.
    for (std::size_t piece : {1u, 7u, 63u, 65u, 4096u}) {
      Sha256 hash;
      // The last substr is cut to what remains: 56 bytes in pieces of 65 make one update of 56.
      // The empty message skips the loop, so finish is also tried with no update before it.
      for (std::size_t at = 0; at < v.message.size(); at += piece) {
        hash.update(std::string_view(v.message).substr(at, piece));
      }
      auto digest = hash.finish();
      ASSERT_TRUE(digest.has_value());
      EXPECT_EQ(to_hex(*digest), v.digest) << piece;
    }
  }
}

TEST(Sha256, AFinishedHashAnswersAFailureNotAnotherDigest) {
  Sha256 hash;
  hash.update("abc");
  ASSERT_TRUE(hash.finish().has_value());
  // An update after finish reports nothing here; the failure shows at the next finish.
  hash.update("more");
  auto again = hash.finish();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ErrorKind::kInternal);
}

TEST(Sha256File, StreamsALargeFileToTheOneShotDigest) {
  TempDir dir;
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  // This is 5,255,225 bytes, which leaves 57 in the last 64-byte block, so the stream ends on a
  // partial block.
  std::string content(5 * (1 << 20) + 12'345, '\0');
  for (char& c : content) c = static_cast<char>(random());
  const auto file = dir.write("take.wav", content);
  auto streamed = sha256_file_hex(file);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed, sha256_hex(content));
  EXPECT_EQ(streamed->size(), 64u);
}

TEST(Sha256File, HashesKnownFilesAndReportsOnesItCannotRead) {
  TempDir dir;
  EXPECT_EQ(sha256_file_hex(dir.write("empty", "")), known_vectors()[0].digest);
  EXPECT_EQ(sha256_file_hex(dir.write("million", known_vectors()[3].message)),
            known_vectors()[3].digest);

  auto missing = sha256_file_hex(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            CommandError::from_io(std::make_error_code(std::errc::no_such_file_or_directory)));
  auto folder = sha256_file_hex(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), CommandError::from_io(std::make_error_code(std::errc::is_a_directory)));
  // A pipe would never end: it is refused before a byte is read.
  ASSERT_TRUE(testing::make_fifo(dir.path() / "take.wav"));
  auto pipe = sha256_file_hex(dir.path() / "take.wav");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error(), CommandError::from_io(std::make_error_code(std::errc::not_supported)));
}

TEST(Sha256File, HashesAnOpenDescriptorFromItsStart) {
  TempDir dir;
  auto file = fs::open_regular(dir.write("million", known_vectors()[3].message));
  ASSERT_TRUE(file.has_value());
  // Moves the offset past ten bytes first. Hashing from the current position would cover only
  // 999,990 of them and give another digest.
  ASSERT_EQ(::lseek(file->fd.get(), 10, SEEK_SET), 10);
  EXPECT_EQ(sha256_descriptor_hex(file->fd.get()), known_vectors()[3].digest);
}

TEST(ToHex, WritesTwoLowercaseDigitsPerByte) {
  // 0x00 and 0x0f need their leading zero kept, and 0xa0 and 0xff have the top bit set, which
  // would go wrong if a byte were widened as signed.
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa0ff");
}

}  // namespace
}  // namespace storloom::crypto
