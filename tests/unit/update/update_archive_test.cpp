// The 7z reader on archives that the real 7-Zip makes at test time.
#include <gtest/gtest.h>

#include "support/temp_env.hpp"
#include "unit/update/update_fixtures.hpp"
#include "update/update_archive.hpp"

namespace qb {
namespace {

using test::ArchiveItem;
using test::make_7z;
using test::program_like_bytes;

constexpr std::size_t kCap = 16 * 1024 * 1024;

TEST(Update7z, EveryCoderOfTheFormatDecodes) {
  test::TempDir dir;
  const std::string program = program_like_bytes(300000);
  struct Case {
    const char* name;
    std::vector<std::string> switches;
  };
  const Case cases[] = {
      {"Copy", {"-m0=Copy"}},
      {"LZMA", {"-m0=LZMA"}},
      {"LZMA2", {"-m0=LZMA2"}},
      {"BCJ+LZMA", {"-mf=BCJ", "-m0=LZMA"}},
      {"BCJ2 (LZMA2 main stream)", {"-mf=BCJ2"}},
      {"BCJ2 (four coders)",
       {"-m0=BCJ2", "-m1=LZMA", "-m2=LZMA", "-m3=LZMA", "-mb0:1", "-mb0s1:2", "-mb0s2:3"}},
      {"Delta+LZMA2", {"-mf=Delta:4", "-m0=LZMA2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = make_7z(dir.path(), {{"quillBOARD", program}}, c.switches);
    ASSERT_TRUE(has_7z_signature(archive));
    auto file = first_file_of_7z(archive, kCap);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(*file, program);
  }
}

TEST(Update7z, TheFirstEntryWithDataIsTheProgram) {
  test::TempDir dir;
  const std::string program = program_like_bytes(5000, 2);
  // Folders and empty files come first (7-Zip keeps the names' order).
  const std::string archive = make_7z(
      dir.path(),
      {{"a-folder/", ""}, {"b-empty", ""}, {"c-program", program}, {"d-later", "not this one"}},
      {"-m0=LZMA2"});

  std::vector<std::pair<std::string, ArchiveEntryKind>> seen;
  std::optional<std::string> file;
  std::string error;
  auto walked = walk_7z(archive, kCap, [&](const ArchiveEntry& e, const ArchiveDataReader& read) {
    seen.emplace_back(e.name, e.kind);
    return collect_archive_files(e, read, file, error);
  });
  ASSERT_TRUE(walked.has_value()) << walked.error();
  EXPECT_TRUE(error.empty()) << error;
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, program);
  // The walk stopped at the program: "later" was never visited.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].second, ArchiveEntryKind::Directory);
  EXPECT_EQ(seen[1].second, ArchiveEntryKind::NoData);
  EXPECT_EQ(seen[2].first, "c-program");
  EXPECT_EQ(seen[2].second, ArchiveEntryKind::File);

  // An entry without data says so when asked for its data.
  std::optional<std::expected<std::string, std::string>> folder_data;
  ASSERT_TRUE(walk_7z(archive, kCap, [&](const ArchiveEntry&, const ArchiveDataReader& read) {
                folder_data = read();
                return ArchiveWalk::Stop;
              }).has_value());
  ASSERT_TRUE(folder_data.has_value());
  EXPECT_FALSE(folder_data->has_value());
}

TEST(Update7z, LaterEntriesAreNotDecoded) {
  test::TempDir dir;
  const std::string program = program_like_bytes(4000, 3);
  const std::string second = std::string(4000, 'S');
  // Stored, one entry per stream: the second entry's bytes can be spoiled.
  std::string archive =
      make_7z(dir.path(), {{"first", program}, {"second", second}}, {"-m0=Copy", "-ms=off"});
  const auto at = archive.find(second);
  ASSERT_NE(at, std::string::npos);
  archive[at + 10] ^= 0x01;

  auto file = first_file_of_7z(archive, kCap);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(*file, program);

  // Walking on into the spoiled entry fails on its CRC.
  std::string error;
  int files = 0;
  auto walked = walk_7z(archive, kCap, [&](const ArchiveEntry&, const ArchiveDataReader& read) {
    auto data = read();
    if (!data) error = data.error();
    ++files;
    return ArchiveWalk::Next;
  });
  EXPECT_EQ(files, 2);
  EXPECT_NE(error.find("CRC"), std::string::npos) << error;
}

TEST(Update7z, DamagedAndOversizedArchivesFail) {
  test::TempDir dir;
  const std::string program = program_like_bytes(20000, 4);

  // A flipped byte of a stored file: only its CRC-32 can tell.
  std::string stored = make_7z(dir.path(), {{"p", program}}, {"-m0=Copy"});
  const auto at = stored.find(program.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  stored[at + 1000] ^= 0x20;
  auto flipped = first_file_of_7z(stored, kCap);
  ASSERT_FALSE(flipped.has_value());
  EXPECT_NE(flipped.error().find("CRC"), std::string::npos) << flipped.error();

  // A file above the cap is refused.
  const std::string lzma2 = make_7z(dir.path(), {{"p", program}}, {"-m0=LZMA2"});
  auto big = first_file_of_7z(lzma2, program.size() - 1);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().find("limit"), std::string::npos) << big.error();
  EXPECT_TRUE(first_file_of_7z(lzma2, program.size()).has_value());

  // Cut short, or not an archive at all.
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case broken[] = {
      {"truncated", lzma2.substr(0, lzma2.size() / 2)},
      {"signature only", lzma2.substr(0, 6)},
      {"text", "hello, this is not an archive"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(first_file_of_7z(c.bytes, kCap).has_value());
  }

  // Only folders and empty files.
  const std::string empty = make_7z(dir.path(), {{"d/", ""}, {"e", ""}}, {});
  auto none = first_file_of_7z(empty, kCap);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "the archive contains no files");
}

TEST(Update7z, Signature) {
  EXPECT_TRUE(has_7z_signature(std::string("7z\xBC\xAF\x27\x1C", 6)));
  EXPECT_FALSE(has_7z_signature(std::string("7z\xBC\xAF\x27", 5)));
  EXPECT_FALSE(has_7z_signature(std::string("PK\x03\x04\x00\x00", 6)));
}

}  // namespace
}  // namespace qb
