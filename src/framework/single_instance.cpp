#include "framework/single_instance.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace velna::framework {
namespace {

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

void on_activate(GApplication*, gpointer data) {
  auto* present = static_cast<std::function<void()>*>(data);
  if (*present) (*present)();
}

// The bus name of the client of data_folder: the identifier followed by a part that tells
// folders apart ("app.velna.desktop.Profile_" and 16 hexadecimal digits).
std::string instance_bus_name(const std::string& identifier,
                              const std::filesystem::path& data_folder) {
  std::error_code ec;
  const auto folder = std::filesystem::weakly_canonical(data_folder, ec);
  const std::string text = (ec ? data_folder : folder).string();
  gchar* digest = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(text.data()), text.size());
  std::string name = identifier + ".Profile_" + std::string(digest, 16);
  g_free(digest);
  return name;
}

}  // namespace

SingleInstance::~SingleInstance() {
  if (application_) g_object_unref(G_APPLICATION(application_));
}

SingleInstance::Start SingleInstance::claim(const std::filesystem::path& data_folder,
                                            const std::string& identifier,
                                            std::function<void()> present) {
  std::error_code ec;
  std::filesystem::create_directories(data_folder, ec);
  std::expected<platform::InstanceLock::Claim, std::string> claimed =
      ec ? std::unexpected(ec.message()) : lock_.claim(data_folder);
  if (!claimed) {
    std::fprintf(stderr, "cannot lock %s: %s\n", data_folder.c_str(), claimed.error().c_str());
    return Start::unguarded;
  }
  const std::string id = instance_bus_name(identifier, data_folder);
  if (*claimed == platform::InstanceLock::Claim::acquired) {
    present_ = std::move(present);
    if (session_bus_known()) serve_present_requests(id);
    return Start::first;
  }

  // Another client runs on the folder: ask it to show itself, if it can hear.
  if (session_bus_known() && g_application_id_is_valid(id.c_str())) {
    GApplication* launcher = g_application_new(id.c_str(), G_APPLICATION_IS_LAUNCHER);
    if (g_application_register(launcher, nullptr, nullptr)) {
      g_application_activate(launcher);
      if (GDBusConnection* bus = g_application_get_dbus_connection(launcher)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      }
    }
    g_object_unref(launcher);
  }
  return Start::handed_over;
}

void SingleInstance::serve_present_requests(const std::string& id) {
  if (!g_application_id_is_valid(id.c_str())) return;
  // Replacing, and replaceable: the name may still belong to this program's image before a
  // restart, which the bus releases a moment after the exec.
  auto* application = g_application_new(
      id.c_str(), GApplicationFlags(G_APPLICATION_ALLOW_REPLACEMENT | G_APPLICATION_REPLACE));
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), &present_);
  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error) ||
      g_application_get_is_remote(application)) {
    // The client runs on; only a later start's request to show it goes unheard.
    std::fprintf(stderr, "cannot listen on the session bus: %s\n",
                 error ? error->message : "the name is taken");
    g_clear_error(&error);
    g_object_unref(application);
    return;
  }
  application_ = application;
}

}  // namespace velna::framework
