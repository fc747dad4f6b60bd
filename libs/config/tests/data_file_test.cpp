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

  auto missing = read();
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(read_data_file(dir.path / "no" / "f.json").value().has_value());

  std::ofstream(p, std::ios::binary) << "0123456789abcdef";
  EXPECT_EQ(read().value().value(), "0123456789abcdef");
  std::ofstream(p, std::ios::binary) << "0123456789abcdefX";
  ASSERT_FALSE(read().ok());
  EXPECT_EQ(read().error(), "larger than 16 bytes");

  fs::remove(p);
  fs::create_directory(p);
  ASSERT_FALSE(read().ok());
  fs::remove(p);

  // A FIFO would block an ordinary open until a writer comes.
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  auto fifo = read();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error(), "not a regular file");
}

TEST(DataFile, ConfigJsonPastTheLimitOrAFifoIsTheDefault) {
  TempDir dir;
  const fs::path p = dir.path / "config.json";
  std::ofstream(p, std::ios::binary) << R"({"base_url":"https://e.example/api/v1")" << std::string(kMaxDataFileBytes, ' ')
                                     << "}";
  EXPECT_EQ(load_config(p), Config{});
  fs::remove(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  EXPECT_EQ(load_config(p), Config{});
}

}  // namespace
}  // namespace kv::config
