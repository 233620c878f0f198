#include "framework/icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace velna::framework {

std::optional<Icon> decode_icon(std::string_view bytes, int width, int height) {
  if (bytes.empty()) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_set_size(loader, width, height);
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<Icon> icon;
  if (pixbuf) {
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    Icon result{gdk_pixbuf_get_width(rgba), gdk_pixbuf_get_height(rgba), {}};
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    for (int y = 0; y < result.height; ++y) {
      result.rgba.insert(result.rgba.end(), pixels + y * stride,
                         pixels + y * stride + result.width * 4);
    }
    g_object_unref(rgba);
    icon = std::move(result);
  }
  if (!written) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return icon;
}

}  // namespace velna::framework
