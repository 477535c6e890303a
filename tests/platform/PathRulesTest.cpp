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
      // Names Windows refuses, in any part, with any extension and letter case.
      {"nul", {}, false},
      {"nul.txt", {}, false},
      {"data/Com1.dat", {}, false},
      {"conout$", {}, false},
      {"logs/CONIN$.txt", {}, false},
      {"CON/readme.txt", {}, false},
      {"aux.tar.gz", {}, false},
      {"PRN ", {}, false},
      {"prn .txt", {}, false},
      {"LPT9", {}, false},
      {"lpt1/", {}, true},
      {"COM\xC2\xB9.log", {}, false},  // the superscript one counts too
      {"nul./readme.txt", {}, false},    // the name the client's platform makes of it
      {"null", {"null"}, false},
      {"nul_x.txt", {"nul_x.txt"}, false},
      {"console.txt", {"console.txt"}, false},
      {"com0", {}, false},
      {"Lpt0.txt", {}, false},
      {"com10", {"com10"}, false},
      {"lpt", {"lpt"}, false},
      {"data/my.nul", {"data", "my.nul"}, false},  // only the base name counts
      {"a<b", {}, false},
      {"a>b", {}, false},
      {"data/b:c", {}, false},
      {"say\"hi\"", {}, false},
      {"a|b", {}, false},
      {"what?", {}, false},
      {"maps/*.map", {}, false},
      {"tab\there", {}, false},
      {"data/\x1F", {}, false},
      {"caf\xC3\xA9 & [x] {y} #1 %20.txt", {"caf\xC3\xA9 & [x] {y} #1 %20.txt"}, false},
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

// The refusal of a name Windows refuses names the part and the reason.
TEST(PathRules, ARefusedWindowsNameIsNamedWithItsReason) {
  const struct {
    const char* stored;
    const char* refusal;
  } cases[] = {
      {"maps/Com1.dat/x", "its path part \"Com1.dat\" is a device name Windows reserves"},
      {"maps/a:b.txt", "its path part \"a:b.txt\" holds ':', which Windows refuses in names"},
      {"what?/x", "its path part \"what?\" holds '?', which Windows refuses in names"},
      {"bell\x07.wav", "its path part \"bell\\x07.wav\" holds a control character, which Windows refuses in names"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlaceOfEntry(c.stored).refusal, c.refusal) << c.stored;
}

TEST(PathRules, PlacesThatDifferOnlyInAsciiCaseShareAKey) {
  EXPECT_EQ(PlaceKey({"Data", "MAP.dat"}), "data/map.dat");
  EXPECT_EQ(PlaceKey(PlaceOfEntry("DATA\\Map.dat.").parts), PlaceKey(PlaceOfEntry("./data/map.dat").parts));
  EXPECT_NE(PlaceKey({"data", "map.dat"}), PlaceKey({"data", "m\xC3\xA1p.dat"}));  // no fold beyond ASCII
  EXPECT_TRUE(IsReservedName(".Korvanta-Install"));
  EXPECT_FALSE(IsReservedName(".korvanta-install-old"));
}

}  // namespace
