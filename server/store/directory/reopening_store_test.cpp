#include "server/store/directory/reopening_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/store/drop_id.hpp"
#include "tests/support/temp_dir.hpp"

namespace korvel::server {
namespace {

namespace fs = std::filesystem;

// The storage directory removed and made anew while the server runs: the requests that come
// next, however many arrive at once, find the new directory.
class ReopeningStoreTest : public ::testing::Test {
 protected:
  void ReplaceDirectory() {
    fs::remove_all(storage_);
    fs::create_directory(storage_);
  }

  StorageResult<DropMetadata> Store(std::string_view id) {
    auto writer = store_.Create(id, {});
    if (!writer) return std::unexpected(writer.error());
    if (auto written = (*writer)->Write(std::string_view("drop")); !written) {
      return std::unexpected(written.error());
    }
    return (*writer)->Publish();
  }

  testing::TempDir dir_;
  fs::path storage_ = dir_.path() / "uploads";
  ReopeningStore store_{(fs::create_directory(storage_), storage_.string()),
                        {.durableWrites = false}};
};

TEST_F(ReopeningStoreTest, ConcurrentUploadsAfterAReplacementAllLand) {
  ASSERT_TRUE(Store(NewDropId()));
  ReplaceDirectory();
  std::vector<std::string> ids(8);
  std::vector<char> stored(ids.size());  // not vector<bool>: its elements share words
  std::vector<std::thread> uploads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ids[i] = NewDropId();
    uploads.emplace_back([&, i] { stored[i] = Store(ids[i]).has_value() ? 1 : 0; });
  }
  for (auto& upload : uploads) upload.join();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(stored[i]) << i;
    EXPECT_TRUE(fs::exists(storage_ / ids[i])) << i;
  }
}

// Opening a directory counts every drop in it, so requests that miss together after a
// replacement must share one opening rather than each make their own.
TEST_F(ReopeningStoreTest, RequestsMissingTogetherOpenTheNewDirectoryOnce) {
  ASSERT_TRUE(Store(NewDropId()));
  ASSERT_EQ(store_.Opened(), 1u);
  ReplaceDirectory();
  // Enough drops there that counting them takes a while, and the misses overlap.
  for (int i = 0; i < 3000; ++i) {
    std::FILE* file = std::fopen((storage_ / NewDropId()).c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  std::vector<std::thread> misses;
  for (int i = 0; i < 8; ++i) {
    misses.emplace_back([this] { EXPECT_FALSE(store_.Take(NewDropId(), {})); });
  }
  for (auto& miss : misses) miss.join();
  EXPECT_EQ(store_.Opened(), 2u);
}

TEST_F(ReopeningStoreTest, DropsInAReplacedDirectoryAreFoundAndTaken) {
  ASSERT_TRUE(Store(NewDropId()));
  ReplaceDirectory();
  const std::string id = NewDropId();
  {
    std::FILE* file = std::fopen((storage_ / id).c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("drop", file);
    std::fclose(file);
  }
  const auto metadata = store_.Stat(id);
  ASSERT_TRUE(metadata) << metadata.error().message;
  EXPECT_EQ(metadata->size, 4u);
  EXPECT_TRUE(store_.Take(id, {}));
  EXPECT_FALSE(fs::exists(storage_ / id));
}

}  // namespace
}  // namespace korvel::server
