// Whole-file reads and writes for test fixtures and checks, through the C++
// library so that they never depend on the code under test.
#ifndef TVX_TESTS_SUPPORT_FILE_BYTES_H
#define TVX_TESTS_SUPPORT_FILE_BYTES_H

#include <fstream>
#include <iterator>
#include <string>

namespace tvxtest {

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tvxtest

#endif  // TVX_TESTS_SUPPORT_FILE_BYTES_H
