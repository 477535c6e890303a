/*
 * Unit tests for the update component's defaults, its URL rule, the fixed version text, the option
 * bit set, loading stored values, the abort flag, the event dispatchers, the pluggable information
 * dialog and the choice of range validator. Most tests build a fresh TmxWebUpdate and read it
 * through public getters, or through TmxWebUpdateInternals for private state such as the packed
 * version and the dialog. The dialog test installs a process-wide provider and puts an empty one
 * back at the end, so the provider does not outlive that test.
 */
#include "Internals.h"

#include <gtest/gtest.h>

namespace {

TEST(Component, NewComponentHasTheDefaults) {
  TmxWebUpdate c;
  EXPECT_EQ(c.ProductInfo()->URL(), u"http://");
  EXPECT_EQ(c.ProductInfo()->Version(), u"1.0");
  EXPECT_EQ(c.ProductInfo()->VersionFormat(), vfStandard);
  // The braced set is in parentheses so that the macro does not split it at its comma into extra
  // arguments.
  EXPECT_EQ(c.Options(), (TmxUpdateOptions{uoRunUpdate, uoTerminate}));
  // The default set is uoRunUpdate (bit 0) and uoTerminate (bit 1), which gives 0b011.
  EXPECT_EQ(c.Options().Bits(), 0b011);
  EXPECT_EQ(c.HTTPPort(), 80u);
  EXPECT_EQ(c.TargetFolder(), u"");
  EXPECT_EQ(c.UserName(), u"");
  EXPECT_EQ(c.Password(), u"");
  EXPECT_FALSE(c.Active());
  EXPECT_EQ(TmxWebUpdateInternals::PackedVersion(c), 277);
  EXPECT_FALSE(TmxWebUpdateInternals::HasDialog(c));
  EXPECT_TRUE(TmxWebUpdateInternals::Info(c).empty());

  const TmxTagInfo& t = *c.TagInfo();
  EXPECT_EQ(t.Author(), u"mxAuthor");
  EXPECT_EQ(t.Email(), u"mxEmail");
  EXPECT_EQ(t.ClientFileName(), u"mxClientSideName");
  EXPECT_EQ(t.Download(), u"mxDownload");
  EXPECT_EQ(t.ProductName(), u"mxProduct");
  EXPECT_EQ(t.Redirection(), u"mxRedirection");
  EXPECT_EQ(t.RunParameters(), u"mxRunParameters");
  EXPECT_EQ(t.Version(), u"mxVersion");
  EXPECT_EQ(t.Signature(), u"mxSignature");
  EXPECT_EQ(c.PublicKey(), u"");  // no verification unless a publisher's key is set
  EXPECT_EQ(t.Manifest(), u"mxManifest");
  EXPECT_EQ(c.InstallationFolder(), u"");  // the update file is always fetched whole by default

  EXPECT_EQ(c.InfoCaption()->OkButton(), u"&OK");
  EXPECT_EQ(c.InfoCaption()->CancelButton(), u"&Cancel");
  EXPECT_EQ(c.InfoCaption()->CheckForUpdate(), u"C&heck for updates in the future");

  // Taking addresses lets one loop check every accessor, which requires each accessor to return a
  // reference to a stored string.
  for (const std::u16string* fact : {&c.ProductVersion(), &c.UpdateURL(), &c.ClientFileName(),
                                     &c.RedirectionURL(), &c.Author(), &c.EMail(), &c.ProductName(),
                                     &c.RunParameters(), &c.Signature()})
    EXPECT_EQ(*fact, u"");
}

TEST(Component, UrlRuleAddsThePrefixOnlyWhereTheSchemeIsMissing) {
  struct Case {
    std::u16string written, stored;
  } cases[] = {
      {u"", u"http://"},
      {u"http://host/webupdate.htm", u"http://host/webupdate.htm"},
      {u"HTTP://Host/Page", u"HTTP://Host/Page"},
      {u"hTtP://h/p", u"hTtP://h/p"},
      {u"host/webupdate.htm", u"http://host/webupdate.htm"},
      {u"http:/", u"http://http:/"},
      {u"ftp://host/x", u"http://ftp://host/x"},
      {u"http:", u"http://http:"},
      // An https address is kept: the prefix would make it unreachable.
      {u"https://host/p", u"https://host/p"},
      {u"HTTPS://host/p", u"HTTPS://host/p"},
  };
  for (const Case& k : cases) {
    TmxProductInfo p;
    p.setURL(k.written);
    EXPECT_EQ(p.URL(), k.stored);
  }
}

TEST(Component, VersionTextIsFixedAndWritesAreIgnored) {
  TmxWebUpdate c;
  EXPECT_EQ(c.Version(), u"1.21");
  c.setVersion(u"9.99");
  EXPECT_EQ(c.Version(), u"1.21");
  // The packed number is the same as in a new component, so setVersion changes neither the text
  // nor its packed form.
  EXPECT_EQ(TmxWebUpdateInternals::PackedVersion(c), 277);
}

TEST(Component, OptionSetIsOneBytePerOrdinal) {
  // uoRunUpdate is bit 0 and uoOverwrite is bit 2, giving 0b101. Swapping uoRunUpdate for
  // uoTerminate gives 0b110, and adding uoResume sets bit 3, giving 0b1110.
  TmxUpdateOptions o{uoRunUpdate, uoOverwrite};
  EXPECT_EQ(o.Bits(), 0b101);
  EXPECT_TRUE(o.Contains(uoRunUpdate));
  EXPECT_FALSE(o.Contains(uoTerminate));
  o.Exclude(uoRunUpdate);
  o.Include(uoTerminate);
  EXPECT_EQ(o, TmxUpdateOptions::FromBits(0b110));
  o.Include(uoResume);
  EXPECT_EQ(o.Bits(), 0b1110);
}

TEST(Component, StoredValuesReplaceTheDefaultsThroughTheSetters) {
  TmxWebUpdateStoredValues stored;
  stored.TagInfo.ProductName = u"mxProductName";
  stored.ProductInfo.URL = u"updates.example/webupdate.htm";  // goes through the URL rule
  stored.ProductInfo.Version = u"0.2.0.0";
  stored.Options = TmxUpdateOptions{uoRunUpdate, uoOverwrite};
  stored.Version = u"1.21";  // accepted and discarded
  stored.TargetFolder = u".\\";
  stored.HTTPPort = 8080;
  stored.TagInfo.Signature = u"sig";
  stored.PublicKey = u"key";
  stored.TagInfo.Manifest = u"man";
  stored.InstallationFolder = u"./";

  TmxWebUpdate c;
  // Load passes each stored value to the component's setter, so the URL gains its prefix and the
  // version text is dropped. Fields left unset in stored keep the component's defaults.
  stored.Load(c);
  EXPECT_EQ(c.TagInfo()->ProductName(), u"mxProductName");
  EXPECT_EQ(c.TagInfo()->Version(), u"mxVersion");  // not stored: the default stays
  EXPECT_EQ(c.ProductInfo()->URL(), u"http://updates.example/webupdate.htm");
  EXPECT_EQ(c.ProductInfo()->Version(), u"0.2.0.0");
  EXPECT_EQ(c.ProductInfo()->VersionFormat(), vfStandard);
  EXPECT_EQ(c.Options(), (TmxUpdateOptions{uoRunUpdate, uoOverwrite}));
  EXPECT_EQ(c.Version(), u"1.21");
  EXPECT_EQ(c.TargetFolder(), u".\\");
  EXPECT_EQ(c.HTTPPort(), 8080u);
  EXPECT_EQ(c.UserName(), u"");
  EXPECT_EQ(c.TagInfo()->Signature(), u"sig");
  EXPECT_EQ(c.PublicKey(), u"key");
  EXPECT_EQ(c.TagInfo()->Manifest(), u"man");
  EXPECT_EQ(c.InstallationFolder(), u"./");
}

TEST(Component, AbortOutsideATransferOnlyRaisesTheFlag) {
  TmxWebUpdate c;
  EXPECT_FALSE(TmxWebUpdateInternals::Aborting(c));
  c.Abort();
  EXPECT_TRUE(TmxWebUpdateInternals::Aborting(c));
  EXPECT_FALSE(c.Active());
}

TEST(Component, DispatchersFireOnlyAssignedEventsWithTheComponentAsSender) {
  // The subclass calls the Do* dispatchers from a member function, in a fixed order that the
  // expected list below mirrors.
  struct Probe : TmxWebUpdate {
    void FireAll() {
      DoDownload();
      DoDownloadError();
      DoBeforeDownload(u"a");
      DoAfterDownload(u"b");
      DoNoUpdateFound();
      DoAfterGetInfo();
      DoBeforeGetInfo();
      DoCannotExecute();
    }
  } c;
  c.FireAll();  // nothing assigned: nothing happens

  std::vector<std::string> fired;
  auto notify = [&](const char* name) {
    // The handler captures name by value and the log and component by reference, and it checks
    // that the dispatcher passes the component itself as the sender.
    return [&fired, &c, name](TmxWebUpdate& sender) {
      EXPECT_EQ(&sender, &c);
      fired.push_back(name);
    };
  };
  // The download dispatcher reports these two fields as total and done, which is why the first
  // entry reads "Download 10 4".
  TmxWebUpdateInternals::FileSize(c) = 10;
  TmxWebUpdateInternals::DownloadedSize(c) = 4;
  c.setOnDownload([&](TmxWebUpdate&, std::int32_t total, std::int32_t done) {
    fired.push_back("Download " + std::to_string(total) + " " + std::to_string(done));
  });
  c.setOnDownloadError(notify("DownloadError"));
  c.setOnBeforeDownload([&](TmxWebUpdate&, std::u16string f) { fired.push_back("Before " + std::string(f.begin(), f.end())); });
  c.setOnAfterDownload([&](TmxWebUpdate&, std::u16string f) { fired.push_back("After " + std::string(f.begin(), f.end())); });
  c.setOnNoUpdateFound(notify("NoUpdateFound"));
  c.setOnAfterGetInfo(notify("AfterGetInfo"));
  c.setOnBeforeGetInfo(notify("BeforeGetInfo"));
  c.setOnCannotExecute(notify("CannotExecute"));
  c.FireAll();
  EXPECT_EQ(fired, (std::vector<std::string>{"Download 10 4", "DownloadError", "Before a", "After b",
                                             "NoUpdateFound", "AfterGetInfo", "BeforeGetInfo",
                                             "CannotExecute"}));
}

// The core knows no GUI toolkit: the dialog step asks whatever provider the host installed.
class FakeDialog final : public TmxInfoDialog {
 public:
  // Inline statics persist across cases and components, so each case resets them before it creates
  // its component.
  static inline int created = 0;
  static inline int answer = mrOk;
  FakeDialog() { ++created; }
  void setFutureUpdateChecked(bool Checked) override { checked_ = Checked; }
  // Returning the inverse of what was set models a user who toggles the box. Because the test
  // expects false after showing, the step must have set the box to true.
  bool FutureUpdateChecked() const override { return !checked_; }  // the user flips the box
  void setCaptions(const std::u16string&, const std::u16string&, const std::u16string&) override {}
  void Navigate(const std::u16string&) override {}
  int ShowModal() override { return answer; }

