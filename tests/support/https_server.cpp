#include "https_server.h"

#include <chrono>
#include <stdexcept>

namespace velna::test {

std::string fixture_path(const std::string& relative) {
  return std::string(VELNA_TEST_FIXTURES) + "/" + relative;
}

TestHttpsServer::TestHttpsServer(int port)
    : TestHttpsServer(port, fixture_path("tls/server.pem"), fixture_path("tls/server.key")) {}

TestHttpsServer::TestHttpsServer(int port, const std::string& cert_path,
                                 const std::string& key_path)
    : server_(std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str())),
      port_(port) {
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server: bad certificate");
}

TestHttpsServer::~TestHttpsServer() { stop(); }

void TestHttpsServer::start() {
  if (port_ == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (!server_->bind_to_port("127.0.0.1", port_)) {
    throw std::runtime_error("test HTTPS server: port " + std::to_string(port_) + " is taken");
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
