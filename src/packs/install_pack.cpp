#include "packs/install_pack.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine_process.h"
#include "engine/user_folders.h"
#include "packs/install_status.h"
#include "packs/pack_files.h"
#include "packs/release_files.h"
#include "platform/cat.h"
#include "platform/file_io.h"
#include "platform/http_client.h"
#include "platform/sha256.h"
#include "platform/threads.h"

namespace velna::packs {

namespace fs = std::filesystem;
namespace runtime = framework::runtime;
using platform::UniqueFd;

fs::path temporary_part_path(const fs::path& part_path) {
  const std::string name = part_path.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return part_path.parent_path() / (stem + ".tmp");
}

namespace {

// ---------------------------------------------------------------------------------------------
// One download attempt

// The body is hashed and written in buffers of this size, each on a thread of its own, so that
// the transfer never waits for the disk or the digest as long as both keep up; this many
// buffers in flight bound the memory used.
constexpr std::size_t kWriteBufferSize = 1024 * 1024;
constexpr std::size_t kWriteBuffers = 4;

// Hashes and writes the body of one attempt to the temporary part file. The transfer side
// appends chunks; full buffers go, in order, to a hashing thread and to a writing thread, and
// come back once both are done with them. After a write error nothing more is written and the
// transfer side sees failed().
class PartWriter {
 public:
  explicit PartWriter(UniqueFd file)
      : file_(std::move(file)) {
    for (std::size_t i = 0; i < kWriteBuffers; ++i) {
      buffers_.push_back({std::make_unique_for_overwrite<char[]>(kWriteBufferSize), 0, 0});
      free_.push_back(i);
    }
    current_ = take_free();
    hasher_ = std::thread([this] {
      platform::name_this_thread("part-hasher");
      serve(hash_queue_, [this](const Buffer& b) { hash(b); });
    });
    writer_ = std::thread([this] {
      platform::name_this_thread("part-writer");
      serve(write_queue_, [this](const Buffer& b) { write_out(b); });
    });
  }
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;
  ~PartWriter() { (void)finish(); }

  bool failed() const { return failed_.load(std::memory_order_relaxed); }

  void append(std::string_view chunk) {
    while (!chunk.empty()) {
      Buffer& buffer = buffers_[current_];
      const std::size_t n = std::min(chunk.size(), kWriteBufferSize - buffer.size);
      std::memcpy(buffer.data.get() + buffer.size, chunk.data(), n);
      buffer.size += n;
      chunk.remove_prefix(n);
      if (buffer.size == kWriteBufferSize) {
        hand_over(current_);
        current_ = take_free();
      }
    }
  }

  // Hands over what is left, waits until everything is hashed and written and closes the file.
  // Gives the digest as lower-case hexadecimal text, or the first write error.
  std::expected<std::string, std::error_code> finish() {
    if (finished_) return result_;
    finished_ = true;
    if (buffers_[current_].size > 0) hand_over(current_);
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      changed_.notify_all();
    }
    hasher_.join();
    writer_.join();
    if (auto closed = platform::close_file(std::move(file_)); !closed && !write_error_) {
      write_error_ = closed.error();
    }
    if (write_error_) {
      result_ = std::unexpected(write_error_);
      return result_;
    }
    result_ = digest_.finish();
    return result_;
  }

 private:
  struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    int users = 0;  // threads still to finish with it
  };

  std::size_t take_free() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty(); });
    const std::size_t index = free_.front();
    free_.pop_front();
    buffers_[index].size = 0;
    return index;
  }
  void hand_over(std::size_t index) {
    std::lock_guard lock(mutex_);
    buffers_[index].users = 2;
    hash_queue_.push_back(index);
    write_queue_.push_back(index);
    changed_.notify_all();
  }

  // One of the two threads: takes buffers from its queue in order until the end.
  template <class Work>
  void serve(std::deque<std::size_t>& queue, Work work) {
    for (;;) {
      std::size_t index;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closing_ || !queue.empty(); });
        if (queue.empty()) return;
        index = queue.front();
        queue.pop_front();
      }
      work(buffers_[index]);
      std::lock_guard lock(mutex_);
      if (--buffers_[index].users == 0) {
        free_.push_back(index);
        changed_.notify_all();
      }
    }
  }

  void hash(const Buffer& buffer) { digest_.update({buffer.data.get(), buffer.size}); }

  void write_out(const Buffer& buffer) {
    if (write_error_) return;
    if (auto written = platform::write_chunk(file_.get(), {buffer.data.get(), buffer.size}); !written) {
      write_error_ = written.error();
      failed_.store(true, std::memory_order_relaxed);
    }
  }

  UniqueFd file_;
  platform::Sha256 digest_;  // the hashing thread's
  std::vector<Buffer> buffers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> free_;
  std::deque<std::size_t> hash_queue_;
  std::deque<std::size_t> write_queue_;
  std::size_t current_ = 0;  // the buffer being filled (transfer side)
  bool closing_ = false;
  std::error_code write_error_;  // the writing thread's; read after it has ended
  std::atomic<bool> failed_{false};
  bool finished_ = false;
  std::thread hasher_;
  std::thread writer_;
  std::expected<std::string, std::error_code> result_;
};

