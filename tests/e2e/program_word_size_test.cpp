// The programs the whole-program tests run are built for the same machine
// as the tests themselves: in the 32-bit x86 build tvx5 and the core must
// really be 32-bit programs, or that build would test the 64-bit client.
// The test program's own ELF header is the reference.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

struct ElfIdentity {
  bool elf = false;
  int word_class = 0;  // 1: 32-bit, 2: 64-bit
  int machine = 0;     // e_machine, little-endian on x86
};

ElfIdentity ReadIdentity(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[20] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  ElfIdentity id;
  if (in.gcount() != static_cast<std::streamsize>(sizeof head)) return id;
  id.elf = head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
  id.word_class = head[4];
  id.machine = head[18] | (head[19] << 8);
  return id;
}

TEST(ProgramWordSize, ClientAndCoreAreBuiltLikeTheTests) {
  const ElfIdentity self = ReadIdentity("/proc/self/exe");
  ASSERT_TRUE(self.elf);
  ASSERT_EQ(self.word_class, sizeof(void*) == 4 ? 1 : 2);
  for (const char* program : {"tvx5", "TvxCore", "tvx-mkunit"}) {
    SCOPED_TRACE(program);
    const ElfIdentity id = ReadIdentity(std::string(TVX_BIN_DIR) + "/" + program);
    EXPECT_TRUE(id.elf);
    EXPECT_EQ(id.word_class, self.word_class);
    EXPECT_EQ(id.machine, self.machine);
  }
}

}  // namespace
