#include "platform/tar_gz.h"

#include <archive.h>
#include <archive_entry.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/cat.h"
#include "platform/os_error.h"
#include "platform/threads.h"

namespace velna::platform {

namespace fs = std::filesystem;

// The gzip stream is inflated by ISA-L on a thread of its own and handed in blocks to
// libarchive's tar reader on the calling thread, which writes the entries to disk; a handful of
// blocks in flight bounds the memory used.

namespace {

constexpr std::size_t kInflateBlockSize = 1024 * 1024;
constexpr std::size_t kInflateBlocks = 4;

UnpackError failure(std::error_code code, std::string message) {
  return UnpackError{.kind = UnpackError::Kind::failed, .code = code, .message = std::move(message)};
}

struct Block {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

// Full blocks go from the inflating thread to the tar reader and come back empty. The
// inflating side ends the stream with finish(); the reading side may cancel() at any time.
class BlockPipe {
 public:
  BlockPipe() {
    for (std::size_t i = 0; i < kInflateBlocks; ++i) {
      free_.push_back(Block{std::make_unique_for_overwrite<char[]>(kInflateBlockSize), 0});
    }
  }

  // Inflating side: an empty block, or nothing once cancelled.
  std::optional<Block> take_free() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return cancelled_ || !free_.empty(); });
    if (cancelled_) return std::nullopt;
    Block block = std::move(free_.front());
    free_.pop_front();
    block.size = 0;
    return block;
  }
  void push_full(Block block) {
    std::lock_guard lock(mutex_);
    full_.push_back(std::move(block));
    changed_.notify_all();
  }
  void finish(std::optional<UnpackError> error) {
    std::lock_guard lock(mutex_);
    finished_ = true;
    error_ = std::move(error);
    changed_.notify_all();
  }

  // Reading side: the next full block, or nothing at the end of the stream.
  std::optional<Block> take_full() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ || !full_.empty(); });
    if (full_.empty()) return std::nullopt;
    Block block = std::move(full_.front());
    full_.pop_front();
    return block;
  }
  void give_back(Block block) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(block));
    changed_.notify_all();
  }
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }
  // Once take_full() gave nothing: why the stream ended, nothing when it ended well.
  std::optional<UnpackError> error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> free_;
  std::deque<Block> full_;
  bool finished_ = false;
  bool cancelled_ = false;
  std::optional<UnpackError> error_;
};

std::string gzip_error_text(int code) {
  switch (code) {
    case ISAL_INVALID_BLOCK:
      return "corrupt gzip stream: invalid deflate block";
    case ISAL_INVALID_SYMBOL:
      return "corrupt gzip stream: invalid deflate symbol";
    case ISAL_INVALID_LOOKBACK:
      return "corrupt gzip stream: invalid distance";
    case ISAL_INVALID_WRAPPER:
      return "corrupt gzip stream: invalid gzip header";
    case ISAL_UNSUPPORTED_METHOD:
      return "corrupt gzip stream: unsupported compression method";
    case ISAL_INCORRECT_CHECKSUM:
      return "corrupt gzip stream: checksum mismatch";
    default:
      return cat("corrupt gzip stream: error ", code);
  }
}

// The gzip member header (RFC 1952), read a byte at a time so that it may be split anywhere
// between reads: ISA-L's own header reader reports a checksum mismatch for a valid header that
// carries the optional header CRC when the header arrives in more than one read. The member's
// body and trailer are left to ISA-L.
class GzipHeader {
 public:
  // Consumes header bytes from the front of input; true once the header is complete. A
  // damaged header is an error text.
  std::expected<bool, std::string> take(const std::uint8_t*& input, std::uint32_t& available) {
    while (available > 0 && stage_ != Stage::done) {
      const std::uint8_t byte = *input;
      if (stage_ == Stage::crc) {
        stored_crc_ |= static_cast<std::uint16_t>(byte << (8 * have_));
      } else {
        crc_ = crc32_gzip_refl(crc_, &byte, 1);
      }
      ++input;
      --available;
      if (auto r = step(byte); !r) return std::unexpected(r.error());
    }
    return stage_ == Stage::done;
  }

 private:
  enum class Stage { fixed, extra_length, extra, name, comment, crc, done };
  static constexpr std::uint8_t kText = 1, kHeaderCrc = 2, kExtra = 4, kName = 8, kComment = 16;
  static constexpr std::size_t kFixedSize = 10;

