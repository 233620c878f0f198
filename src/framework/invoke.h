// A command invoked by a page: its name, its JSON argument object and the resolver that
// settles the page's promise. Also the argument readers with the framework's error texts.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/json.h"

namespace velna::framework {

class App;
using AppHandle = std::shared_ptr<App>;

using CommandResult = std::expected<Json, std::string>;

// Settles one page promise exactly once; later calls are ignored. Copies share the promise.
// Safe to call from any thread.
class Resolver {
 public:
  using Settle = std::function<void(CommandResult)>;
  explicit Resolver(Settle settle);

  void resolve(Json value) { settle(std::move(value)); }
  void reject(std::string error) { settle(std::unexpected(std::move(error))); }
  void settle(CommandResult result);
  bool settled() const;

 private:
  struct State {
    Settle settle;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

struct InvokeRequest {
  std::string command;
  Json args;  // the page's argument object
  AppHandle app;
  Resolver resolver;
};

// The framework's text for an argument that cannot be read.
std::string missing_arg_text(std::string_view command, std::string_view key);
std::string wrong_arg_text(std::string_view command, std::string_view key,
                           std::string_view mismatch);

// Readers of one named argument; the error is the framework's argument error.
std::expected<std::string, std::string> arg_string(const InvokeRequest& request,
                                                   std::string_view key);
std::expected<std::vector<std::string>, std::string> arg_string_list(
    const InvokeRequest& request, std::string_view key);
// A whole number from 0 to 2^53 - 1 (what a page can send exactly), e.g. a callback id.
std::expected<std::uint64_t, std::string> arg_u64(const InvokeRequest& request,
                                                  std::string_view key);
// Any JSON value, null included, handed over as the page sent it.
std::expected<Json, std::string> arg_value(const InvokeRequest& request, std::string_view key);

}  // namespace velna::framework
