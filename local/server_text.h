// Text that came from a server, made fit for the console and the log. A
// server's news line, a core's name or any other text copied from a reply
// could carry terminal control sequences (a new window title, a cleared
// screen) or a line break followed by a forged log line; every such text
// passes through here before it is printed or logged.
#ifndef TVX_LOCAL_SERVER_TEXT_H
#define TVX_LOCAL_SERVER_TEXT_H

#include <cstddef>

// Copies the text of a fixed-size field (up to its first NUL, or the whole
// field when it has none) into out, at most out_size - 1 bytes, and ends it
// with a NUL. Every control byte (below 0x20, and 0x7F) becomes '?', so
// the copy is one line of plain characters. Returns the length of the copy.
size_t ServerTextCopy(char* out, size_t out_size, const void* field, size_t field_size);

template <size_t N, size_t M>
size_t ServerTextCopy(char (&out)[N], const char (&field)[M]) {
  return ServerTextCopy(out, N, field, M);
}

#endif  // TVX_LOCAL_SERVER_TEXT_H
