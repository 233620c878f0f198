// Unpacking one gzip stream that holds one tar archive into a folder, streamed from a byte
// source: never held whole in memory. The stream is inflated on a thread of its own while the
// calling thread writes the entries, so the two overlap.
//
// Placement is safe against a hostile archive: an entry whose name or hard-link target is
// absolute or holds "..", or that would be written through a symbolic link, fails the whole
// unpacking; devices, FIFOs and sockets are refused. Modification times are applied; owners
// and extended attributes are not. Permission bits are applied under the umask, without set-id
// and sticky bits, and with owner read and write (and search on folders) added, so that the
// user who unpacked the entries can always use and remove them. Bytes after the end of the
// gzip stream are not read.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace velna::platform {

// The source is read through one buffer of this size.
inline constexpr std::size_t kTarGzReadBufferSize = 32 * 1024;

// Where the compressed bytes come from: fills up to size bytes of buffer and gives how many,
// 0 at the end, or the OS error. Called on the inflating thread only.
using ByteSource =
    std::move_only_function<std::expected<std::size_t, std::error_code>(char* buffer,
                                                                        std::size_t size)>;

// Why unpacking stopped.
struct UnpackError {
  enum class Kind {
    failed,              // reading, inflating, the tar format or writing: see code and message
    entry_without_name,  // an entry with an empty name
    entry_outside,       // an entry's name is absolute or holds ".."
    link_outside,        // a hard link's target is absolute or holds ".."
    unsupported_entry,   // a device, FIFO or socket
  };
  Kind kind = Kind::failed;
  std::error_code code;  // the OS error, when there is one (a full disk among them)
  std::string message;   // the gzip or archive library's message, when it reported the failure
  std::string entry;     // the entry's name, for the entry kinds
  std::string link;      // the hard link's target, for link_outside
};

// Unpacks the stream into target, an existing folder; entries are placed below its real path,
// so the refusal to write through symbolic links applies only to links the archive made.
std::expected<void, UnpackError> unpack_tar_gz(ByteSource source,
                                               const std::filesystem::path& target);

}  // namespace velna::platform
