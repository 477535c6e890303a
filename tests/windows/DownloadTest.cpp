// The component's whole download on Windows: WinHTTP against the Winsock loopback server, the file
// written through the Windows writer, and a lost connection resumed from its partial file.
#include "Fakes.h"
#include "Internals.h"
#include "LogCapture.h"
#include "LoopbackServer.h"
#include "PartialDownload.h"
#include "Text.h"
#include "WinTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace korvanta::test {
namespace {

using I = TmxWebUpdateInternals;

std::string Read(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Plain http goes to the component's HTTPPort, whatever the address says.
void Serve(TmxWebUpdate& c, const LoopbackServer& server) {
  c.setHTTPPort(server.port());
  I::UpdateURL(c) = u"http://127.0.0.1/Update.zip";
}

class WindowsDownload : public testing::Test {
 protected:
  void SetUp() override {
    c.setTargetFolder(U16(scratch.path()));
    I::ClientFileName(c) = u"Update.zip";
    c.setOnDownloadError([this](TmxWebUpdate&) { ++errors; });
  }
  std::wstring File(const wchar_t* name) const { return scratch.path() + L"\\" + name; }

  ScratchFolder scratch;
  LogCapture log;
  FakeServices services;
  TmxWebUpdate c;
  int errors = 0;
};

TEST_F(WindowsDownload, TheUpdateFileReplacesTheOldOneInTheTargetFolder) {
  std::ofstream(std::filesystem::path(File(L"Update.zip")), std::ios::binary) << "old";
  const std::string payload(300 * 1024, 'u');  // more than one block and one write buffer
  LoopbackServer server({{"HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload}});
  c.setOptions({uoOverwrite});
  Serve(c, server);
  std::u16string after;
  c.setOnAfterDownload([&](TmxWebUpdate&, const std::u16string& name) { after = name; });

  I::DownloadUpdate(c);
  EXPECT_TRUE(c.DownloadResult()) << testing::PrintToString(log.lines());
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(Read(File(L"Update.zip")), payload);
  EXPECT_EQ(after, I::FileName(c));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].rfind("GET /Update.zip HTTP/1.0\r\n", 0), 0u);
}

TEST_F(WindowsDownload, ALostConnectionIsResumedFromThePartialFile) {
  LoopbackServer server({
      {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\nETag: \"v1\"\r\n\r\n0123"},  // cut after 4 bytes
      {"HTTP/1.0 206 Partial Content\r\nContent-Length: 6\r\nContent-Range: bytes 4-9/10\r\nETag: \"v1\"\r\n\r\n456789"},
  });
  c.setOptions({uoOverwrite, uoResume});
  Serve(c, server);

  I::DownloadUpdate(c);
  EXPECT_TRUE(c.DownloadResult()) << testing::PrintToString(log.lines());
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(Read(File(L"Update.zip")), "0123456789");
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].find("\r\nRange: bytes=4-\r\n"), std::string::npos) << requests[1];
  EXPECT_NE(requests[1].find("\r\nIf-Range: \"v1\"\r\n"), std::string::npos) << requests[1];
  // Complete: neither the partial file nor its record is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
}

}  // namespace
}  // namespace korvanta::test
