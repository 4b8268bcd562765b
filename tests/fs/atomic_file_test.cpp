/*
 * Checks that write_atomic() either puts the complete new content in place or leaves the old file
 * as it was. The writer fills a temporary beside the target, flushes and closes it, renames it
 * over the target and then flushes the folder. The tests swap in their own file operations for a
 * scope, to log the steps, make one of them fail or have calls stop short, and they pin the clock
 * in the same way. The remaining tests cover the temporary's name: how its prefix is cut, how long
 * it can get and how the pid is read back from it.
 */
#include "fs/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fs/clock.h"
#include "support/file_fakes.h"
#include "support/temp_dir.h"

namespace storloom::fs {
namespace {

using testing::Call;
using testing::open_descriptors;
using testing::ScriptedOps;
using testing::TempDir;
using testing::temporaries_in;

std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(WriteAtomic, CreatesMissingFoldersAndLeavesOnlyTheTarget) {
  TempDir dir;
  const auto target = dir.path() / "entities" / "ab" / "one.json";
  ASSERT_TRUE(write_atomic(target, "{}\n").has_value());
  EXPECT_EQ(TempDir::read(target), "{}\n");
  EXPECT_TRUE(temporaries_in(target.parent_path()).empty());
}

// Each content replaces the one before, so the file shrinks, becomes empty and then grows to 3
// MiB. Bytes left over from a longer predecessor would show in the comparison.
TEST(WriteAtomic, ReplacesContentOfAnyLengthIncludingEmpty) {
  TempDir dir;
  const auto target = dir.write("notes.txt", "old content that is longer");
  for (const std::string& content :
       {std::string("new"), std::string(), std::string(3 << 20, 'x')}) {
    ASSERT_TRUE(write_atomic(target, content).has_value());
    EXPECT_EQ(TempDir::read(target), content);
  }
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

// The order is the point. Were the rename to come before the flush, a power loss could leave the
// target's name on content that never reached the disk. The folder is flushed last because the
// rename is a change to the folder.
TEST(WriteAtomic, FlushesTheFileBeforeTheRenameAndTheFolderAfter) {
  TempDir dir;
  ScriptedOps ops;
  ScopedFileOps installed(ops);
  ASSERT_TRUE(write_atomic(dir.path() / "a.json", "[]\n").has_value());
  EXPECT_EQ(ops.calls, (std::vector<Call>{Call::kCreate, Call::kWrite, Call::kFlush, Call::kClose,
                                          Call::kRename, Call::kFlushFolder}));
  EXPECT_EQ(ops.flushed_folders, std::vector<std::filesystem::path>{dir.path()});
}

// One step made to fail, the error it reports, and whether the target exists beforehand.
struct FaultCase {
  const char* name;
  Call failing;
  std::error_code error;
  bool target_exists;
};

TEST(WriteAtomic, AFailedStepKeepsTheTargetAndLeavesNoTemporary) {
  const std::error_code eio = std::make_error_code(std::errc::io_error);
  const std::vector<FaultCase> cases = {
      {"create fails", Call::kCreate, std::make_error_code(std::errc::no_space_on_device), true},
      {"create fails, no target yet", Call::kCreate, eio, false},
      {"write fails", Call::kWrite, std::make_error_code(std::errc::no_space_on_device), true},
      {"write fails, no target yet", Call::kWrite, eio, false},
      {"flush fails", Call::kFlush, eio, true},
      // A file system that does not support flushing answers EINVAL; no weaker fallback.
      {"flush refused", Call::kFlush, std::make_error_code(std::errc::invalid_argument), true},
      {"rename fails", Call::kRename, std::make_error_code(std::errc::cross_device_link), true},
      {"rename fails, no target yet", Call::kRename, eio, false},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir.path() / "project.storloom.json";
    if (c.target_exists) dir.write("project.storloom.json", "old bytes");
    // Recorded before the write and compared at the end, so a descriptor left open on a failure
    // path is noticed.
    const auto descriptors = open_descriptors();
    ScriptedOps ops;
    ops.failing[c.failing] = c.error;
    {
      // Installed only inside this block, so the checks after it run without the scripted
      // operations.
      ScopedFileOps installed(ops);
      auto written = write_atomic(target, "new bytes");
      ASSERT_FALSE(written.has_value());
      // The caller must get the error of the step that failed, not one from the clean-up that
      // follows.
      EXPECT_EQ(written.error(), CommandError::from_io(c.error));
    }
    if (c.target_exists) {
      EXPECT_EQ(TempDir::read(target), "old bytes");
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

// Once the rename is done the new content is in place. An error at this point would wrongly tell
// the caller that the old file still stands.
TEST(WriteAtomic, AFailedFolderFlushAfterTheRenameIsNotAFailure) {
  TempDir dir;
  ScriptedOps ops;
  ops.failing[Call::kFlushFolder] = std::make_error_code(std::errc::io_error);
  ScopedFileOps installed(ops);
  ASSERT_TRUE(write_atomic(dir.path() / "a.json", "1\n").has_value());
  EXPECT_EQ(TempDir::read(dir.path() / "a.json"), "1\n");
}

// A folder cannot be made where the file "blocker" already is. The empty call log shows that the
// writer gives up before it tries to create a temporary.
TEST(WriteAtomic, AParentThatIsAFileFailsBeforeAnyFileIsCreated) {
  TempDir dir;
  dir.write("blocker", "x");
  ScriptedOps ops;
  ScopedFileOps installed(ops);
  auto written = write_atomic(dir.path() / "blocker" / "a.json", "1");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ErrorKind::kInternal);
  EXPECT_TRUE(ops.calls.empty());
}

// Write and flush calls that behave badly without failing outright.
class UnsteadyOps : public ScriptedOps {
 public:
  // SIZE_MAX puts no limit on a write; a smaller value makes each call take at most that many
  // bytes.
  std::size_t max_chunk = SIZE_MAX;
  int interruptions_left = 0;
  bool write_makes_no_progress = false;
  bool interrupt_flush = false;

  // Interruptions are used up first, then a stalled write reports zero bytes, and only then is
  // anything written. The qualified call goes straight to the base operations, so these writes
  // pass by whatever ScriptedOps does in its own version.
  std::expected<std::size_t, std::error_code> write(int fd, const void* data,
                                                    std::size_t size) override {
    if (interruptions_left > 0) {
      --interruptions_left;
      return std::unexpected(std::make_error_code(std::errc::interrupted));
    }
    if (write_makes_no_progress) return 0;
    return FileOps::write(fd, data, std::min(size, max_chunk));
  }
  std::error_code flush(int fd) override {
    if (interrupt_flush) {
      // Cleared before returning, so only the first flush is interrupted and a retry gets through.
      interrupt_flush = false;
      return std::make_error_code(std::errc::interrupted);
    }
    return FileOps::flush(fd);
  }
};

TEST(WriteAtomic, ShortAndInterruptedCallsStillWriteEverything) {
  // These are 35 bytes, so at three bytes a call the writer needs at least twelve writes, and it
  // must carry on from where the last one stopped.
  const std::string content = "{\n  \"name\": \"Mira\",\n  \"tags\": []\n}\n";
  struct Case {
    const char* name;
    std::size_t max_chunk;
    int interruptions;
    bool interrupt_flush;
  };
  for (const Case& c : std::vector<Case>{{"three bytes a call", 3, 0, false},
                                         {"interrupted writes", SIZE_MAX, 2, false},
                                         {"interrupted flush", SIZE_MAX, 0, true},
                                         {"all at once", 1, 3, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    UnsteadyOps ops;
    ops.max_chunk = c.max_chunk;
    ops.interruptions_left = c.interruptions;
    ops.interrupt_flush = c.interrupt_flush;
    ScopedFileOps installed(ops);
    ASSERT_TRUE(write_atomic(dir.path() / "a.json", content).has_value());
    EXPECT_EQ(TempDir::read(dir.path() / "a.json"), content);
  }
}

// Zero bytes written without an error has to count as a failure; a writer that simply tried again
// would loop for ever.
TEST(WriteAtomic, AWriteThatMakesNoProgressFails) {
  TempDir dir;
  const auto target = dir.write("a.json", "old");
  UnsteadyOps ops;
  ops.write_makes_no_progress = true;
  ScopedFileOps installed(ops);
  ASSERT_FALSE(write_atomic(target, "new").has_value());
  EXPECT_EQ(TempDir::read(target), "old");
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

void put(const std::filesystem::path& path, std::string_view bytes);

// The first try and sixteen retries make seventeen names. With 16 clashes the seventeenth name is
// free and the write succeeds; with 17 every name is taken, and the caller gets the "file exists"
// error with the old content untouched.
TEST(WriteAtomic, RetriesANameClashSixteenTimesThenGivesUp) {
  struct Case {
    int clashes;
    bool succeeds;
  };
  for (const Case& c : {Case{1, true}, Case{16, true}, Case{17, false}, Case{40, false}}) {
    SCOPED_TRACE(c.clashes);
    TempDir dir;
    const auto target = dir.write("a.json", "old");
    ScriptedOps ops;
    int clashes_left = c.clashes;
    // Someone else takes each name just before the writer creates it.
    ops.before_create = [&](const std::filesystem::path& path) {
      // The counter runs on below zero after the clashes are spent, which does no harm because
      // only positive values make a clash.
      if (clashes_left-- > 0) put(path, "not ours");
    };
    ScopedFileOps installed(ops);
    auto written = write_atomic(target, "new");
    const int attempts = std::min(c.clashes + 1, kTemporaryAttempts);
    ASSERT_EQ(static_cast<int>(ops.created.size()), attempts);
    // Trying the same name again would only meet the same file.
    EXPECT_EQ(std::set(ops.created.begin(), ops.created.end()).size(), ops.created.size())
        << "every attempt needs a fresh name";
    if (c.succeeds) {
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(TempDir::read(target), "new");
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(),
                CommandError::from_io(std::make_error_code(std::errc::file_exists)));
      EXPECT_EQ(TempDir::read(target), "old");
    }
    // The clashing files belong to someone else and stay.
    for (int i = 0; i < std::min(c.clashes, kTemporaryAttempts); ++i) {
      EXPECT_EQ(TempDir::read(ops.created[i]), "not ours");
    }
  }
}

// The stream is a temporary, closed at the end of the statement, so the file is complete on
// return. This matters for the clash test, where the writer tries to create the same path right
// afterwards.
void put(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// In UTF-8 the bytes after the first of a character have the form 10xxxxxx. 0x9E masked with 0xC0
// gives 0x80 and counts; the lead byte 0xE8 gives 0xC0 and does not.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The long names already fill 255 bytes, so the temporary cannot carry the whole name plus its own
// additions and has to shorten it.
TEST(WriteAtomic, SavesUnderAnyLegalNameWithATemporaryWithinTheNameLimit) {
  const std::vector<std::string> names = {
      std::string(255, 'n'),
      repeat("\xE8\xAA\x9E", 85),              // 255 bytes of a three-byte script
      repeat("\xF0\x9F\x98\x80", 63) + "abc",  // four-byte characters, 255 bytes
      "a" + repeat("\xC3\xA9", 127),           // two-byte characters, odd start
      "short.json",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    TempDir dir;
    ScriptedOps ops;
    ScopedFileOps installed(ops);
    ASSERT_TRUE(write_atomic(dir.path() / name, "saved").has_value());
    EXPECT_EQ(TempDir::read(dir.path() / name), "saved");
    ASSERT_EQ(ops.created.size(), 1u);
    const std::string temporary = ops.created[0].filename().string();
    EXPECT_LE(temporary.size(), kMaxNameBytes);
    // The temporary carries a leading piece of the name, cut between characters.
    const std::string base = temporary.substr(0, temporary.size() - std::strlen(".storloom-tmp"));
    // The last "-" comes after the pid and the last "." before that comes ahead of it, so dots and
    // dashes in the prefix do no harm. In ".index.json.812-2f1c8a30" that "." is at position 11;
    // less one for the leading ".", ten characters remain: "index.json".
    const std::string prefix = base.substr(1, base.rfind('.', base.rfind('-')) - 1);
    EXPECT_TRUE(name.starts_with(prefix)) << prefix;
    // If the name was cut, its first byte left out must begin a character.
    EXPECT_TRUE(prefix.size() == name.size() || !is_continuation(name[prefix.size()]));
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
  }
}

struct NameCase {
  const char* name;
  std::string file_name;
  std::string prefix;
};

// Two limits apply, and the one reached first decides. Two-byte letters stop at 96 characters, or
// 192 bytes. Three-byte letters stop at 68 and four-byte ones at 51, both 204 bytes, where one
// more would make 207 or 208. Bytes that are not valid UTF-8 are replaced before the limits are
// applied, and the replacement takes three bytes itself, so a hundred stray bytes also end at 68.
TEST(TemporaryName, PrefixKeepsNinetySixCharactersWithinTheByteBudget) {
  // U+FFFD, the Unicode replacement character, in UTF-8.
  const std::string replacement = "\xEF\xBF\xBD";
  const std::vector<NameCase> cases = {
      {"empty", "", ""},
      {"short", "index.json", "index.json"},
      {"ascii cut at 96", std::string(120, 'x'), std::string(96, 'x')},
      {"two-byte letters fit 96", repeat("\xC3\xA9", 100), repeat("\xC3\xA9", 96)},
      {"three-byte letters cut by bytes", repeat("\xE8\xAA\x9E", 85), repeat("\xE8\xAA\x9E", 68)},
      {"four-byte letters cut by bytes", repeat("\xF0\x9F\x98\x80", 63),
       repeat("\xF0\x9F\x98\x80", 51)},
      {"stray bytes", "a\xFF\xFE.json", "a" + replacement + replacement + ".json"},
      {"truncated sequence", "a\xE8\xAA", "a" + replacement},
      {"encoded surrogate", "\xED\xA0\x80z", replacement + replacement + replacement + "z"},
      {"overlong slash", "\xC0\xAF", replacement + replacement},
      {"replacement counts as one character", repeat("\xFF", 100), repeat(replacement, 68)},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(temporary_prefix(c.file_name), c.prefix);
  }
}

// Nanoseconds and counter are written in hexadecimal one after the other, with no padding or
// separator: 49399971 is 2f1c8a3 and a counter of 0 adds the last "0". In the second name 0 and
// 255 give "0ff", and the empty prefix leaves two dots together.
TEST(TemporaryName, JoinsItsPiecesInHexadecimal) {
  EXPECT_EQ(temporary_name("index.json", 812, 49'399'971, 0),
            ".index.json.812-2f1c8a30.storloom-tmp");
  EXPECT_EQ(temporary_name("", 1, 0, 255), "..1-0ff.storloom-tmp");
  // The worst case adds up to 254 bytes: two dots, a dash, a prefix of 204, ten digits of pid,
  // eight hex digits of nanoseconds, sixteen of counter and the suffix of 13.
  const std::string longest = temporary_name(temporary_prefix(repeat("\xE8\xAA\x9E", 85)),
                                             2'147'483'647, 999'999'999, UINT64_MAX);
  EXPECT_LE(longest.size(), kMaxNameBytes);
  EXPECT_TRUE(is_temporary_name(longest));
  EXPECT_FALSE(is_temporary_name("index.json"));
}

// The names the writer makes give back their pid, whatever their prefix holds; a name that only
// looks like one (every listing still passes over those ending ".storloom-tmp") gives none.
TEST(TemporaryName, ThePidIsReadOnlyFromTheWritersOwnForm) {
  // Some prefixes hold text that looks like the writer's own ending. "take.12-ab.wav" gives
  // ".take.12-ab.wav.77-56.storloom-tmp", and the pid must be 77 from the last piece, not 12.
  const std::vector<std::pair<std::string, pid_t>> made = {
      {temporary_name("index.json", 812, 49'399'971, 0), 812},
      {temporary_name("", 1, 0, 0), 1},
      {temporary_name("object", 4'194'304, 999'999'999, UINT64_MAX), 4'194'304},
      {temporary_name("take.12-ab.wav", 77, 5, 6), 77},
      {temporary_name(".hidden.storloom-tmp", 9, 1, 2), 9},
      {temporary_name(temporary_prefix(repeat("\xE8\xAA\x9E", 85)), 2'147'483'647, 1, 1),
       2'147'483'647},
  };
  for (const auto& [name, pid] : made) {
    EXPECT_EQ(temporary_pid(name), std::optional<pid_t>(pid)) << name;
  }
  // The hex part holds at least two digits, one each for nanoseconds and counter, and at most 24,
  // eight and sixteen, so both 1 and 25 digits are turned down. A pid must fit a signed 32-bit
  // number, whose largest value is 2147483647.
  for (const std::string name : {
           "notes.storloom-tmp",              // no leading "."
           ".notes.storloom-tmp",             // no pid and hex
           ".secrets.json.storloom-tmp",      // the plugins' own fixed name
           ".x.12-ab.storloom-tmp.bak",       // does not end with the suffix
           ".x.12-a.storloom-tmp",            // one hex digit: nanoseconds or counter missing
           ".x.12-.storloom-tmp",             // no hex
           ".x.-ab.storloom-tmp",             // no pid
           ".x.1a-ab.storloom-tmp",           // pid not decimal
           ".x.12-AB.storloom-tmp",           // hex in capitals
           ".x.12-ag.storloom-tmp",           // not hex
           ".x12-ab.storloom-tmp",            // no "." before the pid
           ".x.12345678901-ab.storloom-tmp",  // eleven digits
           ".x.2147483648-ab.storloom-tmp",   // beyond any pid
           ".x.12-0123456789abcdef012345678.storloom-tmp",  // 25 hex digits
           ".x.12-ab.storloom-part",
           ".storloom-tmp",
       }) {
    EXPECT_EQ(temporary_pid(name), std::nullopt) << name;
  }
  // This check is wider than the pid reader: the suffix is enough, although the same name gave no
  // pid above.
  EXPECT_TRUE(is_temporary_name("notes.storloom-tmp"));
}

class FixedClock : public WallClock {
 public:
  explicit FixedClock(timespec time) : time_(time) {}
  timespec now() const override { return time_; }

 private:
  timespec time_;
};

// In the first case the name shows the nanoseconds in hex. In the second the time lies before 1970
// and the expected part is "0", not 1f4 for the 500 nanoseconds, so such a time counts as zero.
// Only the start of the name is compared, because the counter's digits follow and are not fixed
// here.
TEST(TemporaryName, TakesTheSubSecondPartOfTheClock) {
  struct Case {
    timespec time;
    std::string nanos_and_counter_start;
  };
  for (const Case& c : {Case{{1'700'000'000, 0x2f1c8a3}, "-2f1c8a3"}, Case{{-5, 500}, "-0"}}) {
    TempDir dir;
    FixedClock clock(c.time);
    ScopedWallClock pinned(clock);
    ScriptedOps ops;
    ScopedFileOps installed(ops);
    ASSERT_TRUE(write_atomic(dir.path() / "a", "x").has_value());
    const std::string expected_start =
        ".a." + std::to_string(::getpid()) + c.nanos_and_counter_start;
    EXPECT_TRUE(ops.created.at(0).filename().string().starts_with(expected_start))
        << ops.created.at(0);
  }
}

// The mask belongs to the whole process, so it has to be put back even when an assertion ends the
// test early. umask() returns the old mask as it sets the new one.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// The mode is 0666 without the bits in the mask, so 027 gives 0640. The old file is set to 04711
// first: neither its set-user-ID bit nor its execute bits may pass to the new file.
TEST(WriteAtomic, NewFileGetsReadWriteForAllLessTheMaskWhateverTheOldOneHad) {
  struct Case {
    mode_t mask;
    mode_t expected;
  };
  for (const Case& c : {Case{022, 0644}, Case{077, 0600}, Case{0, 0666}, Case{027, 0640}}) {
    SCOPED_TRACE(c.mask);
    TempDir dir;
    const auto target = dir.write("a.json", "old");
    ASSERT_EQ(::chmod(target.c_str(), 04711), 0);
    // Set after the old file has been prepared, so that the mask acts only on what the writer
    // creates.
    UmaskGuard guard(c.mask);
    ASSERT_TRUE(write_atomic(target, "new").has_value());
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    // 07777 drops the file type but keeps the set-ID and sticky bits, so a set-user-ID bit carried
    // over would fail the comparison.
    EXPECT_EQ(status.st_mode & 07777, c.expected);
  }
}

}  // namespace
}  // namespace storloom::fs
