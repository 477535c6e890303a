#include "PathRules.h"
#include "Text.h"

#include <gtest/gtest.h>

namespace {

using korvanta::platform::FromUtf8;
using korvanta::platform::StaysInsideFolder;

TEST(PathRules, RelativePathsStayInsideTheirFolder) {
  struct Case {
    const char* path;
    bool inside;
  } cases[] = {
      {"", true},  // the folder itself
      {"Update.zip", true},
      {"data/pack.pak", true},
      {"data\\pack.pak", true},
      {"./a", true},
      {"a/./b", true},
      {"..a", true},  // a name that only begins with dots
      {"a..", true},
      {"...", true},
      {".korvanta-x", true},
      {"data/b:c", true},  // a colon past the start is no drive
      {"..", false},
      {"../a", false},
      {"a/../b", false},
      {"a\\..\\b", false},
      {"a/..", false},
      {"/etc/passwd", false},
      {"\\a", false},
      {"C:", false},
      {"c:a", false},
      {"C:\\Windows", false},
      {"//server/share", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(StaysInsideFolder(std::string_view(c.path)), c.inside);
    EXPECT_EQ(StaysInsideFolder(std::u16string_view(FromUtf8(c.path))), c.inside);
  }
}

}  // namespace
