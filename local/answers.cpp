// Option answers, printable text and blanks in typed answers.
#include "local/answers.h"

#include <cctype>
#include <cstring>

#include "lib/v3.h"

namespace {

// Typed text is handled in place: CheckAnswer offers it to Matches option by option, Lower folds
// case on both sides, and the winning option overwrites it.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool Matches(const char* answer, const char* option) {
  const size_t option_length = std::strlen(option);
  // Without this, an empty option would pass the loop uncompared and match everything.
  if (option_length == 0) return false;
  if (answer[1] == '\0' && Lower(answer[0]) == Lower(option[0])) return true;
  // Only option_length characters are compared, so "Yesterday" matches "yes", while "ye" fails at
  // its third position.
  for (size_t i = 0; i < option_length; ++i) {
    // The answer's terminating zero never equals an option character, so a
    // shorter answer stops here.
    if (Lower(answer[i]) != Lower(option[i])) return false;
  }
  return true;
}

}  // namespace

bool CheckAnswer(char* answer, std::initializer_list<const char*> options) {
  if (answer == nullptr) return false;
  // Success here leaves the answer empty, so callers test answer[0] before storing it.
  if (answer[0] == '\0') return true;
  for (const char* option : options) {
    if (option != nullptr && Matches(answer, option)) {
      // Callers compare the result exactly with strcmp, so "Y" has to become "yes" here.
      v3StrCopy(answer, option, kAnswerSize);
      return true;
    }
  }
  v3Printf("Answer given is not valid. Please enter one of the listed options.\n");
  return false;
}

bool IsPrintableText(const char* text) {
  if (text == nullptr) return false;
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 32 || c > 126) return false;
  }
  return true;
}

bool SpacesToUnderscores(char* text) {
  if (text == nullptr) return false;
  bool replaced = false;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == ' ') {
      *p = '_';
      replaced = true;
    }
  }
  return replaced;
}
