// A loopback HTTP server on Winsock for the Windows tests: one scripted answer per connection, in
// order. It records each request's head, then writes the answer's bytes and closes; an answer
// marked `hold` keeps the connection open, silent, until the server goes.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvanta::test {

class LoopbackServer {
 public:
  struct Answer {
    std::string bytes;
    bool hold = false;
  };

  explicit LoopbackServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 8);
    int length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    SetEvent(stop_);
    closesocket(listener_);  // ends a pending accept
    thread_.join();
    CloseHandle(stop_);
    WSACleanup();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    for (const Answer& answer : answers_) {
      const SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      send(client, answer.bytes.data(), static_cast<int>(answer.bytes.size()), 0);
      if (answer.hold) WaitForSingleObject(stop_, INFINITE);
      shutdown(client, SD_SEND);
      closesocket(client);
    }
  }

  std::vector<Answer> answers_;
  SOCKET listener_ = INVALID_SOCKET;
  unsigned short port_ = 0;
  HANDLE stop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace korvanta::test
