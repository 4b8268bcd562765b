// A studio apply on a generated project folder with its own index: the index it leaves (the
// larger projects span several of the index's chunks, which are indexed while the writing goes
// on), a write that fails midway, and a file whose rows cannot be written.
#include "studio/apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "crypto/sha256.h"
#include "index/index_ops.h"
#include "index/ingest.h"
#include "index/open_index.h"
#include "index/project_index.h"
#include "studio/project_files.h"
#include "studio/record.h"
#include "support/file_fakes.h"
#include "support/index_dump.h"
#include "support/project_generator.h"
#include "support/temp_dir.h"

namespace storloom::studio {
namespace {

namespace stdfs = std::filesystem;
using storloom::testing::TempDir;
using namespace storloom::index::testing;

std::string oid(std::string_view bytes) { return crypto::sha256_hex(bytes).value(); }

// A generated project agreed with its studio at the bytes it holds, its index read, and the same
// files generated from another seed, as the studio sends them.
class StudioProject {
 public:
  explicit StudioProject(int files = 60) {
    const auto shape = storloom::testing::shape_with_files(files);
    const stdfs::path other = dir_.path() / "incoming";
    storloom::testing::generate_project(other, shape, 22);
    Record record{"https://studio.example", "p", {}, {}};
    for (const std::string& file : storloom::testing::generate_project(root(), shape, 21)) {
      if (!is_project_file(file)) continue;
      files_.push_back(file);
      old_texts_.push_back(TempDir::read(root() / file));
      texts_.push_back(TempDir::read(other / file));
      record.files[file] = {"r0", oid(old_texts_.back())};
    }
    EXPECT_TRUE(write_record(root(), record).has_value());
    auto db = index::open_index(root());
    EXPECT_TRUE(db.has_value());
    read_project(*db, root());
    index_ = std::make_shared<index::ProjectIndex>(std::move(*db));
  }

  stdfs::path root() const { return dir_.path() / "project"; }
  const std::vector<std::string>& files() const { return files_; }
  const std::string& old_text(std::size_t at) const { return old_texts_[at]; }
  const std::string& text(std::size_t at) const { return texts_[at]; }
  index::ProjectIndex& index() { return *index_; }
  void put_back(std::size_t at) const { dir_.write("project/" + files_[at], old_texts_[at]); }

