// Files of 2 GiB and more: the layer refuses offsets and sizes of 2^31 or
// more, but it must still see such a file as it is. With 32-bit file offsets
// (the default on 32-bit x86) opening or measuring one fails outright, and a
// size past 4 GiB would be cut to its low 32 bits and look small. The files
// are sparse, so they cost no disk space.
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "lib/v3.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace {

TEST(FileLarge, SizesPast2GiBAreSeenWholeAndOffsetsPastTheLimitRefused) {
  const uint64_t sizes[] = {
      (uint64_t{1} << 31) + 1,  // just past what a signed 32-bit offset holds
      (uint64_t{1} << 32) + 7,  // whose low 32 bits alone would read as 7
      uint64_t{5} << 30,
  };
  for (const uint64_t size : sizes) {
    SCOPED_TRACE(size);
    tvxtest::TempDir dir;
    const std::string path = dir / "client.cfg";
    tvxtest::WriteBytes(path, "[s]\nk=v\n");
    // Made with the 64-bit call whatever this build's default offsets are.
    ASSERT_EQ(truncate64(path.c_str(), static_cast<off64_t>(size)), 0);

    v3FileStat info{};
    EXPECT_EQ(v3FileInfo(&info, path.c_str()), 0);
    EXPECT_EQ(info.size, size);

    v3File file{};
    ASSERT_EQ(v3FileOpen(&file, path.c_str(), V3_FILE_READ, V3_LOCK_SHARED), 0);
    uint64_t length = 0;
    EXPECT_EQ(v3FileLength(&length, &file), 0);
    EXPECT_EQ(length, size);
    EXPECT_EQ(v3FileSeek(&file, uint64_t{1} << 31), kV3FileTooLarge);
    // The last offset the layer takes lies in the hole: one zero byte.
    ASSERT_EQ(v3FileSeek(&file, (uint64_t{1} << 31) - 1), 0);
    char byte = 'x';
    uint64_t count = 0;
    EXPECT_EQ(v3FileRead(&byte, &count, &file, 1), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(byte, '\0');
    EXPECT_EQ(v3FileClose(&file), 0);

    // Too large to load: refused, not read in part.
    v3Config config{};
    EXPECT_EQ(v3ConfigLoad(&config, path.c_str()), -1);
    EXPECT_EQ(config.section_count, 0u);
    v3ConfigFree(&config);
  }
}

}  // namespace