struct PartJob {
  std::string url;
  Part part;
  fs::path part_path;
  std::uint64_t done_before = 0;  // bytes of the parts finished before this one
  std::uint64_t pack_size = 0;
};

// One GET of a part into its temporary file, checked against the part's size and digest and
// renamed into place. Blocks for the whole transfer.
std::expected<void, std::string> download_attempt(const platform::HttpClient& client,
                                                  const PartJob& job) {
  const fs::path temporary = temporary_part_path(job.part_path);
  std::optional<std::string> failure;  // why the attempt stopped early, before any write error
  std::optional<PartWriter> writer;
  std::uint64_t received = 0;

  auto start_body = [&](long status) {
    if (status < 200 || status > 299) {
      failure = cat("engine_download_", status);
      return false;
    }
    auto file = platform::open_file(temporary, platform::OpenFor::writing);
    if (!file) {
      failure = io_error_code(file.error());
      return false;
    }
    writer.emplace(std::move(*file));
    return true;
  };
  auto on_head = [&](const platform::HttpResponseHead& head) { return start_body(head.status); };
  auto on_chunk = [&](std::string_view chunk) {
    if (!writer || writer->failed()) return false;
    received += chunk.size();
    if (received > job.part.size) {
      failure = "engine_part_hash";
      return false;
    }
    writer->append(chunk);
    install_status_progress(job.done_before, received, job.pack_size);
    return true;
  };
  auto head = client.get_streamed({.url = job.url}, on_head, on_chunk);
  if (head && !writer && !failure) start_body(head->status);  // a response without body

  if (!writer) return std::unexpected(failure.value_or("engine_download_failed"));
  auto digest = writer->finish();
  if (!digest) return std::unexpected(io_error_code(digest.error()));
  if (failure) return std::unexpected(*failure);
  if (!head) return std::unexpected("engine_download_failed");

  if (received != job.part.size || *digest != job.part.sha256) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected("engine_part_hash");
  }
  std::error_code ec;
  fs::rename(temporary, job.part_path, ec);
  if (ec) return std::unexpected(io_error_code(ec));
  return {};
}

// ---------------------------------------------------------------------------------------------
// The install

runtime::Task<void> pause(const InstallOptions& options, std::chrono::milliseconds duration) {
  if (options.sleep) {
    co_await options.sleep(duration);
  } else {
    co_await runtime::sleep(duration);
  }
}

// Up to kPartAttempts downloads of one part. "disk_full" ends at once, and so does
// "engine_part_hash" after the first attempt: the server then keeps sending wrong bytes.
runtime::Task<std::expected<void, std::string>> download_part(platform::HttpClient client,
                                                               PartJob job,
                                                               const InstallOptions& options) {
  std::string last_error;
  for (int attempt = 0; attempt < kPartAttempts; ++attempt) {
    if (attempt >= 1) co_await pause(options, options.retry_unit * attempt);
    auto result = co_await runtime::blocking([&client, &job] { return download_attempt(client, job); });
    if (!result) co_return std::unexpected(result.error());
    if (*result) co_return std::expected<void, std::string>{};
    const std::string& error = result->error();
    if (error == "disk_full") co_return std::unexpected(error);
    if (error == "engine_part_hash" && attempt >= 1) co_return std::unexpected(error);
    last_error = error;
  }
  co_return std::unexpected(last_error);
}