 private:
  TempDir dir_;
  std::vector<std::string> files_;
  std::vector<std::string> old_texts_;
  std::vector<std::string> texts_;
  std::shared_ptr<index::ProjectIndex> index_;
};

class ApplyTest : public ::testing::Test {
 protected:
  void TearDown() override { index::ingest::set_before_chunk(nullptr); }
  FixedClock clock_;
  fs::ScopedWallClock pinned_{clock_};
};

// Writes, writes whose guard no longer holds and removals taking turns with files left alone: the
// index holds the rows and revisions a read of the folder gives.
TEST_F(ApplyTest, TheIndexHoldsWhatAReadOfTheFolderGives) {
  StudioProject p(3 * static_cast<int>(index::ingest::kBatchChunk));
  ASSERT_GT(p.files().size() / 2, index::ingest::kBatchChunk);
  ApplyRequest request;
  std::size_t written = 0;
  std::size_t removed = 0;
  json::Value skipped = json::Value::array();
  for (std::size_t at = 0; at < p.files().size(); ++at) {
    const std::string& path = p.files()[at];
    switch (at % 4) {
      case 0:
        request.write.push_back(
            {{"path", path}, {"text", p.text(at)}, {"ifOid", oid(p.old_text(at))}});
        ++written;
        break;
      case 1:
        request.write.push_back(
            {{"path", path}, {"text", p.text(at)}, {"ifOid", oid("changed since")}});
        skipped.push_back(path);
        break;
      case 2:
        request.remove.push_back({{"path", path}});
        ++removed;
        break;
      default:
        break;
    }
  }
  auto applied = apply_changes(p.root(), p.index(), request);
  ASSERT_TRUE(applied.has_value()) << applied.error().to_text();
  EXPECT_EQ(applied->answer,
            (json::Value{{"removed", removed}, {"skipped", skipped}, {"written", written}}));
  EXPECT_EQ(dump_index(p.index(), true), fresh_dump(p.root(), true));
}

// A write that fails after more than a chunk of files were written is the answer; the files
// written before it are in the index, the rest and studio.json stay as they were.
TEST_F(ApplyTest, AWriteThatFailsMidwayLeavesWhatWasWrittenIndexed) {
  StudioProject p(3 * static_cast<int>(index::ingest::kBatchChunk));
  const std::size_t failing = index::ingest::kBatchChunk + index::ingest::kBatchChunk / 2;
  ASSERT_LT(failing + 1, p.files().size());
  ApplyRequest request;
  for (std::size_t at = 0; at < p.files().size(); ++at) {
    request.write.push_back({{"path", p.files()[at]}, {"text", p.text(at)}});
    request.agree.push_back({{"path", p.files()[at]}, {"revision", "r1"}});
  }
  const stdfs::path record_file = p.root() / ".storloom/state/studio.json";
  const std::string record_before = TempDir::read(record_file);
  // A folder where the file is: the atomic writer cannot replace it.
  const stdfs::path blocked = p.root() / p.files()[failing];
  stdfs::remove(blocked);
  stdfs::create_directory(blocked);

  auto applied = apply_changes(p.root(), p.index(), request);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(TempDir::read(record_file), record_before);
  for (std::size_t at = 0; at < p.files().size(); ++at) {
    if (at == failing) continue;
    EXPECT_EQ(TempDir::read(p.root() / p.files()[at]), at < failing ? p.text(at) : p.old_text(at))
        << p.files()[at];
  }
  stdfs::remove(blocked);
  p.put_back(failing);
  // The failing file's old rows were never touched: put back, it reads the same.
  EXPECT_EQ(dump_index(p.index()), fresh_dump(p.root()));
}

// A file whose rows cannot be written is the answer; every file is written, the others are
// indexed, that file keeps its old rows and revision for the next open to read, and studio.json
// stays as it was.
TEST_F(ApplyTest, AFileWhoseRowsFailIsTheAnswerAndTheAgreementStays) {
  StudioProject p;
  ApplyRequest request;
  std::size_t failing = p.files().size();
  for (std::size_t at = 0; at < p.files().size(); ++at) {
    const std::string& path = p.files()[at];
    request.write.push_back({{"path", path}, {"text", p.text(at)}});
    request.agree.push_back({{"path", path}, {"revision", "r1"}});
    if (failing == p.files().size() && path.starts_with("entities/")) failing = at;
  }
  ASSERT_LT(failing, p.files().size());
  const stdfs::path record_file = p.root() / ".storloom/state/studio.json";
  const std::string record_before = TempDir::read(record_file);
  std::string old_revision;
  {
    auto db = p.index().lock();
    old_revision = index::ingest::query_one_text(**db, "SELECT revision FROM files WHERE path = ?1",
                                                 p.files()[failing])
                       .value()
                       .value();
    const std::string id = json::parse_strict(p.text(failing)).value().at("id").get<std::string>();
    ASSERT_TRUE((**db).exec(("CREATE TEMP TRIGGER fault BEFORE INSERT ON entities WHEN NEW.id = '" +
                             id + "' BEGIN SELECT RAISE(ABORT, 'injected fault'); END")
                                .c_str()));
  }

  auto applied = apply_changes(p.root(), p.index(), request);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().kind(), ErrorKind::kInternal);
  EXPECT_NE(applied.error().detail("cause").get<std::string>().find("injected fault"),
            std::string::npos);
  EXPECT_EQ(TempDir::read(record_file), record_before);
  for (std::size_t at = 0; at < p.files().size(); ++at) {
    EXPECT_EQ(TempDir::read(p.root() / p.files()[at]), p.text(at)) << p.files()[at];
  }
  {
    auto db = p.index().lock();
    EXPECT_EQ(index::ingest::query_one_text(**db, "SELECT revision FROM files WHERE path = ?1",
                                            p.files()[failing])
                  .value(),
              old_revision);
  }
  p.put_back(failing);
  EXPECT_EQ(dump_index(p.index()), fresh_dump(p.root()));
}

// Another program rewrites a file after the apply wrote it, and the watcher reads that into the
// index before the apply's batch comes to it: the index keeps what is on disk.
TEST_F(ApplyTest, AFileRewrittenAfterTheWriteIsIndexedAsItIsOnDisk) {
  StudioProject p;
  ApplyRequest request;
  std::size_t rewritten = p.files().size();
  for (std::size_t at = 0; at < p.files().size(); ++at) {
    request.write.push_back({{"path", p.files()[at]}, {"text", p.text(at)}});
    if (rewritten == p.files().size() && p.files()[at].starts_with("entities/") &&
        p.old_text(at).size() != p.text(at).size()) {
      rewritten = at;
    }
  }
  ASSERT_LT(rewritten, p.files().size());
  bool rewrote = false;
  index::ingest::set_before_chunk([&](const index::ProjectIndex&) {
    if (std::exchange(rewrote, true)) return;
    p.put_back(rewritten);
    auto read = index::ingest::update_file(p.index(), p.root(), p.files()[rewritten]);
    EXPECT_TRUE(read.has_value()) << read.error().to_text();
  });

  auto applied = apply_changes(p.root(), p.index(), request);
  ASSERT_TRUE(applied.has_value()) << applied.error().to_text();
  EXPECT_TRUE(rewrote);
  EXPECT_EQ(TempDir::read(p.root() / p.files()[rewritten]), p.old_text(rewritten));
  EXPECT_EQ(dump_index(p.index(), true), fresh_dump(p.root(), true));
}

// The writing leaves by an exception while the batch before it has failed by one of its own: the
// writing's comes out, after the batch was waited for, and the process goes on.
TEST_F(ApplyTest, AnExceptionWhileABatchFailedByOneLeavesByTheWritingsOwn) {
  StudioProject p(static_cast<int>(index::ingest::kBatchChunk) + 40);
  const std::size_t failing = index::ingest::kBatchChunk + 10;
  ASSERT_GT(p.files().size(), failing);
  ApplyRequest request;
  for (std::size_t at = 0; at < p.files().size(); ++at) {
    request.write.push_back({{"path", p.files()[at]}, {"text", p.text(at)}});
  }
  index::ingest::set_before_chunk(
      [](const index::ProjectIndex&) { throw std::runtime_error("the batch"); });
  std::size_t renames = 0;
  testing::ScriptedOps ops;
  ops.before_rename = [&](const stdfs::path&, const stdfs::path&) {
    if (++renames == failing) throw std::runtime_error("the writing");
  };
  fs::ScopedFileOps installed(ops);
  try {
    (void)apply_changes(p.root(), p.index(), request);
    ADD_FAILURE() << "the apply answered";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the writing");
  }
  EXPECT_EQ(renames, failing);
}

}  // namespace
}  // namespace storloom::studio