 private:
  bool checked_ = false;
};

TEST(InfoDialogProvider, StepUsesTheInstalledDialogAndAnswersLikeASuppressedOneWithout) {
  struct Case {
    const char* name;
    bool installed, canShow;
    int answer;
    bool result, dialogShown;
  } cases[] = {
      {"no dialog installed", false, false, TmxInfoDialog::mrCancel, true, false},
      {"installed, no GUI application", true, false, TmxInfoDialog::mrCancel, true, false},
      {"installed, accepted", true, true, TmxInfoDialog::mrOk, true, true},
      {"installed, declined", true, true, TmxInfoDialog::mrCancel, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TmxInfoDialogProvider provider;
    if (k.installed) {
      // Unary plus turns each captureless lambda into a function pointer, so both branches of the
      // conditional have one type.
      provider.CanShow = k.canShow ? +[] { return true; } : +[] { return false; };
      provider.Create = []() -> std::unique_ptr<TmxInfoDialog> { return std::make_unique<FakeDialog>(); };
    }
    InstallInfoDialogProvider(provider);
    FakeDialog::created = 0;
    FakeDialog::answer = k.answer;
    TmxWebUpdate c;
    std::vector<bool> after;
    c.setOnAfterShowInfo([&](TmxWebUpdate&, bool check) { after.push_back(check); });
    // With no dialog, or when the provider says it cannot show one, the step answers true, as a
    // suppressed dialog would. When a dialog is shown, mrOk gives true and mrCancel gives false.
    EXPECT_EQ(TmxWebUpdateInternals::ShowUpdateInfo(c), k.result);
    EXPECT_EQ(TmxWebUpdateInternals::HasDialog(c), k.dialogShown);
    // The box starts checked and the fake user unchecks it; the event reports that state.
    EXPECT_EQ(after, k.dialogShown ? std::vector<bool>{false} : std::vector<bool>{});
    if (k.dialogShown) {
      // The second call must not create another dialog, since created counts constructions from
      // the reset above.
      TmxWebUpdateInternals::ShowUpdateInfo(c);  // a second showing reuses the first dialog
      EXPECT_EQ(FakeDialog::created, 1);
    }
  }
  // An empty provider is installed again so that later tests run with no dialog.
  InstallInfoDialogProvider({});
}

// The validator a range is asked under: a strong ETag, else Last-Modified; a weak ETag never.
TEST(RangeValidator, AStrongETagElseLastModified) {
  const struct {
    std::optional<std::string_view> etag, lastModified;
    std::string validator;
  } cases[] = {
      {"\"a\"", "Tue, 01 Dec 2026 10:00:00 GMT", "\"a\""},
      {"W/\"a\"", "Tue, 01 Dec 2026 10:00:00 GMT", "Tue, 01 Dec 2026 10:00:00 GMT"},
      {"W/\"a\"", std::nullopt, ""},
      {"", "Tue, 01 Dec 2026 10:00:00 GMT", "Tue, 01 Dec 2026 10:00:00 GMT"},
      {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, ""},
  };
  // The streamed ETag, or "none", names the failing case. A strong ETag is returned with its
  // quotes, a weak or empty one falls back to Last-Modified, and when neither is usable the result
  // is an empty string.
  for (const auto& k : cases)
    EXPECT_EQ(RangeValidator(k.etag, k.lastModified), k.validator) << k.etag.value_or("none");
}

}  // namespace
