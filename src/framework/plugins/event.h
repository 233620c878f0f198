// The "event" core plugin: lets a page listen to named events and emit them.
//
//   event.listen   {event, target?, handler}  -> the listener's id
//   event.unlisten {event, eventId}           -> null
//   event.emit     {event, payload?}          -> null   (to native and page listeners)
//   event.emit_to  {target, event, payload?}  -> null   (to the pages of one window)
//
// `handler` is a callback id from the bridge's transformCallback; each event reaches it as
// {event, payload, id} with the listener's id. `target` is absent, null or {"kind": "Any"}
// for every event of the name, or a window label (a text or {"kind": ..., "label": L}) for
// only the events emitted to that window. Event names are letters, digits, "-", "/", ":"
// and "_". A page's listeners end with the page.
#pragma once
#include "framework/app.h"

namespace velna::framework {

class EventPlugin : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  bool invoke(PluginCall& call) override;
};

// Whether name may be used as an event name.
bool valid_event_name(std::string_view name);

}  // namespace velna::framework
