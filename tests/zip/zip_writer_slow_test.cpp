// More entries than the end record can count (65,535): the archive carries the zip64 end
// records, byte for byte as libzip writes them, on one thread and from parts on several.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "test_util.h"
#include "zip_facade.h"
#include "zip_writer_reference.h"

namespace {

TEST(ZipWriterMany, MoreEntriesThanTheEndRecordCountsEqualLibzipsArchive) {
  TempDir dir;
  const int ENTRIES = 70000;
  std::vector<std::string> paths;
  // One file with data enough for packing threads; the rest empty, to keep the test lean.
  std::mt19937 gen(5);
  std::string noise(3 * 1024 * 1024, '\0');
  for (char& c : noise) c = (char)(gen() & 0xFF);
  paths.push_back(dir.file("noise.bin"));
  ASSERT_TRUE(write_file(paths.back(), noise));
  for (int i = 1; i < ENTRIES; i++) {
    paths.push_back(dir.file("e" + std::to_string(i)));
    int fd = open(paths.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  std::string reference = dir.file("libzip.zip");
  ASSERT_TRUE(zip_reference::make_archive(reference, paths));
  std::string expected = read_file(reference);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    std::string ours = dir.file("ours_" + std::to_string(threads) + ".zip");
    ASSERT_EQ(0, nuvix_zip(ZIP_CREATE, ours, &paths, threads));
    EXPECT_TRUE(read_file(ours) == expected) << "differs from libzip's archive";
    EXPECT_EQ(0, zip_reference::unzip_test(ours));
    std::vector<std::string> back = zip_reference::read_back(ours);
    ASSERT_EQ((size_t)ENTRIES, back.size());
    EXPECT_TRUE(back[0] == noise);
    EXPECT_TRUE(back[ENTRIES - 1].empty());
  }
}

}  // namespace