bool names_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The parts in manifest order, each reused when already complete, else downloaded; gives the
// part paths for unpacking.
runtime::Task<std::expected<std::vector<fs::path>, std::string>> fetch_parts(
    const Pack& pack, const fs::path& download_dir, const InstallOptions& options) {
  auto client = platform::HttpClient::create(
      {.connect_timeout = kPartConnectTimeout, .stall_timeout = options.stall_timeout});
  if (!client) co_return std::unexpected(client.error());
  install_status_downloading(pack.variant);

  std::uint64_t done = 0;
  std::vector<fs::path> finished;
  for (const Part& part : pack.parts) {
    const fs::path part_path = download_dir / part.file;
    bool reused = false;
    if (names_file(part_path)) {
      auto digest = co_await runtime::blocking([&part_path] { return platform::sha256_file(part_path); });
      if (!digest) co_return std::unexpected(digest.error());
      if (!*digest) co_return std::unexpected(digest->error());
      reused = **digest == part.sha256;
    }
    if (!reused) {
      PartJob job{release_file_url(part.file), part, part_path, done, pack.size};
      auto downloaded = co_await download_part(*client, std::move(job), options);
      if (!downloaded) co_return std::unexpected(downloaded.error());
    }
    done += part.size;
    finished.push_back(part_path);
  }
  co_return finished;
}

// Unpacks the parts into the staging folder and self-tests its engine; a failed test removes
// the staging folder.
runtime::Task<std::expected<void, std::string>> unpack_and_test(std::vector<fs::path> parts,
                                                                fs::path staging, fs::path log_dir,
                                                                SelftestLimits limits) {
  install_status_installing();
  // The update check's tidy-up of engines_dir must not remove the folders this install is
  // about to create: wait for one that is running now; later ones see this install running
  // and leave engines_dir alone.
  auto tidied = co_await runtime::blocking([] { std::lock_guard lock(engines_tidy_mutex()); });
  if (!tidied) co_return std::unexpected(tidied.error());
  auto unpacked = co_await runtime::blocking([&parts, &staging] { return extract_pack(parts, staging); });
  if (!unpacked) co_return std::unexpected(unpacked.error());
  if (!*unpacked) co_return std::unexpected(unpacked->error());

  install_status_testing();
  const fs::path exe = staging / engine::kEngineExeName;
  auto passed = co_await runtime::blocking([&exe, &log_dir, limits] {
    return engine_selftest(exe, log_dir, limits);
  });
  if (!passed) co_return std::unexpected(passed.error());  // the staging folder stays
  if (!*passed) {
    // The outcome is the failed test either way; a folder left behind is cleared, or its
    // error reported, by the next unpacking.
    (void)remove_tree(staging);
    co_return std::unexpected("engine_selftest_failed");
  }
  co_return std::expected<void, std::string>{};
}

// Moves the staging folder into place, makes it current, removes every pack's downloads, tells
// the engine control and prunes the other pack folders.
std::expected<void, std::string> activate(const fs::path& engines, const Pack& pack,
                                          const std::string& folder_name,
                                          const fs::path& staging) {
  const fs::path final_dir = engines / folder_name;
  (void)remove_tree(final_dir);  // one that stays makes the rename below fail with its cause
  std::error_code ec;
  fs::rename(staging, final_dir, ec);
  if (ec) return std::unexpected(io_error_code(ec));
  if (auto written = write_current(engines, {pack.variant, pack.version, folder_name}); !written) {
    return written;
  }
  (void)remove_tree(engines / "download");
  // Only once "current.json" names the new pack, so the engine control never misses it.
  engine::engine_pack_changed.store(true);
  prune_engines_dir(engines, folder_name);
  return {};
}

}  // namespace

runtime::Task<std::expected<void, std::string>> install_pack(framework::AppHandle app, Pack pack,
                                                             InstallOptions options) {
  auto engines = engine::engines_dir(app);
  if (!engines) co_return std::unexpected(engines.error());
  auto log_dir = app->path().app_log_dir();
  if (!log_dir) co_return std::unexpected(log_dir.error());
  {
    std::error_code ignored;
    fs::create_directories(*log_dir, ignored);
  }
  const std::string folder_name = pack.variant + "-" + pack.version;
  const fs::path download_dir = *engines / "download" / folder_name;
  auto made = co_await runtime::blocking([&download_dir] {
    std::error_code ec;
    fs::create_directories(download_dir, ec);
    return ec;
  });
  if (!made) co_return std::unexpected(made.error());
  if (*made) co_return std::unexpected(io_error_code(*made));

  auto parts = co_await fetch_parts(pack, download_dir, options);
  if (!parts) co_return std::unexpected(parts.error());
  const fs::path staging = *engines / (folder_name + ".staging");
  auto tested = co_await unpack_and_test(std::move(*parts), staging, *log_dir, options.selftest);
  if (!tested) co_return tested;
  co_return activate(*engines, pack, folder_name, staging);
}

}  // namespace velna::packs
