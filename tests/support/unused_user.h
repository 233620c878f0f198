// For tests whose cases depend on file modes, which root ignores: started as root, such a test
// program replaces itself by itself under setpriv as the unused user, with the same arguments.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velna::test {

inline constexpr const char* kUnusedUser = "65534";

// Call once before main (from a namespace-scope initializer). Returns true when this process
// was started as root: it does not return at all when the new start succeeds, so a true
// result means the test goes on as root and should say so.
inline bool restart_as_unused_user() {
  if (geteuid() != 0) return false;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    start = end == std::string::npos ? all.size() : end + 1;
  }
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || args.empty()) return true;
  const std::string uid = std::string("--reuid=") + kUnusedUser;
  const std::string gid = std::string("--regid=") + kUnusedUser;
  std::vector<std::string> command = {"setpriv", uid, gid, "--clear-groups", "--", self.string()};
  command.insert(command.end(), args.begin() + 1, args.end());
  std::vector<char*> argv;
  for (auto& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  execv("/usr/bin/setpriv", argv.data());
  return true;
}

}  // namespace velna::test
