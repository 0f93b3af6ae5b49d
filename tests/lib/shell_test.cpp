// Shell commands: the exit status comes back, a command that does not exit
// normally is a failure, and the command really ran through /bin/sh.
#include <gtest/gtest.h>

#include <string>

#include "lib/v3.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace {

TEST(Shell, ReturnsTheCommandsExitStatus) {
  struct Row {
    const char* command;
    int want;
  };
  const Row rows[] = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", -1}, {"no-such-cmd-xq 2>/dev/null", 127},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(v3ShellRun(row.command), row.want);
  }
  EXPECT_EQ(v3ShellRun(nullptr), -1);
}

TEST(Shell, RunsTheTextThroughTheShell) {
  tvxtest::TempDir dir;
  const std::string out = dir / "out.txt";
  const std::string command = "printf '%s|%s' a \"$((6*7))\" > '" + out + "'";
  ASSERT_EQ(v3ShellRun(command.c_str()), 0);
  EXPECT_EQ(tvxtest::ReadBytes(out), "a|42");
}

}  // namespace
