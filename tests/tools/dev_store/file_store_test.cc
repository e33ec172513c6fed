// FileStore: look-ups by filter, chunked uploads, and what survives a restart or a crash.
#include "varnok/dev_store/file_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "temp_dir.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/status_is.h"

namespace varnok::dev_store {
namespace {

using varnok::testing::StatusIs;

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Turns each pair of hex digits into one raw byte, so "9001" gives the two bytes 0x90 and 0x01,
// and a 32-digit digest gives 16 bytes. The tests need this raw form because StoredFile::md5 is
// compared with it directly. The bound i + 1 < size drops an odd last digit instead of reading
// past the end.
std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    // std::stoi yields 0 to 255 here, and the cast keeps the bit pattern of values above 127 where
    // char is signed.
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// The digests of "abc", "abcd" and "abcde" are written out rather than computed, so a wrong hash
// in the store cannot agree with itself.
const std::string kMd5Abc = from_hex("900150983cd24fb0d6963f7d28e17f72");
const std::string kMd5Abcd = from_hex("e2fc714c4727ee9395f324cd2e7f331f");
const std::string kMd5Abcde = from_hex("ab56b4d92b40713acc5af89985d4b786");

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// in the caller's comparison. Binary mode keeps the bytes as they lie on disk.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Counts direct children only. The iterator throws when the directory does not exist, so a count
// of 0 also proves that the directory is there.
size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Uses EXPECT because ASSERT needs a function that returns void. A failure is therefore only
// recorded here, and the caller gets nullptr.
std::unique_ptr<FileStore> open_store(const fs::path& dir) {
  absl::StatusOr<std::unique_ptr<FileStore>> store = FileStore::open(dir);
  EXPECT_TRUE(store.ok()) << store.status();
  return store.ok() ? *std::move(store) : nullptr;
}

// Runs one whole upload: begin, append the chunks in order, then commit. The file name is given
// only at commit. The returned StoredFile carries the id the store chose, which callers need to
// find the file again.
StoredFile store_file(FileStore& store, const std::string& filename,
                      const std::vector<std::string>& chunks) {
  absl::StatusOr<std::unique_ptr<Upload>> upload = store.begin_upload();
  EXPECT_TRUE(upload.ok()) << upload.status();
  for (const std::string& chunk : chunks) EXPECT_TRUE((*upload)->append(chunk).ok());
  absl::StatusOr<StoredFile> file = (*upload)->commit(filename);
  EXPECT_TRUE(file.ok()) << file.status();
  return file.value_or(StoredFile{});
}

// --- Look-ups -----------------------------------------------------------------------------------

struct QueryCase {
  std::string name;
  // Builds the query from the ids of the stored files, by label.
  std::function<FileQuery(const std::map<std::string, std::string>& ids)> query;
  // Order does not matter here, but duplicates do: a file listed twice by the store would fail the
  // comparison.
  std::vector<std::string> expected_labels;
};

// GoogleTest finds this by argument-dependent look-up, so it must stay in the namespace of
// QueryCase. It makes failure messages show the case name.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

// Each case starts with a new store holding the same three files. Their ids exist only after SetUp
// has run, which is why a case names files by label and supplies a function that builds the query
// later.
class FileQueryTest : public ::testing::TestWithParam<QueryCase> {
 protected:
  void SetUp() override {
    store_ = open_store(dir_.path());
    // A fatal failure in SetUp keeps the test body from running, so the body can use store_
    // without checking it.
    ASSERT_NE(store_, nullptr);
    // Two files share a name and two share contents, so neither condition alone singles out a_abc,
    // but both together do. Only the first element spells out std::tuple; it fixes the type to
    // which the other braces convert.
    for (auto [label, filename, contents] : {std::tuple{"a_abc", "a.txt", "abc"},
                                             {"a_abcd", "a.txt", "abcd"},
                                             {"b_abc", "b.txt", "abc"}}) {
      ids_[label] = store_file(*store_, filename, {contents}).id;
    }
  }

