// The manifest of a ZIP archive the publisher wrote: read from its end records and central
// directory (ZIP64 included) and from each record's bytes.
#pragma once

#include "Manifest.h"

#include <string>

namespace korvanta::publish {

// Throws std::runtime_error naming what cannot be read.
platform::Manifest DescribeArchive(const std::string& archivePath, std::string version);

}  // namespace korvanta::publish
