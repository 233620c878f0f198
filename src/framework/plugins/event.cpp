/*
 * Reads and checks the arguments of the four event commands and passes them to the App. Each
 * handler reads its arguments in a fixed order, rejects the promise at the first bad one and
 * otherwise resolves it, so every command it claims settles exactly once. The order of reads
 * decides which error a page sees when several arguments are wrong.
 */
#include "framework/plugins/event.h"

#include "platform/cat.h"

namespace velna::framework {
namespace {

std::expected<std::string, std::string> read_event_name(const InvokeRequest& request) {
  auto event = arg_string(request, "event");
  if (!event) return event;
  // E.g. "a.b" is rejected at the dot, while "file:drop/item_1" passes.
  if (!valid_event_name(*event)) {
    return std::unexpected(cat("invalid event name `", *event,
                               "`: only letters, digits, \"-\", \"/\", \":\" and \"_\" are allowed"));
  }
  return event;
}

// Absent, null or {"kind": "Any"}: no target; a label text or {"label": L}: that label.
std::expected<std::optional<std::string>, std::string> read_target(const InvokeRequest& request,
                                                                   bool required) {
  // The target is looked up directly rather than through find_arg so that a null value can count
  // as absent.
  const Json* value = nullptr;
  if (request.args.is_object()) {
    if (auto it = request.args.find("target"); it != request.args.end()) value = &*it;
  }
  if (!value || value->is_null()) {
    if (required) return std::unexpected(missing_arg_text(request.command, "target"));
    return std::nullopt;
  }
  if (value->is_string()) return value->get<std::string>();
  if (value->is_object()) {
    auto kind = value->find("kind");
    // Comparing the JSON value with "Any" is false for a non-string kind, which then falls through
    // to the label check.
    if (kind != value->end() && *kind == "Any") {
      if (required) {
        return std::unexpected(
            wrong_arg_text(request.command, "target", "a window label is required"));
      }
      return std::nullopt;
    }
    auto label = value->find("label");
    // An object with kind "Any" is read as no target even when it also has a label; an object with
    // neither fails below.
    if (label != value->end() && label->is_string()) return label->get<std::string>();
  }
  return std::unexpected(wrong_arg_text(request.command, "target",
                                        "expected {\"kind\": \"Any\"} or a window label"));
}

// A missing payload, or arguments that are not an object, become null.
Json payload_of(const InvokeRequest& request) {
  if (request.args.is_object()) {
    if (auto it = request.args.find("payload"); it != request.args.end()) return *it;
  }
  return nullptr;
}

void listen(PluginCall& call) {
  auto& request = call.request;
  auto event = read_event_name(request);
  if (!event) return request.resolver.reject(event.error());
  auto target = read_target(request, false);
  if (!target) return request.resolver.reject(target.error());
  auto handler = arg_u64(request, "handler");
  if (!handler) return request.resolver.reject(handler.error());
  // The listener is tied to the window the request came from, with the page's handler callback id.
  const ListenerId id =
      request.app->listen_page(std::move(*event), call.origin.window_label, *handler,
                               std::move(*target));
  request.resolver.resolve(id);
}

void unlisten(PluginCall& call) {
  auto& request = call.request;
  auto event = read_event_name(request);
  if (!event) return request.resolver.reject(event.error());
  auto id = arg_u64(request, "eventId");
  if (!id) return request.resolver.reject(id.error());
  // A page removes listeners of its own window only.
  request.app->unlisten_page(*id, call.origin.window_label);
  request.resolver.resolve(nullptr);
}

void emit(PluginCall& call) {
  auto& request = call.request;
  auto event = read_event_name(request);
  if (!event) return request.resolver.reject(event.error());
  request.app->emit(*event, payload_of(request));
  request.resolver.resolve(nullptr);
}

void emit_to(PluginCall& call) {
  auto& request = call.request;
  // The target is read before the event, so a request wrong in both reports the target.
  auto target = read_target(request, true);
  if (!target) return request.resolver.reject(target.error());
  auto event = read_event_name(request);
  if (!event) return request.resolver.reject(event.error());
  // read_target with required set never yields an empty optional on success, so the double
  // dereference always has a label.
  request.app->emit_to(**target, *event, payload_of(request));
  request.resolver.resolve(nullptr);
}

}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Bytes are read as unsigned, so any byte of a UTF-8 sequence misses every range and non-ASCII
  // names are rejected.
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool EventPlugin::invoke(PluginCall& call) {
  const std::string& command = call.request.command;
  if (command == "listen") {
    listen(call);
  } else if (command == "unlisten") {
    unlisten(call);
  } else if (command == "emit") {
    emit(call);
  } else if (command == "emit_to") {
    emit_to(call);
  } else {
    return false;
  }
  return true;
}

}  // namespace velna::framework
