#include "packs/pack_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "framework/json.h"
#include "platform/cat.h"
#include "platform/os_error.h"
#include "platform/text.h"

namespace velna::packs {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

std::error_code errno_code(int value) { return {value, std::system_category()}; }

std::expected<UniqueFd, std::error_code> open_for_reading(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_code(errno));
  return UniqueFd(fd);
}

std::expected<std::size_t, std::error_code> read_once(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
}

std::expected<void, std::error_code> write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_code(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// sha256_file

std::expected<std::string, std::string> sha256_file(const fs::path& path) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(platform::os_error_text(file.error()));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected("SHA-256 is not available");
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(kHashBufferSize);
  for (;;) {
    auto n = read_once(file->get(), buffer.get(), kHashBufferSize);
    if (!n) return std::unexpected(platform::os_error_text(n.error()));
    if (*n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.get(), *n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return lower_hex(digest, length);
}

// ---------------------------------------------------------------------------------------------
// PartsReader

PartsReader::PartsReader(std::vector<fs::path> parts) : parts_(parts.begin(), parts.end()) {}

std::expected<std::size_t, std::error_code> PartsReader::read(char* buffer, std::size_t size) {
  for (;;) {
    if (!open_) {
      if (parts_.empty()) return 0;
      fs::path next = std::move(parts_.front());
      parts_.pop_front();
      auto file = open_for_reading(next);
      if (!file) return std::unexpected(file.error());
      open_ = std::move(*file);
    }
    auto n = read_once(open_.get(), buffer, size);
    if (!n) return std::unexpected(n.error());
    if (*n > 0) return *n;
    open_.reset();  // this part has ended; go on with the next one
  }
}

// ---------------------------------------------------------------------------------------------
// io_error_code

namespace {

class WindowsErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override { return cat("Windows error ", code); }
};

}  // namespace

const std::error_category& windows_error_category() {
#ifdef _WIN32
  return std::system_category();
#else
  static const WindowsErrorCategory category;
  return category;
#endif
}

bool is_storage_full(const std::error_code& code) {
  if (!code) return false;
  if (code.category() == windows_error_category()) {
    constexpr int kErrorHandleDiskFull = 39;
    constexpr int kErrorDiskFull = 112;
    if (code.value() == kErrorHandleDiskFull || code.value() == kErrorDiskFull) return true;
  }
  if (code == std::errc::no_space_on_device) return true;
#ifdef EDQUOT
  // A full quota is a full disk for this user.
  if ((code.category() == std::system_category() || code.category() == std::generic_category()) &&
      code.value() == EDQUOT) {
    return true;
  }
#endif
  return false;
}

std::string io_error_code(const IoError& error) {
  if (is_storage_full(error.code)) return "disk_full";
  if (!error.message.empty()) return error.message;
  return platform::os_error_text(error.code);
}

std::string io_error_code(const std::error_code& code) { return io_error_code(IoError{code, {}}); }

// ---------------------------------------------------------------------------------------------
// extract_pack
//
// The gzip stream is inflated by ISA-L on a thread of its own and handed in blocks to
// libarchive's tar reader on the calling thread, which writes the entries to disk; the two
// overlap, and a handful of blocks in flight bounds the memory used.

namespace {

constexpr std::size_t kInflateBlockSize = 1024 * 1024;
constexpr std::size_t kInflateBlocks = 4;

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
  void finish(std::optional<IoError> error) {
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
  std::optional<IoError> error() {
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
  std::optional<IoError> error_;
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

// Reads the parts through one 32 KiB buffer, inflates one gzip member and passes the output on
// in full blocks. Bytes after the end of the gzip member are not read.
void inflate_parts(PartsReader reader, BlockPipe& pipe) {
  auto input = std::make_unique_for_overwrite<char[]>(kExtractReadBufferSize);
  auto state = std::make_unique<inflate_state>();
  isal_inflate_init(state.get());
  state->crc_flag = ISAL_GZIP;  // parse the gzip header and check CRC-32 and length at the end
  bool input_ended = false;

  std::optional<Block> block = pipe.take_free();
  if (!block) return;
  for (;;) {
    if (state->avail_in == 0 && !input_ended) {
      auto n = reader.read(input.get(), kExtractReadBufferSize);
      if (!n) return pipe.finish(IoError{n.error(), {}});
      input_ended = *n == 0;
      state->next_in = reinterpret_cast<std::uint8_t*>(input.get());
      state->avail_in = static_cast<std::uint32_t>(*n);
    }
    const std::size_t before = block->size;
    state->next_out = reinterpret_cast<std::uint8_t*>(block->data.get() + block->size);
    state->avail_out = static_cast<std::uint32_t>(kInflateBlockSize - block->size);
    const int result = isal_inflate(state.get());
    block->size = kInflateBlockSize - state->avail_out;
    if (result != ISAL_DECOMP_OK) return pipe.finish(IoError{{}, gzip_error_text(result)});

    if (state->block_state == ISAL_BLOCK_FINISH) {
      if (block->size > 0) pipe.push_full(std::move(*block));
      return pipe.finish(std::nullopt);
    }
    if (block->size == kInflateBlockSize) {
      pipe.push_full(std::move(*block));
      block = pipe.take_free();
      if (!block) return;
    } else if (input_ended && state->avail_in == 0 && block->size == before) {
      return pipe.finish(IoError{{}, "corrupt gzip stream: unexpected end of data"});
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
        archive_set_error(archive, -1, "%s", io_error_code(*error).c_str());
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

std::string archive_failure(struct archive* archive) {
  const int number = archive_errno(archive);
  const char* text = archive_error_string(archive);
  std::string message = text != nullptr ? text : "archive error";
  if (number > 0) {
    const std::string os_text = platform::os_error_text(number);
    if (message.find(os_text) == std::string::npos) message = cat(message, ": ", os_text);
    return io_error_code(IoError{errno_code(number), message});
  }
  return message;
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

// Checks an entry's names and moves them below root. libarchive's secure flags then refuse
// writing through a symbolic link and any ".." left.
std::expected<void, std::string> place_entry(struct archive_entry* entry, const fs::path& root) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr || *name == '\0') return std::unexpected("engine pack entry without a name");
  if (!stays_inside(name)) {
    return std::unexpected(cat("engine pack entry leads outside the target folder: ", name));
  }
  if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
    if (!stays_inside(link)) {
      return std::unexpected(
          cat("engine pack hard link leads outside the target folder: ", name, " -> ", link));
    }
    archive_entry_copy_hardlink(entry, (root / link).c_str());
  } else {
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
      case AE_IFDIR:
      case AE_IFLNK:
        break;
      default:
        return std::unexpected(cat("engine pack entry of an unsupported type: ", name));
    }
  }
  archive_entry_copy_pathname(entry, (root / name).c_str());
  return {};
}

std::expected<void, std::string> unpack(const std::vector<fs::path>& parts, const fs::path& root) {
  BlockPipe pipe;
  std::thread inflater(inflate_parts, PartsReader(parts), std::ref(pipe));
  struct StopInflater {
    BlockPipe& pipe;
    std::thread& thread;
    ~StopInflater() {
      pipe.cancel();
      thread.join();
    }
  } stop{pipe, inflater};

  PipeSource source{&pipe, std::nullopt};
  ArchivePtr in(archive_read_new(), archive_read_free);
  ArchivePtr out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) return std::unexpected("cannot set up the archive reader");
  archive_read_support_format_tar(in.get());
  // No ARCHIVE_EXTRACT_PERM: modes are applied under the umask and without set-id bits. No
  // owner, extended attributes, ACLs or file flags.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  // A failure of the read side is reported by its cause: the part or the gzip stream.
  auto read_failure = [&]() -> std::string {
    if (source.failed) {
      if (auto error = pipe.error()) return io_error_code(*error);
    }
    return archive_failure(in.get());
  };

  if (archive_read_open(in.get(), &source, nullptr, &PipeSource::read, nullptr) != ARCHIVE_OK) {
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
  if (source.current) {
    pipe.give_back(std::move(*source.current));
    source.current.reset();
  }
  while (auto block = pipe.take_full()) pipe.give_back(std::move(*block));
  if (auto error = pipe.error()) return std::unexpected(io_error_code(*error));

  // Closing applies what libarchive defers to the end, such as the times of folders.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return std::unexpected(archive_failure(out.get()));
  }
  return {};
}

bool names_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::expected<void, std::string> extract_pack(const std::vector<fs::path>& parts,
                                              const fs::path& target) {
  remove_tree(target);
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(io_error_code(ec));
  // Entries are placed below the real path of the target, so that the refusal to write
  // through symbolic links applies only to links inside the pack.
  const fs::path root = fs::canonical(target, ec);
  if (ec) return std::unexpected(io_error_code(ec));

  if (auto unpacked = unpack(parts, root); !unpacked) return unpacked;

  if (names_file(target / "velna-engine.exe") || names_file(target / "velna-engine")) return {};
  return std::unexpected("engine_pack_incomplete");
}

// ---------------------------------------------------------------------------------------------
// current.json

std::string current_json_text(const engine::Installed& installed) {
  auto quoted = [](std::string_view value) {
    return Json(std::string(value)).dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  return cat("{\n  \"variant\": ", quoted(installed.variant), ",\n  \"version\": ",
             quoted(installed.version), ",\n  \"dir\": ", quoted(installed.dir), "\n}");
}

std::expected<void, std::string> write_current(const fs::path& engines_dir,
                                               const engine::Installed& installed) {
  const std::string text = current_json_text(installed);
  const fs::path temporary = engines_dir / "current.json.tmp";
  int fd;
  do {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(io_error_code(errno_code(errno)));
  UniqueFd file(fd);
  if (auto written = write_fully(file.get(), text); !written) {
    return std::unexpected(io_error_code(written.error()));
  }
  // On stable storage before the rename: otherwise a crash or power loss soon after can leave
  // an empty "current.json" and the activation is lost.
  if (::fsync(file.get()) != 0) return std::unexpected(io_error_code(errno_code(errno)));
  if (::close(file.release()) != 0) return std::unexpected(io_error_code(errno_code(errno)));
  if (::rename(temporary.c_str(), (engines_dir / "current.json").c_str()) != 0) {
    return std::unexpected(io_error_code(errno_code(errno)));
  }
  // Make the rename itself durable too; the file is in place whatever this gives.
  if (int folder = ::open(engines_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// prune_engines_dir

void remove_tree(const fs::path& path) {
  // remove_all never follows a link: a link is removed itself, what it points to stays.
  std::error_code ec;
  fs::remove_all(path, ec);
}

void prune_engines_dir(const fs::path& engines_dir, const std::optional<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator it(engines_dir, ec);
  if (ec) return;
  std::vector<fs::path> doomed;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const bool is_folder = it->is_directory(entry_ec);  // follows a link
    if (entry_ec || !is_folder) continue;
    const std::string name = it->path().filename().string();
    // A name that is not valid text matches no name to keep.
    const bool kept = platform::is_valid_utf8(name) &&
                      (name == "download" || (keep.has_value() && name == *keep));
    if (!kept) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) remove_tree(path);
}

}  // namespace velna::packs