  std::expected<void, std::string> step(std::uint8_t byte) {
    switch (stage_) {
      case Stage::fixed:
        if ((have_ == 0 && byte != 0x1f) || (have_ == 1 && byte != 0x8b)) {
          return std::unexpected(gzip_error_text(ISAL_INVALID_WRAPPER));
        }
        if (have_ == 2 && byte != 8) return std::unexpected(gzip_error_text(ISAL_UNSUPPORTED_METHOD));
        if (have_ == 3) {
          if ((byte & ~(kText | kHeaderCrc | kExtra | kName | kComment)) != 0) {
            return std::unexpected(gzip_error_text(ISAL_INVALID_WRAPPER));
          }
          flags_ = byte;
        }
        if (++have_ == kFixedSize) next(Stage::extra_length);
        return {};
      case Stage::extra_length:
        extra_left_ |= static_cast<std::size_t>(byte) << (8 * have_);
        if (++have_ == 2) next(extra_left_ > 0 ? Stage::extra : Stage::name);
        return {};
      case Stage::extra:
        if (--extra_left_ == 0) next(Stage::name);
        return {};
      case Stage::name:
        if (byte == 0) next(Stage::comment);
        return {};
      case Stage::comment:
        if (byte == 0) next(Stage::crc);
        return {};
      case Stage::crc:
        if (++have_ == 2) {
          if (stored_crc_ != (crc_ & 0xffff)) {
            return std::unexpected(gzip_error_text(ISAL_INCORRECT_CHECKSUM));
          }
          next(Stage::done);
        }
        return {};
      case Stage::done:
        return {};
    }
    return {};
  }

  // Moves on to stage, skipping the optional fields the flags leave out.
  void next(Stage stage) {
    have_ = 0;
    if (stage == Stage::extra_length && (flags_ & kExtra) == 0) stage = Stage::name;
    if (stage == Stage::name && (flags_ & kName) == 0) stage = Stage::comment;
    if (stage == Stage::comment && (flags_ & kComment) == 0) stage = Stage::crc;
    if (stage == Stage::crc && (flags_ & kHeaderCrc) == 0) stage = Stage::done;
    stage_ = stage;
  }

  Stage stage_ = Stage::fixed;
  std::size_t have_ = 0;  // bytes of the current fixed-size field so far
  std::uint8_t flags_ = 0;
  std::size_t extra_left_ = 0;
  std::uint32_t crc_ = 0;
  std::uint16_t stored_crc_ = 0;
};

// Reads the source through one buffer, inflates one gzip member and passes the output on in
// full blocks.
void inflate_source(ByteSource source, BlockPipe& pipe) {
  name_this_thread("pack-inflate");
  auto input = std::make_unique_for_overwrite<char[]>(kTarGzReadBufferSize);
  auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_GZIP_NO_HDR_VER;  // the header is ours; CRC-32 and length checked at the end
  GzipHeader header;
  bool header_done = false;
  bool input_ended = false;

  std::optional<Block> block = pipe.take_free();
  if (!block) return;
  for (;;) {
    if (state->avail_in == 0 && !input_ended) {
      auto n = source(input.get(), kTarGzReadBufferSize);
      if (!n) return pipe.finish(failure(n.error(), {}));
      input_ended = *n == 0;
      state->next_in = reinterpret_cast<std::uint8_t*>(input.get());
      state->avail_in = static_cast<std::uint32_t>(*n);
    }
    if (!header_done) {
      const std::uint8_t* next_in = state->next_in;
      auto taken = header.take(next_in, state->avail_in);
      state->next_in = const_cast<std::uint8_t*>(next_in);
      if (!taken) return pipe.finish(failure({}, taken.error()));
      header_done = *taken;
      if (!header_done) {
        if (input_ended) return pipe.finish(failure({}, "corrupt gzip stream: unexpected end of data"));
        continue;
      }
    }
    const std::size_t before = block->size;
    state->next_out = reinterpret_cast<std::uint8_t*>(block->data.get() + block->size);
    state->avail_out = static_cast<std::uint32_t>(kInflateBlockSize - block->size);
    const int result = isal_inflate(state.get());
    block->size = kInflateBlockSize - state->avail_out;
    if (result != ISAL_DECOMP_OK) return pipe.finish(failure({}, gzip_error_text(result)));

    if (state->block_state == ISAL_BLOCK_FINISH) {
      if (block->size > 0) pipe.push_full(std::move(*block));
      return pipe.finish(std::nullopt);
    }
    if (block->size == kInflateBlockSize) {
      pipe.push_full(std::move(*block));
      block = pipe.take_free();
      if (!block) return;
    } else if (input_ended && state->avail_in == 0 && block->size == before) {
      return pipe.finish(failure({}, "corrupt gzip stream: unexpected end of data"));
    }
  }
}

// libarchive's read callback over the pipe. It keeps the block it handed out until the next call.
struct PipeSource {
  BlockPipe* pipe;
  std::optional<Block> current;
  bool failed = false;  // the stream ended with an error; pipe->error() tells which

  static la_ssize_t read(struct archive* archive, void* self, const void** buffer) {
    auto& source = *static_cast<PipeSource*>(self);
    if (source.current) {
      source.pipe->give_back(std::move(*source.current));
      source.current.reset();
    }
    auto block = source.pipe->take_full();
    if (!block) {
      if (auto error = source.pipe->error()) {
        source.failed = true;
        const std::string text = error->message.empty() ? os_error_text(error->code) : error->message;
        archive_set_error(archive, -1, "%s", text.c_str());
        return -1;
      }
      return 0;
    }
    source.current = std::move(block);
    *buffer = source.current->data.get();
    return static_cast<la_ssize_t>(source.current->size);
  }
};

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// libarchive's failure with the OS error it carries, if any, also named in the message.
UnpackError archive_failure(struct archive* archive) {
  const int number = archive_errno(archive);
  const char* text = archive_error_string(archive);
  std::string message = text != nullptr ? text : "archive error";
  if (number > 0) {
    const std::string os_text = os_error_text(number);
    if (message.find(os_text) == std::string::npos) message = cat(message, ": ", os_text);
    return failure(std::error_code(number, std::system_category()), std::move(message));
  }
  return failure({}, std::move(message));
}

