#include "PathRules.h"

namespace korvanta::platform {
namespace {

template <typename Char>
bool StaysInside(std::basic_string_view<Char> path) {
  const auto delimiter = [](Char c) { return c == Char('/') || c == Char('\\'); };
  const auto letter = [](Char c) { return (c >= Char('A') && c <= Char('Z')) || (c >= Char('a') && c <= Char('z')); };
  if (!path.empty() && delimiter(path.front())) return false;
  if (path.size() >= 2 && letter(path[0]) && path[1] == Char(':')) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && !delimiter(path[end])) ++end;
    const auto part = path.substr(start, end - start);
    if (part.size() == 2 && part[0] == Char('.') && part[1] == Char('.')) return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

}  // namespace

bool StaysInsideFolder(std::u16string_view path) { return StaysInside(path); }
bool StaysInsideFolder(std::string_view path) { return StaysInside(path); }

}  // namespace korvanta::platform
