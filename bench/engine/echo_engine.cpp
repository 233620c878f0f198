// The smallest engine: answers every request line at once with the same object and "ok" true
// in front ({"cmd":"ping","id":1} -> {"ok":true,"cmd":"ping","id":1}).
#include <string>
#include <unistd.h>

namespace {

bool write_all(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  std::string pending;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got <= 0) return 0;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t feed;
    while ((feed = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, feed);
      pending.erase(0, feed + 1);
      const std::string reply = line.size() > 2 && line.front() == '{' && line[1] != '}'
                                    ? "{\"ok\":true," + line.substr(1) + "\n"
                                    : "{\"ok\":true}\n";
      if (!write_all(reply)) return 0;
    }
  }
}
