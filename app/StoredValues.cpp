// The component's stored settings, with the addresses and key this build of the program was given.
#include "MainWindowLogic.h"
#include "Text.h"
#include "UpdaterTags.h"

namespace platform = korvanta::platform;

TmxWebUpdateStoredValues MainWindowStoredValues() {
  TmxWebUpdateStoredValues v;
  using Tags = korvanta::updater::TagNames;
  const auto tag = [](std::string_view name) { return platform::FromUtf8(name); };
  v.TagInfo.Author = tag(Tags::Author);
  v.TagInfo.Email = tag(Tags::Email);
  v.TagInfo.ClientFileName = tag(Tags::ClientFileName);
  v.TagInfo.Download = tag(Tags::Download);
  v.TagInfo.ProductName = tag(Tags::ProductName);
  v.TagInfo.Redirection = tag(Tags::Redirection);
  v.TagInfo.RunParameters = tag(Tags::RunParameters);
  v.TagInfo.Version = tag(Tags::Version);
  v.TagInfo.Signature = tag(Tags::Signature);
  v.TagInfo.Manifest = tag(Tags::Manifest);
  v.ProductInfo.URL = platform::FromUtf8(KORVANTA_INFO_URL);
  v.ProductInfo.Version = u"0.2.0.0";
  v.InfoCaption.OkButton = u"&OK";
  v.InfoCaption.CancelButton = u"&Cancel";
  v.InfoCaption.CheckForUpdate = u"C&heck for updates in the future";
  // A large pack rebuilt from chunks is installed from beside the update file by a hard link,
  // never copied a second time: the Updater installs Update.zip itself.
  v.Options = TmxUpdateOptions{uoRunUpdate, uoOverwrite, uoResume, uoEntriesBeside};
  v.Version = u"1.21";
  v.TargetFolder = u".\\";
  v.HTTPPort = 80;
  // Empty unless the build names the publisher's key; then only signed updates are installed.
  v.PublicKey = platform::FromUtf8(KORVANTA_PUBLIC_KEY);
  // The extractor's base folder: the installed files an update is compared with.
  v.InstallationFolder = u"./";
  return v;
}
