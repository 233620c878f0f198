#include "https_server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velna::test {

std::string fixture_path(const std::string& relative) {
  return std::string(VELNA_TEST_FIXTURES) + "/" + relative;
}

std::string read_fixture(const std::string& relative) {
  std::ifstream in(fixture_path(relative), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + relative);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TestHttpsServer::TestHttpsServer(int port)
    : TestHttpsServer(port, fixture_path("tls/server.pem"), fixture_path("tls/server.key")) {}

TestHttpsServer::TestHttpsServer(int port, const std::string& cert_path,
                                 const std::string& key_path)
    : server_(std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str())),
      port_(port) {
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server: bad certificate");
  // The listening socket is not inherited by child processes (the webview's helpers, the
  // client under test), which would keep the port taken after the server stopped.
  server_->set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
}

TestHttpsServer::~TestHttpsServer() { stop(); }

void TestHttpsServer::start() {
  if (port_ == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    // A client of the previous test may still be ending and holding the port for a moment.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->bind_to_port("127.0.0.1", port_)) {
      if (std::chrono::steady_clock::now() > give_up) {
        throw std::runtime_error("test HTTPS server: port " + std::to_string(port_) +
                                 " is taken");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (port_ <= 0) throw std::runtime_error("test HTTPS server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestHttpsServer::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string TestHttpsServer::base() const { return "https://localhost:" + std::to_string(port_); }

}  // namespace velna::test
