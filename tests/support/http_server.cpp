// Starting the Python test server and the pattern its bodies follow.
#include "http_server.h"

#include <cstdlib>

namespace tvxtest {

std::string PatternBytes(uint64_t offset, uint64_t count) {
  std::string s(count, '\0');
  for (uint64_t i = 0; i < count; ++i) s[i] = static_cast<char>((offset + i) % 251);
  return s;
}

PythonHttpServer::PythonHttpServer(const std::string& script) {
  if (!process_.Start({"python3", script})) return;
  std::string line;
  // The server prints its port once it listens.
  if (!process_.ReadLine(&line, 30000) || line.rfind("PORT ", 0) != 0) return;
  port_ = static_cast<uint16_t>(std::strtoul(line.c_str() + 5, nullptr, 10));
}

}  // namespace tvxtest
