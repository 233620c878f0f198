// The engine's standard output as a misbehaving engine could write it: the input is the whole
// stream, read by the engine line reader through one exchange after another until it ends.
// Every reply is then used the way the program uses it (copied into the page's answer and the
// state cache, written out), which is where over-deep values used to exhaust the stack.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "../fuzz_support.h"
#include "engine/engine_protocol.h"
#include "platform/file_io.h"
#include "platform/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velna::fuzz::require;
  using velna::Json;
  namespace engine = velna::engine;
  namespace platform = velna::platform;
  const std::string stream = velna::fuzz::expand_input(data, size);

  // The stream comes from a file in memory, so its whole length needs no writer thread.
  platform::UniqueFd output(::memfd_create("engine-stdout", MFD_CLOEXEC));
  require(static_cast<bool>(output), "memfd_create works");
  require(platform::write_all(output.get(), stream).has_value(), "the stream is written");
  require(::lseek(output.get(), 0, SEEK_SET) == 0, "the stream is rewound");
  platform::UniqueFd input(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  require(static_cast<bool>(input), "/dev/null opens");
  engine::EngineChannel channel{std::move(input), engine::LineReader(std::move(output))};

  const Json ping = {{"cmd", "ping"}};
  for (;;) {
    auto reply = engine::engine_request(channel, ping);
    if (!reply) {
      if (reply.error() == engine::kEngineStopped) break;
      require(reply.error() == engine::kEngineBadReply || reply.error() == engine::kInvalidUtf8,
              "only a bad reply or invalid UTF-8 ends an exchange before the stream ends");
      continue;  // both consumed at least one line
    }
    require(reply->is_object(), "a reply is an object");
    require(!platform::exceeds_json_depth_limit(*reply), "a reply is within the depth limit");
    const Json answer = {{"ok", true}, {"value", *reply}};
    const Json cached = *reply;
    require(answer.dump(-1, ' ', false, Json::error_handler_t::replace).size() > 2 &&
                engine::request_line(cached).back() == '\n',
            "a reply can be copied and written");
  }
  return 0;
}
