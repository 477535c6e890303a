// The libraries opened at first use are not linked, so nothing at build or start-up would notice
// one missing or renamed: this opens each by the very name the code opens it by.
#include "SharedLibrary.h"

#include <gtest/gtest.h>

namespace {

using korvanta::platform::SharedLibrary;

TEST(Structure, OpensEveryLibraryLoadedAtFirstUse) {
  for (const char* soname : korvanta::platform::kLoadedAtFirstUse) {
    SharedLibrary library(soname);
    EXPECT_TRUE(library.Load([](SharedLibrary&) { return true; })) << library.Error();
  }
}

TEST(Structure, AMissingLibraryOrFunctionIsNamedInTheError) {
  SharedLibrary missing("libkorvanta-absent.so.1");
  EXPECT_FALSE(missing.Load([](SharedLibrary&) { return true; }));
  EXPECT_EQ(missing.Error().rfind("cannot load libkorvanta-absent.so.1: ", 0), 0u) << missing.Error();

  SharedLibrary zip(korvanta::platform::kZipSoname);
  EXPECT_FALSE(zip.Load([](SharedLibrary& library) {
    void (*function)() = nullptr;
    return library.Bind(function, "zip_no_such_function");
  }));
  EXPECT_EQ(zip.Error(), std::string(korvanta::platform::kZipSoname) + " has no function zip_no_such_function");
}

}  // namespace