  // Declared before store_ so that it is destroyed after it: the store closes before its directory
  // is removed.
  TempDir dir_;
  std::unique_ptr<FileStore> store_;
  std::map<std::string, std::string> ids_;
};

TEST_P(FileQueryTest, ListsExactlyTheFilesMatchingEveryCondition) {
  std::vector<std::string> found;
  // The store answers with ids, which are mapped back to labels so that they can be compared with
  // the case.
  for (const StoredFile& file : store_->find(GetParam().query(ids_))) {
    for (const auto& [label, id] : ids_) {
      if (id == file.id) found.push_back(label);
    }
  }
  EXPECT_THAT(found, UnorderedElementsAreArray(GetParam().expected_labels));
}

using Ids = std::map<std::string, std::string>;

// The positions in FileQuery are name, MD5, length and ids. An empty {} leaves that condition out,
// and the conditions that remain must all hold.
INSTANTIATE_TEST_SUITE_P(
    Queries, FileQueryTest,
    ::testing::Values(QueryCase{"empty_filter_lists_all",
                                [](const Ids&) { return FileQuery{}; },
                                {"a_abc", "a_abcd", "b_abc"}},
                      QueryCase{"dedup_lookup_name_md5_length",
                                [](const Ids&) {
                                  // The name leaves a_abc and a_abcd, the digest then drops
                                  // a_abcd, and length 3 agrees with what is left.
                                  return FileQuery{"a.txt", kMd5Abc, 3, {}};
                                },
                                {"a_abc"}},
                      QueryCase{"same_contents_other_name_does_not_match",
                                [](const Ids&) {
                                  return FileQuery{"c.txt", kMd5Abc, 3, {}};
                                },
                                {}},
                      QueryCase{"length_must_match_too",
                                [](const Ids&) {
                                  // Name and digest fit a_abc, but its contents are 3 bytes long,
                                  // so a length of 4 must still rule it out.
                                  return FileQuery{"a.txt", kMd5Abc, 4, {}};
                                },
                                {}},
                      QueryCase{"name_only",
                                [](const Ids&) {
                                  return FileQuery{"a.txt", {}, {}, {}};
                                },
                                {"a_abc", "a_abcd"}},
                      QueryCase{"md5_only",
                                [](const Ids&) {
                                  // Equal contents are not merged: both uploads keep their own id
                                  // and name, and both are listed.
                                  return FileQuery{{}, kMd5Abc, {}, {}};
                                },
                                {"a_abc", "b_abc"}},
                      QueryCase{"length_only",
                                [](const Ids&) {
                                  return FileQuery{{}, {}, 4, {}};
                                },
                                {"a_abcd"}},
                      QueryCase{"empty_name_is_a_condition",
                                [](const Ids&) {
                                  return FileQuery{"", {}, {}, {}};
                                },
                                {}},
                      QueryCase{"hash_of_wrong_length_matches_nothing",
                                [](const Ids&) {
                                  // These are three raw bytes where a digest has 16. find returns
                                  // a plain list without a status, so a malformed digest is
                                  // answered with no files.
                                  return FileQuery{{}, "abc", {}, {}};
                                },
                                {}},
                      QueryCase{"ids_restrict",
                                [](const Ids& ids) {
                                  // The ids are alternatives to each other: a file passes when its
                                  // id is one of them.
                                  return FileQuery{{}, {}, {}, {ids.at("b_abc"), ids.at("a_abcd")}};
                                },
                                {"b_abc", "a_abcd"}},
                      QueryCase{
                          "ids_and_name_together",
                          [](const Ids& ids) {
                            // The ids let b_abc and a_abcd through, and the name then drops b_abc.
                            return FileQuery{"a.txt", {}, {}, {ids.at("b_abc"), ids.at("a_abcd")}};
                          },
                          {"a_abcd"}},
                      QueryCase{"unknown_id",
                                [](const Ids&) {
                                  // A list whose ids are all unknown selects nothing, unlike an
                                  // empty list, which does not restrict at all.
                                  return FileQuery{{}, {}, {}, {"nope"}};
                                },
                                {}}),
    varnok::testing::CaseName());

// --- Uploads and persistence --------------------------------------------------------------------

class FileStoreTest : public ::testing::Test {
 protected:
  // Outlives every store opened in a test body, so a test can open a second store on the same
  // directory to act out a restart.
  TempDir dir_;
};

TEST_F(FileStoreTest, ConcatenatesChunksInOrder) {
  std::unique_ptr<FileStore> store = open_store(dir_.path());
  // The empty chunk must be accepted and add nothing: 2 + 0 + 2 + 1 gives the 5 bytes expected
  // below.
  StoredFile file = store_file(*store, "x.bin", {"ab", "", "cd", "e"});
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(file.md5, kMd5Abcde);
  EXPECT_EQ(file.filename, "x.bin");
  // Contents are stored unchanged under the id, not under the file name.
  EXPECT_EQ(read_file(dir_.path() / "files" / file.id), "abcde");
  EXPECT_THAT(store->find(FileQuery{{}, kMd5Abcde, 5, {}}), ::testing::SizeIs(1));
}

TEST_F(FileStoreTest, EverythingStoredSurvivesAReopen) {
  std::vector<StoredFile> stored;
  {
    std::unique_ptr<FileStore> store = open_store(dir_.path());
    stored.push_back(store_file(*store, "one.txt", {"abc"}));
    // The two-byte UTF-8 character, the newline and the quotes must all come back unchanged from
    // the JSON record.
    stored.push_back(store_file(*store, "two \xc3\xa9\n\"quoted\".txt", {"ab", "cd"}));
    // Commits without a single append, which must still produce a file that is listed after the
    // reopen.
    stored.push_back(store_file(*store, "", {}));
  }
  // The block above has destroyed the first store, so whatever this one finds was read from disk.
  std::unique_ptr<FileStore> reopened = open_store(dir_.path());
  std::vector<StoredFile> found = reopened->find(FileQuery{});
  // Fatal, because the loop indexes found by the size of stored.
  ASSERT_EQ(found.size(), stored.size());
  // Comparing by position also requires find to list files in the order they were committed, even
  // after a reopen.
  for (size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(stored[i].filename);
    EXPECT_EQ(found[i].id, stored[i].id);
    EXPECT_EQ(found[i].filename, stored[i].filename);
    EXPECT_EQ(found[i].size, stored[i].size);
    EXPECT_EQ(found[i].md5, stored[i].md5);
    EXPECT_EQ(found[i].created_seconds, stored[i].created_seconds);
    EXPECT_EQ(found[i].created_nanos, stored[i].created_nanos);
  }
  // Index 1 is the upload in two chunks, "ab" and "cd"; its digest must cover the joined contents.
  EXPECT_EQ(found[1].md5, kMd5Abcd);
}

TEST_F(FileStoreTest, AbandonedUploadLeavesNothingBehind) {
  std::unique_ptr<FileStore> store = open_store(dir_.path());
  {
    absl::StatusOr<std::unique_ptr<Upload>> upload = store->begin_upload();
    ASSERT_TRUE(upload.ok());
    ASSERT_TRUE((*upload)->append("partial").ok());
    // Shows that the chunk really went to tmp, so the zero counts below mean removal and not that
    // nothing was ever written.
    EXPECT_EQ(entries(dir_.path() / "tmp"), 1u);
  }
  EXPECT_THAT(store->find(FileQuery{}), IsEmpty());
  EXPECT_EQ(entries(dir_.path() / "tmp"), 0u);
  EXPECT_EQ(entries(dir_.path() / "files"), 0u);
}

TEST_F(FileStoreTest, LeftoversOfAnInterruptedRunAreNeverVisibleAndAreCleared) {
  StoredFile kept;
  {
    std::unique_ptr<FileStore> store = open_store(dir_.path());
    // A properly committed file, there to show that the clean-up spares it.
    kept = store_file(*store, "kept.txt", {"abc"});
  }
  // What a kill leaves: a temp upload, contents renamed but without record, a torn record.
  std::ofstream(dir_.path() / "tmp" / "0a0b0c0d-0000-4000-8000-000000000000.content") << "half";
  // Shaped like a real id, so its form alone does not give the leftover away.
  const std::string orphan = "11111111-2222-4333-8444-555555555555";
  std::ofstream(dir_.path() / "files" / orphan) << "whole but unrecorded";
  // The text breaks off inside the id string, so it does not parse as JSON. Each temporary stream
  // closes at the end of its statement, which puts the leftovers on disk before the store opens.
  std::ofstream(dir_.path() / "records" / (orphan + ".json")) << "{\"id\":\"" << orphan;

  std::unique_ptr<FileStore> store = open_store(dir_.path());
  std::vector<StoredFile> found = store->find(FileQuery{});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, kept.id);
  EXPECT_EQ(entries(dir_.path() / "tmp"), 0u);
  EXPECT_FALSE(fs::exists(dir_.path() / "files" / orphan));
}

TEST_F(FileStoreTest, MissingDataDirectoryIsAnError) {
  // The parent exists but "absent" does not: open must report that rather than create the
  // directory and start with an empty store.
  absl::StatusOr<std::unique_ptr<FileStore>> store = FileStore::open(dir_.path() / "absent");
  EXPECT_THAT(store, StatusIs(absl::StatusCode::kNotFound));
}

TEST(FileIdTest, IdsAreUuidShapedAndDistinct) {
  std::set<std::string> ids;
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID. regex_match
  // tests the whole string, so no anchors are needed.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 100; ++i) {
    std::string id = random_file_id();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    ids.insert(id);
  }
  // The set drops duplicates, so 100 entries mean that no id came up twice.
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace varnok::dev_store
