/*
 * Points a TmxTagInfo at the META tag names the Updater reads, each converted from UTF-8 by
 * FromUtf8, so the reader the tool checks pages with reads the same tags.
 */
#include "UpdaterFacts.h"

#include "Text.h"
#include "mxWebUpdate.h"

namespace korvanta::publish {

void UseUpdaterTags(TmxTagInfo& tags) {
  using korvanta::platform::FromUtf8;
  tags.setProductName(FromUtf8(kUpdaterTags.productName));
  tags.setClientFileName(FromUtf8(kUpdaterTags.clientFileName));
  tags.setVersion(FromUtf8(kUpdaterTags.version));
  tags.setAuthor(FromUtf8(kUpdaterTags.author));
  tags.setEmail(FromUtf8(kUpdaterTags.email));
  tags.setDownload(FromUtf8(kUpdaterTags.download));
  // Redirection is set too, though PageFacts has no field for it, so every name the Updater's
  // window uses is present.
  tags.setRedirection(FromUtf8(kUpdaterTags.redirection));
  tags.setRunParameters(FromUtf8(kUpdaterTags.runParameters));
  tags.setSignature(FromUtf8(kUpdaterTags.signature));
}

}  // namespace korvanta::publish
