// What the component's transfers share: the full download, the information page and the
// incremental fetch of an update's changed entries.
#pragma once

#include <cstdint>
#include <string>

namespace korvanta::platform {
class RequestHandle;
}

namespace korvanta::engine {

// Every read asks for up to this many bytes; an OnDownload follows each block.
inline constexpr std::uint32_t kBlockSize = 1025;

// Says why a request failed: its address, the kind of failure and the layer's words.
void LogRequestFailure(const std::u16string& url, const korvanta::platform::RequestHandle& request);

// What identifies the version of the file a response carries, for If-Range: a strong ETag, else
// the Last-Modified date (a weak ETag may not be used for a range); empty when neither is given.
std::string ValidatorOf(const korvanta::platform::RequestHandle& request);

}  // namespace korvanta::engine
