/*
 * Tests the HTTP request wrappers against a LoopbackServer. Fetch builds the internet, connection
 * and request handles in that order, sends the request, reads the status and Content-Length, then
 * reads blocks until a read fails or returns nothing, and collects all of it in an Outcome. The
 * tests check the request head the server recorded, header lookup, bodies with no length or
 * shorter than their length, a refused connection, an idle callback that aborts the wait, and the
 * error left by invalid or empty stages.
 */
#include "Http.h"
#include "LoopbackServer.h"

#include <gtest/gtest.h>

namespace {

using namespace korvanta::platform;
using korvanta::test::LoopbackServer;

// What one fetch produced; blocks holds each non-empty read's size, in order.
struct Outcome {
  bool sent = false;
  int status = 0;
  std::optional<std::u16string> contentLength;
  std::string body;
  bool readOk = false;
  HttpError error = HttpError::None;
  std::vector<std::uint32_t> blocks;
};

// A block size of 1025 makes block boundaries fall unevenly in bodies of round sizes.
Outcome Fetch(unsigned short port, std::u16string path, std::vector<std::string> extra = {},
              IdleCallback idle = {}, std::uint32_t blockSize = 1025) {
  Outcome out;
  InternetHandle internet(u"TmxWebUpdate");
  ConnectionHandle connection(internet, HttpScheme::Http, u"127.0.0.1", port, u"", u"");
  RequestHandle request(connection, std::move(path), std::move(idle), std::move(extra));
  out.sent = request.Send();
  out.status = request.Status();
  std::u16string length;
  if (request.QueryContentLength(length)) out.contentLength = length;
  std::vector<unsigned char> buffer(blockSize);
  for (;;) {
    std::uint32_t got = 0;
    out.readOk = request.Read(buffer.data(), blockSize, got);
    // readOk keeps the last read's result, so a body cut short shows as false after the bytes that
    // did arrive.
    if (!out.readOk || got == 0) break;
    out.blocks.push_back(got);
    out.body.append(reinterpret_cast<const char*>(buffer.data()), got);
  }
  out.error = request.Error();
  return out;
}

TEST(WinHttp, SendsAnHttp10GetWithTheAgentAcceptAndTheCallersHeaders) {
  LoopbackServer server({{"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\npage"}});
  // The space in the path must arrive as %20, and the extra strings must appear as header lines.
  const Outcome out = Fetch(server.port(), u"/dir/web update.htm", {"Range: bytes=5-", "If-Range: \"v1\""});
  EXPECT_TRUE(out.sent);
  EXPECT_EQ(out.body, "page");
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string request = server.Requests()[0];
  EXPECT_EQ(request.rfind("GET /dir/web%20update.htm HTTP/1.0\r\n", 0), 0u) << request;
  for (const char* line : {"\r\nUser-Agent: TmxWebUpdate\r\n", "\r\nAccept: */*\r\n", "\r\nRange: bytes=5-\r\n",
                           "\r\nIf-Range: \"v1\"\r\n"})
    EXPECT_NE(request.find(line), std::string::npos) << line << " missing in\n" << request;
  // The Host header carries the port because it is not 80.
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << request;
}

TEST(WinHttp, StatusHeadersAndABodyInBlocksOfTheAskedSize) {
  const std::string body(5000, 'x');
  // Five thousand bytes in blocks of at most 1025 need at least five non-empty reads, since 4 ×
  // 1025 = 4100.
  LoopbackServer server({{"HTTP/1.1 206 Partial Content\r\nContent-Length: 5000\r\nETag: \"abc\"\r\n"
                          "Content-Range: bytes 0-4999/9000\r\nConnection: close\r\n\r\n" + body}});
  InternetHandle internet(u"TmxWebUpdate");
  ConnectionHandle connection(internet, HttpScheme::Http, u"127.0.0.1", server.port(), u"", u"");
  RequestHandle request(connection, u"/Update.zip", {});
  ASSERT_TRUE(request.Send());
  EXPECT_EQ(request.Status(), 206);
  // Lowercase etag finds the ETag header, so header names are looked up without regard to case.
  EXPECT_EQ(request.Header("etag").value_or(""), "\"abc\"");
  EXPECT_EQ(request.Header("Content-Range").value_or(""), "bytes 0-4999/9000");
  EXPECT_FALSE(request.Header("Last-Modified"));
  std::u16string length;
  ASSERT_TRUE(request.QueryContentLength(length));
  EXPECT_EQ(length, u"5000");
  std::string received;
  unsigned char block[1025];
  for (;;) {
    std::uint32_t got = 0;
    ASSERT_TRUE(request.Read(block, sizeof block, got));
    if (got == 0) break;
    EXPECT_LE(got, sizeof block);
    received.append(reinterpret_cast<const char*>(block), got);
  }
  EXPECT_EQ(received, body);
}

TEST(WinHttp, BodiesWithoutOrShorterThanTheirLength) {
  {  // No Content-Length: the body runs to the close, an error page included.
    LoopbackServer server({{"HTTP/1.0 404 Not Found\r\n\r\nno such page"}});
    const Outcome out = Fetch(server.port(), u"/missing.htm");
    EXPECT_TRUE(out.sent);
    EXPECT_EQ(out.status, 404);
    EXPECT_FALSE(out.contentLength);
    EXPECT_TRUE(out.readOk);
    EXPECT_EQ(out.body, "no such page");
  }
  {  // Closed before the announced length: a failed read after what did arrive.
    LoopbackServer server({{"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nonly this"}});
    const Outcome out = Fetch(server.port(), u"/Update.zip");
    EXPECT_TRUE(out.sent);
    EXPECT_EQ(out.body, "only this");
    EXPECT_FALSE(out.readOk);
    EXPECT_NE(out.error, HttpError::None);
  }
}

TEST(WinHttp, ARefusedConnectionFailsTheSend) {
  unsigned short port = 0;
  { LoopbackServer closed({}); port = closed.port(); }  // bound once, nobody listens now
  const Outcome out = Fetch(port, u"/webupdate.htm");
  EXPECT_FALSE(out.sent);
  EXPECT_EQ(out.error, HttpError::Connect);
  EXPECT_FALSE(out.readOk);
}

// The server accepts and stays silent; the first idle call gives up, whatever the clock says.
TEST(WinHttp, TheIdleCallbackEndsAWaitForTheHeaders) {
  LoopbackServer server({{"", true}});
  int idleCalls = 0;
  // The idle callback returns true on its first call, which aborts the send.
  const Outcome out = Fetch(server.port(), u"/webupdate.htm", {}, [&] { return ++idleCalls >= 1; });
  EXPECT_FALSE(out.sent);
  EXPECT_EQ(out.error, HttpError::Aborted);
  EXPECT_EQ(idleCalls, 1);
}

TEST(WinHttp, EmptyOrClosedStagesFail) {
  // A default-constructed InternetHandle is not open, so each later stage is invalid and Send
  // reports InvalidCall.
  InternetHandle internet;
  ConnectionHandle connection(internet, HttpScheme::Http, u"127.0.0.1", 80, u"", u"");
  EXPECT_FALSE(connection.valid());
  RequestHandle request(connection, u"/", {});
  EXPECT_FALSE(request.valid());
  EXPECT_FALSE(request.Send());
  EXPECT_EQ(request.Error(), HttpError::InvalidCall);
  InternetHandle open(u"TmxWebUpdate");
  // An open session with an empty host name fails at Send with BadAddress instead.
  ConnectionHandle noHost(open, HttpScheme::Http, u"", 80, u"", u"");
  RequestHandle bad(noHost, u"/", {});
  EXPECT_FALSE(bad.Send());
  EXPECT_EQ(bad.Error(), HttpError::BadAddress);
}

}  // namespace
