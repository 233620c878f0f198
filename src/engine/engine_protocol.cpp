#include "engine/engine_protocol.h"

#include <cstring>

#include "platform/file_io.h"
#include "platform/json_reader.h"
#include "platform/os_error.h"
#include "platform/text.h"

namespace velna::engine {
namespace {

// Waits until fd can be read or the deadline passes; false on timeout.
std::expected<bool, std::string> readable_by(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto ready = platform::wait_readable(fd, left);
    if (!ready) return std::unexpected(platform::os_error_text(ready.error()));
    if (*ready) return true;  // readable, closed or failed: the read tells which
  }
}

// The reply test: after the trim, the whole text is one JSON value and it is an object. A line
// the outside-JSON reader refuses (a NUL in it, nesting past the limit, ...) is not one.
std::optional<Json> as_reply(std::string_view line) {
  auto value = platform::read_json(platform::trim_unicode_white_space(line));
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

}  // namespace

LineReader::LineReader(platform::UniqueFd fd)
    : fd_(std::move(fd)), buffer_(std::make_unique<char[]>(kReaderBufferSize)) {}

std::expected<std::string, std::string> LineReader::read_line(Deadline deadline) {
  std::string line;
  for (;;) {
    if (begin_ < end_) {
      const char* start = buffer_.get() + begin_;
      const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      if (feed != nullptr) {
        const std::size_t length = static_cast<std::size_t>(feed - start) + 1;
        line.append(start, length);
        begin_ += length;
        return line;
      }
      line.append(start, end_ - begin_);
      begin_ = end_ = 0;
    }
    if (deadline) {
      auto readable = readable_by(fd_.get(), *deadline);
      if (!readable) return std::unexpected(readable.error());
      if (!*readable) return std::unexpected(kEngineTimeout);
    }
    auto got = platform::read_some(fd_.get(), buffer_.get(), kReaderBufferSize);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return line;  // end of stream: what is left, possibly nothing
    begin_ = 0;
    end_ = *got;
  }
}

std::string request_line(const Json& msg) {
  // Strict: a string that is not UTF-8 cannot be sent and ends the exchange abnormally.
  std::string line = msg.dump();
  line.push_back('\n');
  return line;
}

std::expected<Json, std::string> engine_request(EngineChannel& channel, const Json& msg,
                                                Deadline reply_deadline) {
  if (auto written = platform::write_all(channel.stdin_pipe.get(), request_line(msg)); !written) {
    return std::unexpected(written.error());
  }
  for (int lines = 0;; ++lines) {
    if (lines == kReplyLineLimit) return std::unexpected(kEngineBadReply);
    auto line = channel.stdout_reader.read_line(reply_deadline);
    if (!line) return std::unexpected(line.error());
    if (line->empty()) return std::unexpected(kEngineStopped);
    if (!platform::is_valid_utf8(*line)) return std::unexpected(kInvalidUtf8);
    if (auto reply = as_reply(*line)) return std::move(*reply);
  }
}

}  // namespace velna::engine
