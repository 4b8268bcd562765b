// Batches that take in files their caller has just written or removed from what the caller hands
// over, beside files read from the folder, over more than one chunk.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fs/revision.h"
#include "index/index_ops.h"
#include "index/project_index.h"
#include "support/index_dump.h"
#include "support/project_generator.h"
#include "support/temp_dir.h"

namespace storloom::index::ingest {
namespace {

namespace stdfs = std::filesystem;
using storloom::testing::TempDir;
using namespace storloom::index::testing;
using State = HeldFile::State;

// A generated project of more than one chunk with its index read, and the same files generated
// from another seed to bring in.
class Incoming {
 public:
  Incoming() {
    const auto shape = storloom::testing::shape_with_files(static_cast<int>(kBatchChunk) + 40);
    files_ = storloom::testing::generate_project(root(), shape, 11);
    const stdfs::path other = dir_.path() / "incoming";
    if (storloom::testing::generate_project(other, shape, 12) != files_) {
      ADD_FAILURE() << "the two seeds gave other files";
    }
    for (const std::string& file : files_) {
      old_texts_.push_back(TempDir::read(root() / file));
      texts_.push_back(TempDir::read(other / file));
    }
    Database db = fresh_index(dir_.path());
    read_project(db, root());
    index_ = std::make_shared<ProjectIndex>(std::move(db));
  }

  stdfs::path root() const { return dir_.path() / "project"; }
  const std::vector<std::string>& files() const { return files_; }
  ProjectIndex& index() { return *index_; }

  // Brings in the file at `at` as the caller of a batch would, and answers what it hands over.
  HeldFile bring_in(std::size_t at, State state) const {
    const stdfs::path file = root() / files_[at];
    if (state == State::kRemoved) {
      stdfs::remove(file);
      return {.state = state};
    }
    dir_.write("project/" + files_[at], texts_[at]);
    if (state == State::kOnDisk) return {};
    return {state, texts_[at], fs::revision_of(file).value()};
  }
  void put_back(std::size_t at) const { dir_.write("project/" + files_[at], old_texts_[at]); }

 private:
  TempDir dir_;
  std::vector<std::string> files_;
  std::vector<std::string> old_texts_;
  std::vector<std::string> texts_;
  std::shared_ptr<ProjectIndex> index_;
};

class HeldBatchTest : public ::testing::Test {
 protected:
  FixedClock clock_;
  fs::ScopedWallClock pinned_{clock_};
};

// Written, removed and plain paths taking turns, so that every chunk holds each kind: the rows and
// revisions are those a read of the folder gives. A written file is taken as handed over even
// where the folder will not give it.
TEST_F(HeldBatchTest, HeldFilesGiveTheRowsOfAFreshRead) {
  Incoming in;
  const State turns[] = {State::kWritten, State::kRemoved, State::kOnDisk};
  std::vector<HeldFile> held;
  std::string unreadable;
  for (std::size_t at = 0; at < in.files().size(); ++at) {
    held.push_back(in.bring_in(at, turns[at % 3]));
    if (unreadable.empty() && held.back().state == State::kWritten &&
        in.files()[at].starts_with("entities/")) {
      unreadable = "/" + stdfs::path(in.files()[at]).filename().string();
    }
  }
  ASSERT_FALSE(unreadable.empty());
  {
    UnreadableFile ops(unreadable);
    fs::ScopedFileOps installed(ops);
    BatchCounts counts;
    auto end = ingest_batch(in.index(), in.root(), in.files(), {.held = held}, counts);
    ASSERT_TRUE(end.has_value()) << end.error().to_text();
    EXPECT_EQ(*end, BatchEnd::kFinished);
    EXPECT_EQ(counts.failed, 0u);
  }
  EXPECT_EQ(dump_index(in.index(), true), fresh_dump(in.root(), true));
}

// A written file whose rows cannot be written is handed to `failed` at its place and keeps its
// old rows and revision, so the next pass reads it; the files around it, before and after the
// chunk's end, are taken in.
TEST_F(HeldBatchTest, AWrittenFileThatFailsKeepsItsOldRowsAlone) {
  Incoming in;
  std::vector<HeldFile> held;
  for (std::size_t at = 0; at < in.files().size(); ++at) {
    held.push_back(in.bring_in(at, State::kWritten));
  }
  std::size_t failing = kBatchChunk;
  while (failing < held.size() && !in.files()[failing].starts_with("scripts/")) ++failing;
  ASSERT_LT(failing, held.size());
  const std::string old_revision = [&] {
    auto db = in.index().lock();
    return query_one_text(**db, "SELECT revision FROM files WHERE path = ?1", in.files()[failing])
        .value()
        .value();
  }();
  {
    auto db = in.index().lock();
    ASSERT_TRUE(
        (**db).exec(("CREATE TEMP TRIGGER fault BEFORE INSERT ON documents WHEN NEW.path = '" +
                     in.files()[failing] + "' BEGIN SELECT RAISE(ABORT, 'injected fault'); END")
                        .c_str()));
  }

  std::vector<std::pair<std::size_t, std::string>> failures;
  BatchOptions options{.held = held};
  options.failed = [&](std::size_t at, const CommandError& failure) {
    failures.emplace_back(at, failure.detail("cause").get<std::string>());
  };
  BatchCounts counts;
  auto end = ingest_batch(in.index(), in.root(), in.files(), options, counts);
  ASSERT_TRUE(end.has_value()) << end.error().to_text();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, failing);
  EXPECT_NE(failures[0].second.find("injected fault"), std::string::npos);
  {
    auto db = in.index().lock();
    EXPECT_EQ(
        query_one_text(**db, "SELECT revision FROM files WHERE path = ?1", in.files()[failing])
            .value(),
        old_revision);
  }
  in.put_back(failing);
  EXPECT_EQ(dump_index(in.index()), fresh_dump(in.root()));
}

}  // namespace
}  // namespace storloom::index::ingest
