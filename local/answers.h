// Checks and canonical forms for what the volunteer types in the
// configuration dialogue: option answers ("y" -> "yes"), printable text,
// and blanks in user names.
#ifndef TVX_LOCAL_ANSWERS_H
#define TVX_LOCAL_ANSWERS_H

#include <cstdint>
#include <initializer_list>

// Every answer is read into a buffer of this size: at most 63 characters.
inline constexpr uint64_t kAnswerSize = 64;

// True when the answer is empty (the caller keeps its default) or matches
// one of the options, tried in order: a single letter equal to the option's
// first letter, or a text beginning with the whole option, either without
// regard to case. The first matching option's text then replaces the
// answer, whose buffer holds kAnswerSize bytes. Otherwise prints the
// invalid-answer message and returns false.
bool CheckAnswer(char* answer, std::initializer_list<const char*> options);

// True when every character is in the range 32..126 (the empty text is).
bool IsPrintableText(const char* text);

// Replaces every blank by "_"; true when there was at least one.
bool SpacesToUnderscores(char* text);

#endif  // TVX_LOCAL_ANSWERS_H
