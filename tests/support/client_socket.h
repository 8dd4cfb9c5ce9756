#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace kelto::test {

// A bare loopback client socket, for tests that send and read at their own pace, or leave in
// the middle of a request with a goodbye or a reset.
class ClientSocket {
 public:
  explicit ClientSocket(int port);
  ~ClientSocket() { Close(); }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  bool Send(std::string_view bytes) const;
  bool WaitReadable(std::chrono::milliseconds timeout) const;

  // Says the client will send nothing more, as a client that sends one request and waits for the
  // server to close does.
  void ShutdownSend() const;
  // Makes closing send a reset instead of an orderly goodbye.
  void ResetOnClose() const;
  void Close();

  struct Drained {
    size_t bytes = 0;
    bool closed = false;
  };
  // Reads until the peer closes or stays silent for `quiet`.
  Drained ReadAll(std::chrono::milliseconds quiet) const;

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace kelto::test
