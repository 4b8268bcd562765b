/*
 * Opens and reads real files, links, pipes, a socket and folders made in a temporary folder, and
 * checks what is handed over, what is refused and with which error. Where calls must be counted,
 * failed or disturbed, a ScopedFileOps puts the test's own FileOps in place, and the functions
 * under test then go through that object until the scope ends. The tests move from opening,
 * through reading to the end, to reading within a limit.
 */
#include "fs/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/file_fakes.h"
#include "support/special_files.h"
#include "support/temp_dir.h"

namespace storloom::fs {
namespace {

using testing::BoundSocket;
using testing::Call;
using testing::make_fifo;
using testing::ScriptedOps;
using testing::TempDir;
namespace stdfs = std::filesystem;

// A descriptor closed at the end of the scope; for the writer end of a pipe.
struct Closer {
  int fd;
  ~Closer() {
    // A failed open leaves -1 here, and the assertion that then ends the test still runs this
    // destructor.
    if (fd >= 0) ::close(fd);
  }
};

TEST(OpenRegular, HandsOverRegularFilesAndRefusesEverythingElseWithoutBlocking) {
  TempDir project;
  project.write("entities/a.json", R"({"id": "a"})");
  stdfs::create_symlink("a.json", project.path() / "entities/link.json");
  ASSERT_TRUE(make_fifo(project.path() / "scripts-fifo.json"));
  ASSERT_TRUE(make_fifo(project.path() / "written-fifo.json"));
  stdfs::create_symlink("scripts-fifo.json", project.path() / "fifo-link.json");
  BoundSocket socket(project.path() / "socket.json");
  // Without a bound socket there would be nothing at that path, and the socket case would meet the
  // error for a missing file.
  ASSERT_TRUE(socket.bound());
  // A writer holds the second pipe open with bytes waiting: a blocking reader would take them,
  // and a reader waiting for the end would never come back.
  Closer writer{::open((project.path() / "written-fifo.json").c_str(), O_RDWR | O_CLOEXEC)};
  // On Linux O_RDWR opens a pipe at once, while O_WRONLY would wait for a reader. It also lets the
  // test take the bytes back through this same descriptor at the end.
  ASSERT_GE(writer.fd, 0);
  ASSERT_EQ(::write(writer.fd, "{}", 2), 2);

  struct Case {
    const char* name;
    const char* relative;
    std::optional<std::string> content;  // none: refused with `error`
    // Holds for the pipes and the socket; the folder and the missing file name their own error,
    // and cases with content never look at it.
    std::errc error = std::errc::not_supported;
  };
  const std::vector<Case> cases = {
      {"a regular file", "entities/a.json", R"({"id": "a"})"},
      {"a link to a regular file in the project", "entities/link.json", R"({"id": "a"})"},
      {"a pipe without a writer", "scripts-fifo.json", std::nullopt},
      {"a pipe with a writer attached", "written-fifo.json", std::nullopt},
      {"a link to a pipe", "fifo-link.json", std::nullopt},
      {"a Unix socket", "socket.json", std::nullopt},
      {"a folder", "entities", std::nullopt, std::errc::is_a_directory},
      {"nothing", "missing.json", std::nullopt, std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so the count of opens below starts from zero.
    ScriptedOps ops;
    // Stays empty when read_regular refuses, so one comparison with the expected content covers
    // both outcomes.
    std::optional<std::string> read;
    {
      ScopedFileOps installed(ops);
      const stdfs::path path = project.path() / c.relative;
      auto file = open_regular(path);
      ASSERT_EQ(file.has_value(), c.content.has_value());
      if (file) {
        EXPECT_TRUE(S_ISREG(file->status.st_mode));
        EXPECT_EQ(file->status.st_size, static_cast<off_t>(c.content->size()));
        EXPECT_NE(::fcntl(file->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
      } else {
        EXPECT_EQ(file.error(), std::make_error_code(c.error));
        // The folder counts as not regular too, although its error differs from that of the pipes;
        // only the missing file is exempt.
        EXPECT_TRUE(is_not_regular(file.error()) ||
                    c.error == std::errc::no_such_file_or_directory);
        EXPECT_EQ(CommandError::from_io(file.error()).message(),
                  c.error == std::errc::no_such_file_or_directory
                      ? "That file is not in this project any more."
                      : "StorLoom could not read that file.");
      }
      auto whole = read_regular(path);
      if (whole) read = *whole;
    }
    EXPECT_EQ(read, c.content);
    // Both opens went through the installed operations, where tests count and fail them.
    EXPECT_EQ(std::count(ops.calls.begin(), ops.calls.end(), Call::kOpenRead), 2);
  }

  // The waiting bytes are still in the pipe: nothing read them.
  char got[3] = {};
  // This descriptor keeps a writing end open, so reading an emptied pipe would block for ever;
  // with O_NONBLOCK it fails at once and the test can report it.
  ASSERT_EQ(::fcntl(writer.fd, F_SETFL, O_NONBLOCK), 0);
  // Asks for three bytes where two were written, so a surplus byte would show as well as a lost
  // one.
  EXPECT_EQ(::read(writer.fd, got, sizeof got), 2);
  EXPECT_EQ(std::string(got, 2), "{}");
}

TEST(OpenRegular, ClosesWhatItRefusesAndAnswersAFailedOpen) {
  TempDir project;
  ASSERT_TRUE(make_fifo(project.path() / "fifo.json"));
  // Taken once the pipe exists. The answers below are temporaries that end with their statements,
  // so a higher count afterwards means that a refusal kept its descriptor.
  const auto before = testing::open_descriptors();
  EXPECT_FALSE(open_regular(project.path() / "fifo.json").has_value());
  EXPECT_FALSE(open_regular(project.path()).has_value());
  EXPECT_EQ(testing::open_descriptors(), before);

  ScriptedOps ops;
  // The file itself exists and can be read, so this error can only come from the installed
  // operations.
  ops.failing[Call::kOpenRead] = std::make_error_code(std::errc::permission_denied);
  ScopedFileOps installed(ops);
  project.write("a.json", "{}");
  auto refused = read_regular(project.path() / "a.json");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::make_error_code(std::errc::permission_denied));
}

// Real reads after a given number of interruptions.
class InterruptedReads : public FileOps {
 public:
  // Calls still to be interrupted. With two, retrying just once is not enough.
  int interruptions = 2;
  // An interrupted call leaves the buffer untouched, so the caller has to ask again for the same
  // offset; once the count is zero the real read answers.
  std::expected<std::size_t, std::error_code> read_at(int fd, void* buffer, std::size_t size,
                                                      off_t offset) override {
    if (interruptions > 0) {
      --interruptions;
      return std::unexpected(std::make_error_code(std::errc::interrupted));
    }
    return FileOps::read_at(fd, buffer, size, offset);
  }
};

TEST(ReadToEnd, ReadsFromTheStartWhateverTheOffsetAndRetriesInterruptions) {
  TempDir project;
  std::string content(200'000, 'x');
  // A different last byte makes the comparison check the true end of the file, not just a long run
  // of equal bytes.
  content.back() = 'y';
  auto file = open_regular(project.write("big.json", content));
  ASSERT_TRUE(file.has_value());
  // A reader that relied on the descriptor's own offset would miss the first 100 bytes and return
  // 199,900.
  ASSERT_EQ(::lseek(file->fd.get(), 100, SEEK_SET), 100);

  InterruptedReads ops;
  ScopedFileOps installed(ops);
  // Old text in the target must be replaced, not added to.
  std::string read = "stale";
  // The answer is an error code, so false means success.
  EXPECT_FALSE(read_to_end(file->fd.get(), read));
  EXPECT_EQ(read, content);
  EXPECT_EQ(ops.interruptions, 0);
  // Still 100: the reads name their own offsets and leave the descriptor's position alone.
  EXPECT_EQ(::lseek(file->fd.get(), 0, SEEK_CUR), 100);
}

TEST(ReadWithin, ReadsUpToTheLimitAndRefusesALargerFileBeforeOrWhileReading) {
  TempDir dir;
  const std::string content = "0123456789";
  struct Case {
    const char* name;
    std::uint64_t limit;
    bool grows;                       // one byte is added just before the first read
    std::optional<std::string> read;  // none: refused as too large
    bool reads;                       // whether the file is read at all
  };
  // The content is 10 bytes. A limit of 9 is refused by the size alone, without a read. With a
  // limit of 10 the grown file passes when opened, and only reading reveals the 11th byte; with a
  // limit of 11 those 11 bytes are returned.
  const std::vector<Case> cases = {
      {"below the limit", 11, false, content, true},
      {"at the limit", 10, false, content, true},
      {"one byte over", 9, false, std::nullopt, false},
      {"at the limit when opened, grown before the read", 10, true, std::nullopt, true},
      {"grown, and still within the limit", 11, true, content + "+", true},
      {"no limit", std::numeric_limits<std::uint64_t>::max(), false, content, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, which also takes back the byte a previous case added.
    const stdfs::path path = dir.write("file.json", content);
    ScriptedOps ops;
    if (c.grows) {
      // Offset 0 marks the first read, when the file is already open and its size known. Later
      // reads leave the file alone.
      ops.before_read = [&](int, off_t offset) {
        if (offset == 0) dir.write("file.json", content + "+");  // the same file, rewritten
      };
    }
    std::expected<std::string, std::error_code> read;
    {
      ScopedFileOps installed(ops);
      read = read_regular(path, c.limit);
    }
    if (c.read) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), std::make_error_code(std::errc::file_too_large));
    }
    EXPECT_EQ(std::ranges::count(ops.calls, Call::kReadAt) > 0, c.reads);
  }
}

}  // namespace
}  // namespace storloom::fs