// True when name, taken below the target folder, stays inside it: relative, without "..".
bool stays_inside(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view component = name.substr(0, slash);
    if (component == "..") return false;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

// Whoever unpacks must be able to use and remove what was unpacked, whatever modes the archive
// stores: folders get owner read, write and search, files owner read and write; the stored
// execute bits stay (an engine must stay executable), set-id and sticky bits go.
void usable_mode(struct archive_entry* entry) {
  const auto type = archive_entry_filetype(entry);
  if (type != AE_IFDIR && type != AE_IFREG) return;  // links have no modes of their own
  mode_t mode = archive_entry_perm(entry) & 0777;
  mode |= type == AE_IFDIR ? 0700 : 0600;
  archive_entry_set_perm(entry, mode);
}

// Checks an entry's names and moves them below root. libarchive's secure flags then refuse
// writing through a symbolic link and any ".." left.
std::expected<void, UnpackError> place_entry(struct archive_entry* entry, const fs::path& root) {
  using Kind = UnpackError::Kind;
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr || *name == '\0') {
    return std::unexpected(UnpackError{.kind = Kind::entry_without_name});
  }
  if (!stays_inside(name)) {
    return std::unexpected(UnpackError{.kind = Kind::entry_outside, .entry = name});
  }
  if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
    if (!stays_inside(link)) {
      return std::unexpected(UnpackError{.kind = Kind::link_outside, .entry = name, .link = link});
    }
    archive_entry_copy_hardlink(entry, (root / link).c_str());
  } else {
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
      case AE_IFDIR:
      case AE_IFLNK:
        break;
      default:
        return std::unexpected(UnpackError{.kind = Kind::unsupported_entry, .entry = name});
    }
  }
  archive_entry_copy_pathname(entry, (root / name).c_str());
  usable_mode(entry);
  return {};
}

}  // namespace

std::expected<void, UnpackError> unpack_tar_gz(ByteSource source, const fs::path& target) {
  std::error_code ec;
  const fs::path root = fs::canonical(target, ec);
  if (ec) return std::unexpected(failure(ec, {}));

  BlockPipe pipe;
  std::thread inflater(inflate_source, std::move(source), std::ref(pipe));
  struct StopInflater {
    BlockPipe& pipe;
    std::thread& thread;
    ~StopInflater() {
      pipe.cancel();
      thread.join();
    }
  } stop{pipe, inflater};

  PipeSource reader{&pipe, std::nullopt};
  ArchivePtr in(archive_read_new(), archive_read_free);
  ArchivePtr out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) return std::unexpected(failure({}, "cannot set up the archive reader"));
  archive_read_support_format_tar(in.get());
  // No ARCHIVE_EXTRACT_PERM: the modes usable_mode leaves are applied under the umask. No
  // owner, extended attributes, ACLs or file flags.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  // A failure of the read side is reported by its cause: the source or the gzip stream.
  auto read_failure = [&]() -> UnpackError {
    if (reader.failed) {
      if (auto error = pipe.error()) return *error;
    }
    return archive_failure(in.get());
  };

  if (archive_read_open(in.get(), &reader, nullptr, &PipeSource::read, nullptr) != ARCHIVE_OK) {
    return std::unexpected(read_failure());
  }
  struct archive_entry* entry = nullptr;
  int r;
  while ((r = archive_read_next_header(in.get(), &entry)) >= ARCHIVE_WARN && r != ARCHIVE_EOF) {
    if (auto placed = place_entry(entry, root); !placed) return placed;
    // The disk writer reports some real failures, a failed write among them, as warnings:
    // on this side anything but ARCHIVE_OK fails the unpacking.
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return std::unexpected(archive_failure(out.get()));
    }
    if (archive_entry_size(entry) > 0) {
      for (;;) {
        const void* data;
        std::size_t size;
        la_int64_t offset;
        r = archive_read_data_block(in.get(), &data, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(read_failure());
        if (archive_write_data_block(out.get(), data, size, offset) != ARCHIVE_OK) {
          return std::unexpected(archive_failure(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return std::unexpected(archive_failure(out.get()));
    }
  }
  if (r != ARCHIVE_EOF) return std::unexpected(read_failure());

  // The tar archive has ended; read the gzip stream to its end so that its checksum is checked.
  if (reader.current) {
    pipe.give_back(std::move(*reader.current));
    reader.current.reset();
  }
  while (auto block = pipe.take_full()) pipe.give_back(std::move(*block));
  if (auto error = pipe.error()) return std::unexpected(*error);

  // Closing applies what libarchive defers to the end, such as the times of folders.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return std::unexpected(archive_failure(out.get()));
  }
  return {};
}

}  // namespace velna::platform
