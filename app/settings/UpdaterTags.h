// The NAMEs of the META tags the Updater reads its page facts from: its stored TagInfo values. The
// one table: the window stores them, the publisher's tool writes and checks pages with them, and
// the demo's and the bench's page generators read this file (one `Fact = "name";` per line, so keep
// that shape).
#pragma once

#include <string_view>

namespace korvanta::updater {

struct TagNames {
  static constexpr std::string_view Author = "mxAuthor";
  static constexpr std::string_view Email = "mxEmail";
  static constexpr std::string_view ClientFileName = "mxClientSideName";
  static constexpr std::string_view Download = "mxDownload";
  // The component's default is "mxProduct"; the Updater's pages name the product with this one.
  static constexpr std::string_view ProductName = "mxProductName";
  static constexpr std::string_view Redirection = "mxRedirection";
  static constexpr std::string_view RunParameters = "mxRunParameters";
  static constexpr std::string_view Version = "mxVersion";
  static constexpr std::string_view Signature = "mxSignature";
  // The address of the archive's manifest, beside the archive.
  static constexpr std::string_view Manifest = "mxManifest";
};

}  // namespace korvanta::updater
