// The web views of this process's windows, for programs that run a real window (WebKitGTK).
#pragma once
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <vector>

namespace velna::test {

inline std::vector<WebKitWebView*> web_views() {
  std::vector<WebKitWebView*> views;
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
    auto* window = GTK_WINDOW(g_list_model_get_item(windows, i));
    GtkWidget* child = gtk_window_get_child(window);
    if (child && WEBKIT_IS_WEB_VIEW(child)) views.push_back(WEBKIT_WEB_VIEW(child));
    g_object_unref(window);
  }
  return views;
}

}  // namespace velna::test
