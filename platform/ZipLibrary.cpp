/*
 * Opens libzip on first demand and binds each function KORVANTA_ZIP_FUNCTIONS lists, by its "zip_"
 * name, into one process-wide table; Zip() returns that table to code already holding a libzip
 * object.
 */
#include "ZipLibrary.h"

#include "Assert.h"
#include "SharedLibrary.h"

namespace korvanta::platform {
namespace {

SharedLibrary& Library() {
  static SharedLibrary library(kZipSoname);
  return library;
}

ZipFunctions& Table() {
  static ZipFunctions functions;
  return functions;
}

}  // namespace

const ZipFunctions* LoadZip(std::string* why) {
  const bool loaded = Library().Load([](SharedLibrary& library) {
    ZipFunctions& f = Table();
    bool all = true;
// Bind runs before the && so each later function is still bound after one fails.
#define KORVANTA_ZIP_BIND(name) all = library.Bind(f.name, "zip_" #name) && all;
    KORVANTA_ZIP_FUNCTIONS(KORVANTA_ZIP_BIND)
#undef KORVANTA_ZIP_BIND
    return all;
  });
  if (!loaded && why) *why = Library().Error();
  return loaded ? &Table() : nullptr;
}

const ZipFunctions& Zip() {
  KORVANTA_ASSERT(Table().open != nullptr);  // reached only through an object LoadZip made possible
  return Table();
}

}  // namespace korvanta::platform
