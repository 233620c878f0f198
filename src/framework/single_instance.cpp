#include "framework/single_instance.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/cat.h"
#include "platform/os_error.h"

namespace velna::framework {
namespace {

namespace fs = std::filesystem;

// Names the process a restarted program replaces ("<pid>", then " unguarded" when that
// process already said that the guard is off).
constexpr const char* kRestartOf = "VELNA_RESTART_OF";

// The interface every D-Bus activatable application offers; a second start calls Activate
// with its launcher's platform data.
constexpr const char* kInterface = "org.freedesktop.Application";
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";

struct RestartOf {
  pid_t pid = -1;
  bool guard_off_told = false;
};

std::optional<RestartOf> take_restart_marker() {
  const char* value = std::getenv(kRestartOf);
  if (!value) return std::nullopt;
  const std::string text(value);
  unsetenv(kRestartOf);
  RestartOf restart;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), restart.pid);
  if (error != std::errc() || restart.pid <= 0) return std::nullopt;
  restart.guard_off_told = std::string_view(end, text.data() + text.size()) == " unguarded";
  return restart;
}

std::string take_variable(const char* name) {
  const char* value = std::getenv(name);
  std::string text = value ? value : "";
  unsetenv(name);
  return text;
}

// Whether a session bus can be reached without starting one: GIO would otherwise launch a
// bus of its own for a client that has none.
bool session_bus_known() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/') return false;
  struct stat info{};
  const std::string socket = std::string(runtime) + "/bus";
  return stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// The bus name of the client of data_folder: the identifier followed by a part that tells
// folders apart ("app.velna.desktop.Profile_" and 16 hexadecimal digits).
std::string instance_bus_name(const std::string& identifier, const fs::path& data_folder) {
  std::error_code ec;
  const auto folder = fs::weakly_canonical(data_folder, ec);
  const std::string text = (ec ? data_folder : folder).string();
  gchar* digest = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string name = identifier + ".Profile_" + std::string(digest, 16);
  g_free(digest);
  return name;
}

// The object path of a bus name, as GApplication makes it: "/" and the name with "/" for ".".
std::string object_path(const std::string& id) {
  std::string path = "/" + id;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

void say_guard_off(const std::string& what, const std::string& why) {
  std::fprintf(stderr,
               "cannot lock %s: %s; the one-client guard is off, so a second client could start "
               "on this data folder\n",
               what.c_str(), why.c_str());
  std::fflush(stderr);
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer data) {
  if (g_strcmp0(method, "Activate") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
    return;
  }
  Activation activation;
  GVariant* platform_data = nullptr;
  g_variant_get(parameters, "(@a{sv})", &platform_data);
  const gchar* text = nullptr;
  if (g_variant_lookup(platform_data, "desktop-startup-id", "&s", &text)) {
    activation.startup_id = text;
  }
  if (g_variant_lookup(platform_data, "activation-token", "&s", &text)) {
    activation.activation_token = text;
  }
  g_variant_unref(platform_data);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The bus delivers on the main loop that registered the object: the UI thread.
  auto* present = static_cast<std::function<void(const Activation&)>*>(data);
  if (*present) (*present)(activation);
}

}  // namespace

Activation Activation::take_from_environment() {
  Activation activation;
  activation.startup_id = take_variable("DESKTOP_STARTUP_ID");
  activation.activation_token = take_variable("XDG_ACTIVATION_TOKEN");
  return activation;
}

SingleInstance::~SingleInstance() {
  if (name_owner_) g_bus_unown_name(name_owner_);
  if (bus_) {
    if (registration_) g_dbus_connection_unregister_object(G_DBUS_CONNECTION(bus_), registration_);
    g_object_unref(G_DBUS_CONNECTION(bus_));
  }
}

SingleInstance::Start SingleInstance::claim(
    const std::expected<fs::path, std::string>& data_folder, const std::string& identifier,
    const Activation& activation, std::function<void(const Activation&)> present) {
  const std::optional<RestartOf> restart = take_restart_marker();
  const bool quiet = restart && restart->guard_off_told;
  if (!data_folder) {
    if (!quiet) {
      say_guard_off("the data folder", "neither XDG_DATA_HOME nor HOME names a folder");
    }
    return Start::unguarded;
  }
  const fs::path lock_file = *data_folder / "instance.lock";
  std::error_code ec;
  fs::create_directories(*data_folder, ec);
  std::optional<platform::InstanceLock::Predecessor> predecessor;
  if (restart) predecessor = platform::InstanceLock::Predecessor{restart->pid, kRestartTimeout};
  std::expected<platform::InstanceLock::Claim, std::string> claimed =
      ec ? std::unexpected(platform::os_error_text(ec))
         : lock_.claim(*data_folder, predecessor);
  if (!claimed) {
    if (!quiet) say_guard_off(lock_file.string(), claimed.error());
    return Start::unguarded;
  }
  const std::string id = instance_bus_name(identifier, *data_folder);
  if (*claimed == platform::InstanceLock::Claim::acquired) {
    guarded_ = true;
    present_ = std::move(present);
    if (session_bus_known()) serve_present_requests(id);
    return Start::first;
  }
  // Another client runs on the folder: ask it to show itself, if it can hear.
  if (session_bus_known()) ask_to_present(id, activation);
  return Start::handed_over;
}

std::pair<std::string, std::string> SingleInstance::restart_marker() const {
  return {kRestartOf, cat(getpid(), guarded_ ? "" : " unguarded")};
}

void SingleInstance::ask_to_present(const std::string& id, const Activation& activation) {
  if (!g_dbus_is_name(id.c_str())) return;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    hand_over_note_ = cat(", but could not be asked to show its window: ",
                          error ? error->message : "no session bus");
    g_clear_error(&error);
    return;
  }
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : {std::pair{"desktop-startup-id", &activation.startup_id},
                                   std::pair{"activation-token", &activation.activation_token}}) {
    if (!value->empty() && g_utf8_validate(value->c_str(), -1, nullptr)) {
      g_variant_builder_add(&data, "{sv}", key, g_variant_new_string(value->c_str()));
    }
  }
  // A client that is stopped or hung never answers: the wait is bounded.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, id.c_str(), object_path(id).c_str(), kInterface, "Activate",
      g_variant_new("(a{sv})", &data), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<int>(kHandOverTimeout.count()), nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
  } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    hand_over_note_ = cat(", but did not answer within ", kHandOverTimeout.count() / 1000, " s");
  } else {
    hand_over_note_ = cat(", but could not be asked to show its window: ",
                          error ? error->message : "unknown error");
  }
  g_clear_error(&error);
  g_object_unref(bus);
}

void SingleInstance::serve_present_requests(const std::string& id) {
  if (!g_dbus_is_name(id.c_str())) return;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
  if (node) {
    static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus, object_path(id).c_str(),
                                                      node->interfaces[0], &vtable, &present_,
                                                      nullptr, &error);
    g_dbus_node_info_unref(node);
  }
  if (!registration_) {
    // The client runs on; only a later start's request to show it goes unheard.
    std::fprintf(stderr, "cannot listen on the session bus: %s\n",
                 error ? error->message : "no session bus");
    g_clear_error(&error);
    if (bus) g_object_unref(bus);
    return;
  }
  bus_ = bus;
  // Queued, not refused, while the name still belongs to the program this one restarted: the
  // bus hands it over once that connection is gone.
  name_owner_ = g_bus_own_name_on_connection(bus, id.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                             nullptr, nullptr, nullptr, nullptr);
}

}  // namespace velna::framework
