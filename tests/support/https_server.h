// An HTTPS server on 127.0.0.1 with the test CA's certificate, run in the test's process.
//
//   TestHttpsServer server(test_ports::api);        // or 0 for any free port
//   server.raw().Get("/x", [](const httplib::Request&, httplib::Response& res) { ... });
//   server.start();
//
// Handlers run on the server's threads. The destructor stops the server.
#pragma once
#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "test_ports.h"

namespace velna::test {

// Paths of the test CA and the server's key pair (fixtures of the source tree).
std::string fixture_path(const std::string& relative);
// The bytes of a fixture file; throws when it cannot be read.
std::string read_fixture(const std::string& relative);

class TestHttpsServer {
 public:
  explicit TestHttpsServer(int port = 0);
  // A server with another certificate and key (fixture paths), e.g. one the client must refuse.
  TestHttpsServer(int port, const std::string& cert_path, const std::string& key_path);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  httplib::SSLServer& raw() { return *server_; }
  // Starts listening; returns once the server accepts connections.
  void start();
  void stop();
  int port() const { return port_; }
  // "https://localhost:<port>"
  std::string base() const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_;
};

}  // namespace velna::test
