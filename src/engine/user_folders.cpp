#include "engine/user_folders.h"

#include <array>
#include <system_error>

#include "platform/cat.h"
#include "platform/file_io.h"
#include "platform/json_reader.h"
#include "platform/os_error.h"

namespace velna::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCurrentFile = "current.json";
constexpr std::string_view kEngineExe = "velna-engine.exe";
constexpr std::string_view kEngineBare = "velna-engine";
constexpr std::string_view kExpecting = "struct Installed";

std::expected<fs::path, std::string> ensure_folder(std::expected<fs::path, std::string> base,
                                                   std::string_view component) {
  if (!base) return base;
  fs::path folder = *base / component;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(platform::os_error_text(ec));
  return folder;
}

// Reads one Installed by the accepted forms. Only the top-level value is examined; anything
// nested is skipped (a number out of range under another key too), and the outside-JSON reader
// itself rejects malformed JSON, trailing text, NUL bytes and nesting past its limit.
class InstalledReader final : public platform::JsonSax {
 public:
  const std::string& error() const { return error_; }
  std::expected<Installed, std::string> result() const {
    if (!error_.empty()) return std::unexpected(error_);
    if (form_ == Form::object) {
      for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (!seen_[i]) return std::unexpected(cat("missing field `", kFields[i], "`"));
      }
    } else if (form_ == Form::array && count_ != 3) {
      return std::unexpected(cat("invalid length ", count_, ", expected ", kExpecting,
                                 " with 3 elements"));
    }
    return Installed{values_[0], values_[1], values_[2]};
  }

  bool null() override { return scalar("unit value"); }
  bool boolean(bool value) override { return scalar(cat("boolean `", value, "`")); }
  bool number_integer(number_integer_t) override { return scalar("integer"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("integer"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("floating point"); }
  bool binary(binary_t&) override { return scalar("bytes"); }

  bool string(string_t& value) override {
    if (depth_ == 0) return fail(cat("invalid type: string, expected ", kExpecting));
    if (depth_ > 1) return true;
    if (form_ == Form::object) {
      if (pending_ >= 0) values_[pending_] = value;
      pending_ = -1;
      return true;
    }
    if (count_ < 3) values_[count_] = value;
    ++count_;
    return true;
  }

  bool start_object(std::size_t) override {
    if (!nested_start()) return false;
    if (depth_ == 0) form_ = Form::object;
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    pending_ = -1;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (name != kFields[i]) continue;
      if (seen_[i]) return fail(cat("duplicate field `", kFields[i], "`"));
      seen_[i] = true;
      pending_ = static_cast<int>(i);
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (!nested_start()) return false;
    if (depth_ == 0) form_ = Form::array;
    ++depth_;
    return true;
  }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;  // the reader reports faults of the text itself
  }

 private:
  enum class Form { none, object, array };
  static constexpr std::array<std::string_view, 3> kFields = {"variant", "version", "dir"};

  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  // A value that is not a string: the whole record at the top, a field's value or an array
  // element directly inside, and nothing to check deeper down.
  bool scalar(const std::string& what) {
    if (depth_ == 0) return fail(cat("invalid type: ", what, ", expected ", kExpecting));
    if (depth_ > 1) return true;
    if (form_ == Form::array) {
      return fail(cat("invalid type: ", what, ", expected a string"));
    }
    if (pending_ >= 0) return fail(cat("invalid type: ", what, ", expected a string"));
    return true;  // the value of a key that is skipped
  }
  // An object or array directly inside the record is a field value or an element.
  bool nested_start() {
    if (depth_ != 1) return true;
    if (form_ == Form::array || pending_ >= 0) {
      return fail("invalid type: map or sequence, expected a string");
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::string error_;
  Form form_ = Form::none;
  int depth_ = 0;
  int pending_ = -1;  // index of the field whose value comes next
  std::array<bool, 3> seen_{};
  std::size_t count_ = 0;
  std::array<std::string, 3> values_;
};

// Present and a file (links followed); an entry that cannot be examined counts as absent.
bool names_a_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::expected<fs::path, std::string> models_dir(const framework::PathResolver& paths) {
  return ensure_folder(paths.app_data_dir(), "models");
}

std::expected<fs::path, std::string> models_dir(const AppHandle& app) {
  return models_dir(app->path());
}

std::expected<fs::path, std::string> engines_dir(const framework::PathResolver& paths) {
  return ensure_folder(paths.app_local_data_dir(), "engines");
}

std::expected<fs::path, std::string> engines_dir(const AppHandle& app) {
  return engines_dir(app->path());
}

std::expected<Installed, std::string> read_installed(std::string_view text) {
  InstalledReader reader;
  auto read = platform::read_json_events(text, reader);
  if (!read && reader.error().empty()) return std::unexpected(std::move(read.error()));
  return reader.result();
}

bool is_pack_folder_name(std::string_view dir) {
  if (dir.empty() || dir.size() > 64 || dir.front() == '.') return false;
  for (const char c : dir) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::optional<Installed> read_current(const fs::path& engines_dir) {
  // A folder named "current.json" opens but fails to read: no pack either.
  const auto file = platform::open_file(engines_dir / kCurrentFile, platform::OpenFor::reading);
  if (!file) return std::nullopt;
  auto text = platform::read_to_end(file->get());
  if (!text) return std::nullopt;
  auto installed = read_installed(*text);
  if (!installed) return std::nullopt;
  if (!is_pack_folder_name(installed->dir)) return std::nullopt;
  const fs::path pack = engines_dir / installed->dir;
  if (!names_a_file(pack / kEngineExe) && !names_a_file(pack / kEngineBare)) return std::nullopt;
  return std::move(*installed);
}

std::optional<InstalledEngine> resolve_installed_engine(const AppHandle& app) {
  auto dir = engines_dir(app);
  if (!dir) return std::nullopt;
  auto installed = read_current(*dir);
  if (!installed) return std::nullopt;
  fs::path exe = *dir / installed->dir / kEngineExe;
  if (!names_a_file(exe)) return std::nullopt;
  return InstalledEngine{std::move(exe), cat("local-", installed->variant)};
}

}  // namespace velna::engine
