// The JSON-lines exchange with the engine: one compact request line on its standard input,
// and the first line on its standard output that is a JSON object as the reply. Used only by
// engine_call while it holds engine_slot, so one exchange at a time uses the pipes.
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "framework/json.h"
#include "platform/file_io.h"

namespace velna::engine {

inline constexpr std::size_t kReaderBufferSize = 8192;
inline constexpr int kReplyLineLimit = 200;

inline constexpr const char* kEngineStopped = "engine_stopped";
inline constexpr const char* kEngineBadReply = "engine_bad_reply";
inline constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";
// A reply that did not come within the time the caller allowed (see engine_request).
inline constexpr const char* kEngineTimeout = "engine_timeout";

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A line reader over the engine's standard output. Bytes read past a line feed stay in the
// buffer and begin the next line, also across exchanges. Lines may be longer than the buffer.
class LineReader {
 public:
  explicit LineReader(platform::UniqueFd fd);

  // The bytes up to and including the next line feed, or what remains at the end of the
  // stream; an empty text means the stream has ended. With a deadline, gives kEngineTimeout
  // when no more bytes came by then.
  std::expected<std::string, std::string> read_line(Deadline deadline = std::nullopt);

 private:
  platform::UniqueFd fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Both pipe ends of one engine process.
struct EngineChannel {
  platform::UniqueFd stdin_pipe;  // written without a buffer of ours
  LineReader stdout_reader;
};

// The request line for msg: compact JSON (keys in byte order, line breaks escaped, other
// characters as UTF-8) and one line feed.
std::string request_line(const Json& msg);

// Writes msg as one request line, then reads up to 200 lines until one is, after trimming
// Unicode white space, a single JSON object, which is the reply. Failures: the write's or the
// read's I/O error text, "engine_stopped" at the end of the stream, "stream did not contain
// valid UTF-8" (that line is consumed), "engine_bad_reply" after 200 lines without an object
// (a 201st line stays unread), and kEngineTimeout when reply_deadline passes first.
std::expected<Json, std::string> engine_request(EngineChannel& channel, const Json& msg,
                                                Deadline reply_deadline = std::nullopt);

}  // namespace velna::engine
