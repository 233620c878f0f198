// The pack reader: a gzip stream holding a tar archive, unpacked into a folder by
// unpack_tar_gz. The first input byte chooses the sizes of the pieces the stream is handed over
// in; the rest is the stream. Each input is unpacked twice, in those pieces and in one piece,
// into fresh folders beside a folder that must stay untouched.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../fuzz_support.h"
#include "platform/tar_gz.h"

namespace {

namespace fs = std::filesystem;
using velna::fuzz::require;

// Larger inputs, and streams that inflate past this, are skipped: a deflate stream can grow a
// thousandfold, and every run writes what it holds to disk twice.
constexpr std::size_t kMaxInput = 64 * 1024;
constexpr std::size_t kMaxInflated = 32 * 1024 * 1024;
constexpr mode_t kUmask = 022;

// The stream inflated by zlib (gzip wrapper, first member only), or nothing when zlib refuses
// it or it inflates past the limit (then *too_large is set).
std::optional<std::string> zlib_inflate(std::string_view stream, bool* too_large) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) std::abort();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  int result = Z_OK;
  char buffer[64 * 1024];
  while (result == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    if (out.size() > kMaxInflated) {
      *too_large = true;
      break;
    }
    if (result == Z_BUF_ERROR && z.avail_in == 0) break;  // the stream ended early
  }
  inflateEnd(&z);
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

// Hands the stream over in pieces: seed 0 gives it whole, other seeds pieces of 1 byte up to
// the reader's buffer, from a small generator.
velna::platform::ByteSource source_of(std::string_view stream, std::uint8_t seed) {
  return [stream, state = std::uint32_t{seed} * 2654435761u + 1, seed,
          offset = std::size_t{0}](char* buffer, std::size_t size) mutable
         -> std::expected<std::size_t, std::error_code> {
    std::size_t piece = size;
    if (seed != 0) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      static constexpr std::size_t kLargest[] = {1, 3, 16, 512, 8192, 65536};
      piece = 1 + state % kLargest[(state >> 8) % 6];
    }
    const std::size_t n = std::min({size, piece, stream.size() - offset});
    std::copy_n(stream.data() + offset, n, buffer);
    offset += n;
    return n;
  };
}

struct Node {
  fs::file_type type;
  mode_t mode;
  std::uintmax_t size;
  std::string link;
};

// What lies below root: relative path -> node, symbolic links not followed.
std::map<std::string, Node> tree_of(const fs::path& root) {
  std::map<std::string, Node> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st;
    require(::lstat(entry.path().c_str(), &st) == 0, "an unpacked entry that cannot be read");
    Node node{entry.symlink_status().type(), st.st_mode & 07777, 0, {}};
    if (node.type == fs::file_type::regular) node.size = static_cast<std::uintmax_t>(st.st_size);
    if (node.type == fs::file_type::symlink) node.link = fs::read_symlink(entry.path()).string();
    tree[entry.path().lexically_relative(root).string()] = node;
  }
  return tree;
}

// Whoever unpacked a pack can use and remove all of it: owner read and write on files, and
// search as well on folders; no set-id or sticky bit; nothing the umask takes away.
void require_owner_rights(const std::map<std::string, Node>& tree) {
  for (const auto& [path, node] : tree) {
    if (node.type == fs::file_type::symlink) continue;
    require(node.type == fs::file_type::regular || node.type == fs::file_type::directory,
            "an unpacked entry that is neither file, folder nor link");
    const mode_t owner = node.type == fs::file_type::directory ? 0700 : 0600;
    require((node.mode & owner) == owner, "an unpacked entry without its owner's rights");
    require((node.mode & 07000) == 0, "an unpacked entry with a set-id or sticky bit");
    require((node.mode & kUmask) == 0, "an unpacked entry with bits the umask takes away");
  }
}

// Regular files named once in the tar, by their normal relative path -> stored permission
// bits. Names given more than once, and the targets of hard links, are left out: their
// modes depend on the order of the entries.
std::map<std::string, mode_t> single_file_modes(const std::string& tar) {
  std::map<std::string, mode_t> modes;
  std::set<std::string> repeated;
  struct archive* in = archive_read_new();
  archive_read_support_format_tar(in);
  if (archive_read_open_memory(in, tar.data(), tar.size()) == ARCHIVE_OK) {
    struct archive_entry* entry;
    while (archive_read_next_header(in, &entry) >= ARCHIVE_WARN) {
      const char* name = archive_entry_pathname(entry);
      if (name == nullptr) continue;
      const std::string path = fs::path(name).lexically_normal().string();
      if (const char* link = archive_entry_hardlink(entry)) {
        repeated.insert(fs::path(link).lexically_normal().string());
        repeated.insert(path);
        continue;
      }
      if (modes.contains(path)) repeated.insert(path);
      if (archive_entry_filetype(entry) == AE_IFREG) {
        modes[path] = archive_entry_perm(entry);
      } else {
        repeated.insert(path);
      }
    }
  }
  archive_read_free(in);
  for (const auto& path : repeated) modes.erase(path);
  return modes;
}

// One listing of a folder's direct entries, for the untouched folder and the parent.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const std::uint8_t seed = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool too_large = false;
  const auto inflated = zlib_inflate(stream, &too_large);
  if (too_large) return 0;

  ::umask(kUmask);
  std::string base_template = (fs::temp_directory_path() / "velna-fuzz-tar-gz-XXXXXX").string();
  require(::mkdtemp(base_template.data()) != nullptr, "a scratch folder can be made");
  const fs::path base = base_template;
  const fs::path outside = base / "outside", whole = base / "whole", pieces = base / "pieces";
  fs::create_directories(outside);
  fs::create_directories(whole);
  fs::create_directories(pieces);
  std::ofstream(outside / "canary") << "untouched";

  const auto in_pieces = velna::platform::unpack_tar_gz(source_of(stream, seed), pieces);
  const auto at_once = velna::platform::unpack_tar_gz(source_of(stream, 0), whole);

  // Nothing lands outside the target folders, accepted or not.
  require(names_in(base) == std::set<std::string>{"outside", "whole", "pieces"},
          "an entry written beside the target folder");
  require(names_in(outside) == std::set<std::string>{"canary"},
          "an entry written into a folder outside the target");
  std::ifstream canary(outside / "canary");
  std::string canary_text;
  std::getline(canary, canary_text);
  require(canary_text == "untouched", "a file outside the target written");

  const auto tree = tree_of(whole);
  require_owner_rights(tree);
  require_owner_rights(tree_of(pieces));

  // How the stream is cut into pieces does not matter.
  require(in_pieces.has_value() == at_once.has_value(),
          "a stream whose verdict depends on how it is cut");
  if (at_once) {
    require(inflated.has_value(), "a stream accepted that zlib refuses");
    // A file named once keeps its stored permission bits, with the owner's read and write
    // added, under the umask.
    for (const auto& [path, stored] : single_file_modes(*inflated)) {
      const auto node = tree.find(path);
      if (node == tree.end() || node->second.type != fs::file_type::regular) continue;
      struct stat st;
      require(::lstat((whole / path).c_str(), &st) == 0, "an unpacked file that cannot be read");
      if (st.st_nlink != 1) continue;
      require(node->second.mode == (((stored & 0777) | 0600) & ~kUmask),
              "an unpacked file whose mode is not its stored mode with the owner's rights");
    }
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return 0;
}
