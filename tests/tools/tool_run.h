// Runs one of the operator's tools (tvx-keygen, tvx-bundle) as the real
// program, with no input and both outputs kept, to its end; and reads files
// back whole.
#ifndef TVX_TESTS_TOOLS_TOOL_RUN_H
#define TVX_TESTS_TOOLS_TOOL_RUN_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/run_program.h"

namespace tvxtest {

using ToolRun = ProgramResult;

inline std::string ReadText(const std::string& path) { return ReadBytes(path); }

inline std::vector<uint8_t> ReadByteVector(const std::string& path) {
  const std::string text = ReadBytes(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> words = {std::string(TVX_BIN_DIR) + "/" + tool};
  words.insert(words.end(), args.begin(), args.end());
  return RunProgram(words, {.capture_err = true, .null_input = true, .extra_env = {}});
}

}  // namespace tvxtest

#endif  // TVX_TESTS_TOOLS_TOOL_RUN_H
