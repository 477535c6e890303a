// KORVANTA_ASSERT(condition): a rule of the code's own making (never a check of input, which is
// handled as an error) that a comment states and the code relies on. Debug, sanitizer and fuzz
// builds check it and abort with its place and text, so a broken rule shows where it broke rather
// than as a wrong result later; optimised builds compile it to nothing (the condition is not run).
#pragma once

#include <cstdio>
#include <cstdlib>

namespace korvanta::platform {

[[noreturn]] inline void AssertionFailed(const char* file, int line, const char* condition) noexcept {
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace korvanta::platform

#if defined(KORVANTA_ENABLE_ASSERTS)
#define KORVANTA_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::korvanta::platform::AssertionFailed(__FILE__, __LINE__, #condition))
#else
// Still compiled, so an assertion cannot rot while it is off; never evaluated.
#define KORVANTA_ASSERT(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))
#endif
