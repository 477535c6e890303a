#include "PathRules.h"
#include "Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korvanta::platform::FromUtf8;
using korvanta::platform::IsReservedName;
using korvanta::platform::PlaceKey;
using korvanta::platform::PlaceOfEntry;
using korvanta::platform::StaysInsideFolder;
using Parts = std::vector<std::string>;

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

// Where an archive entry lands: the installed parts, or a refusal (an empty list of parts).
TEST(PathRules, AnEntryLandsWhereTheClientsPlatformPutsIt) {
  struct Case {
    const char* stored;
    Parts parts;  // empty: refused
    bool folder;
  } cases[] = {
      {"readme.txt", {"readme.txt"}, false},
      {"data/map.dat", {"data", "map.dat"}, false},
      {"data\\map.dat", {"data", "map.dat"}, false},
      {"data/", {"data"}, true},
      {"data\\", {"data"}, true},
      {"./readme.txt", {"readme.txt"}, false},
      {"data/./map.dat", {"data", "map.dat"}, false},
      {"data//map.dat", {"data", "map.dat"}, false},
      {"readme.txt.", {"readme.txt"}, false},
      {"readme.txt. .", {"readme.txt"}, false},
      {"readme.txt ", {"readme.txt"}, false},
      {"data. /map.dat", {"data", "map.dat"}, false},
      {".hidden", {".hidden"}, false},  // leading dots stay
      {"Data/Map.DAT", {"Data", "Map.DAT"}, false},  // the stored spelling; only keys fold case
      {"", {}, false},
      {"...", {}, false},
      {"data/ ./map.dat", {}, false},
      {"./", {}, true},
      {"../readme.txt", {}, false},
      {"/etc/passwd", {}, false},
      {"C:readme.txt", {}, false},
      {".korvanta-install/journal", {}, false},
      {".KORVANTA-Install/journal", {}, false},
      {".korvanta-install./journal", {}, false},  // the name the client's platform makes of it
      {"data/.korvanta-install", {"data", ".korvanta-install"}, false},  // only at the top
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const auto place = PlaceOfEntry(c.stored);
    EXPECT_EQ(place.parts, c.parts);
    EXPECT_EQ(place.placed(), !c.parts.empty());
    if (place.placed()) {
      EXPECT_EQ(place.folder, c.folder);
    }
  }
}

TEST(PathRules, PlacesThatDifferOnlyInAsciiCaseShareAKey) {
  EXPECT_EQ(PlaceKey({"Data", "MAP.dat"}), "data/map.dat");
  EXPECT_EQ(PlaceKey(PlaceOfEntry("DATA\\Map.dat.").parts), PlaceKey(PlaceOfEntry("./data/map.dat").parts));
  EXPECT_NE(PlaceKey({"data", "map.dat"}), PlaceKey({"data", "m\xC3\xA1p.dat"}));  // no fold beyond ASCII
  EXPECT_TRUE(IsReservedName(".Korvanta-Install"));
  EXPECT_FALSE(IsReservedName(".korvanta-install-old"));
}

}  // namespace
