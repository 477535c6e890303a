// White-box access to the component for the test suite: its internal operations and fields.
#pragma once

#include "mxWebUpdate.h"

#include <string>
#include <vector>

// Gives the test suite direct access to the component's internal operations and fields through
// static functions that take the component as their first argument. The accessors return
// references, so a test can both preset state, such as the packed version or the aborting flag,
// and read the result after calling a single operation like ParseInfo or DownloadUpdate.
struct TmxWebUpdateInternals {
  static void ParseInfo(TmxWebUpdate& c) { c.ParseInfo(); }
  static bool IsNewerVersion(TmxWebUpdate& c) { return c.IsNewerVersion(); }
  static void GetInfo(TmxWebUpdate& c) { c.GetInfo(); }
  static void DownloadUpdate(TmxWebUpdate& c) { c.DownloadUpdate(); }
  static bool ShowUpdateInfo(TmxWebUpdate& c) { return c.ShowUpdateInfo(); }
  static std::u16string GetClientFilePath(TmxWebUpdate& c) { return c.GetClientFilePath(); }
  static void SplitURL(TmxWebUpdate& c, const std::u16string& url, std::u16string& host, std::u16string& path) {
    c.SplitURL(url, host, path);
  }
  static void TransferURL(TmxWebUpdate& c, const std::u16string& url, bool contentLengthRequired, bool toFile,
                          const std::u16string& localFile) {
    // Uses the user name and password already stored on the component, so a test sets its
    // credentials on the component rather than per call.
    c.TransferURL(url, c.FUserName, c.FPassword, contentLengthRequired, toFile, localFile);
  }

  // Dereferences the component's FInfo pointer, so the component must hold one when this is
  // called.
  static std::vector<std::u16string>& Info(TmxWebUpdate& c) { return *c.FInfo; }
  static std::int32_t& PackedVersion(TmxWebUpdate& c) { return c.FVersion; }
  static bool& Aborting(TmxWebUpdate& c) { return c.FAborting; }
  static bool& DownloadResult(TmxWebUpdate& c) { return c.FDownloadResult; }
  static std::int32_t& FileSize(TmxWebUpdate& c) { return c.FFileSize; }
  static std::uint32_t& DownloadSize(TmxWebUpdate& c) { return c.FDownloadSize; }
  static std::uint32_t& DownloadedSize(TmxWebUpdate& c) { return c.FDownloadedSize; }
  static std::u16string& FileName(TmxWebUpdate& c) { return c.FFileName; }
  static std::u16string& ProductVersion(TmxWebUpdate& c) { return c.FProductVersion; }
  static std::u16string& ProductName(TmxWebUpdate& c) { return c.FProductName; }
  static std::u16string& ClientFileName(TmxWebUpdate& c) { return c.FClientFileName; }
  static std::u16string& RedirectionURL(TmxWebUpdate& c) { return c.FRedirectionURL; }
  static std::u16string& UpdateURL(TmxWebUpdate& c) { return c.FUpdateURL; }
  static std::u16string& Author(TmxWebUpdate& c) { return c.FAuthor; }
  static std::u16string& EMail(TmxWebUpdate& c) { return c.FEMail; }
  static std::u16string& RunParameters(TmxWebUpdate& c) { return c.FRunParameters; }
  static std::u16string& Signature(TmxWebUpdate& c) { return c.FSignature; }
  // Reports whether the information dialog currently exists; Dialog returns it, or null, without
  // taking ownership.
  static bool HasDialog(const TmxWebUpdate& c) { return c.frm_ShowInfoUpdate != nullptr; }
  static TmxInfoDialog* Dialog(const TmxWebUpdate& c) { return c.frm_ShowInfoUpdate.get(); }
};

