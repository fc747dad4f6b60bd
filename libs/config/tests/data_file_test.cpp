/*
 * Checks that read_data_file and DataFile accept only regular files within a byte limit. A missing
 * file is an ok result without a value, while an oversized file, a folder or a FIFO is an error
 * returned at once. load_config treats those errors as the default Config.
 */
#include "kv/config/data_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "kv/config/config_file.h"
#include "kv/testing/temp_dir.h"

namespace kv::config {
namespace {

namespace fs = std::filesystem;
using kv::testing::TempDir;

TEST(DataFile, ReadsSmallRegularFilesAndRefusesEverythingElseAtOnce) {
  TempDir dir;
  const fs::path p = dir.path / "f.json";
  auto read = [&] { return read_data_file(p, 16); };

  // Absent is ok-with-nothing, which keeps it apart from a file that cannot be read; the same
  // holds when the parent folder is missing too.
  auto missing = read();
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(read_data_file(dir.path / "no" / "f.json").value().has_value());

  // Exactly 16 bytes is within the limit; the 17-byte write below is refused.
  std::ofstream(p, std::ios::binary) << "0123456789abcdef";
  EXPECT_EQ(read().value().value(), "0123456789abcdef");
  std::ofstream(p, std::ios::binary) << "0123456789abcdefX";
  ASSERT_FALSE(read().ok());
  EXPECT_EQ(read().error(), "larger than 16 bytes");

  fs::remove(p);
  fs::create_directory(p);
  // A folder in the file's place is an error, not absent.
  ASSERT_FALSE(read().ok());
  fs::remove(p);

  // A FIFO would block an ordinary open until a writer comes.
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  auto fifo = read();
  // Less than a second shows that the open did not wait for a writer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error(), "not a regular file");
}

// A large file read in parts gives its bytes as they are; one that grows past the limit
// while it is read is refused as one that was too large at the open.
TEST(DataFile, ReadInPartsUpToTheLimit) {
  TempDir dir;
  const fs::path p = dir.path / "summary.bin";
  std::string bytes;
  // Builds "0,1,2,..." past 200000 bytes, so reading in 4096-byte parts takes many calls.
  for (int i = 0; bytes.size() < 200000; ++i) bytes += std::to_string(i) + ',';
  std::ofstream(p, std::ios::binary) << bytes;
  auto read_all = [](DataFile& f) -> Result<std::string> {
    std::string out;
    char part[4096];
    for (;;) {
      auto n = f.read(part, sizeof part);
      if (!n) return err(n.error());
      // A zero-length read marks the end; any error is passed on as it is.
      if (*n == 0) return out;
      out.append(part, *n);
    }
  };

  auto opened = DataFile::open(p, 300000);
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->has_value());
  EXPECT_EQ((*opened)->size(), bytes.size());
  EXPECT_EQ(read_all(**opened).value(), bytes);

  auto growing = DataFile::open(p, 300000);
  ASSERT_TRUE(growing.ok() && growing->has_value());
  // Appending while the file is open doubles it past 300000, and the reads then report the limit
  // instead of returning bytes.
  std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
  auto grown = read_all(**growing);
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error(), "larger than 300000 bytes");

  EXPECT_FALSE(DataFile::open(dir.path / "missing.bin").value().has_value());
  // At 400000-odd bytes the file is now refused already at the open.
  EXPECT_EQ(DataFile::open(p, 300000).error(), "larger than 300000 bytes");
}

TEST(DataFile, ConfigJsonPastTheLimitOrAFifoIsTheDefault) {
  TempDir dir;
  const fs::path p = dir.path / "config.json";
  // The padding alone reaches kMaxDataFileBytes, so the file is over the limit and its base_url is
  // never used.
  std::ofstream(p, std::ios::binary) << R"({"base_url":"https://e.example/api/v1")" << std::string(kMaxDataFileBytes, ' ')
                                     << "}";
  EXPECT_EQ(load_config(p), Config{});
  fs::remove(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  // A FIFO also loads as the default, and the call returns without waiting for a writer.
  EXPECT_EQ(load_config(p), Config{});
}

}  // namespace
}  // namespace kv::config
