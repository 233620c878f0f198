// The Windows resources of the executable, compiled by the mingw-w64 resource compiler at
// build time, read back from the .res file: icon group 32512 with its seven sizes, the
// version strings and the common-controls manifest.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// type and id stay 0 when the entry names them by string rather than by number.
struct Resource {
  std::uint16_t type = 0;
  std::uint16_t id = 0;
  std::uint16_t language = 0;
  std::string data;
};

// The last byte is widened to 32 bits before the 24-bit shift, because a byte promoted to int and
// shifted into the sign bit would overflow.
std::uint32_t u32(const std::string& s, std::size_t at) {
  return std::uint8_t(s[at]) | std::uint8_t(s[at + 1]) << 8 | std::uint8_t(s[at + 2]) << 16 |
         std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}
std::uint16_t u16(const std::string& s, std::size_t at) {
  return std::uint16_t(std::uint8_t(s[at]) | std::uint8_t(s[at + 1]) << 8);
}

// Reads a .res file; every type and name here is numeric (0xFFFF followed by the id).
std::vector<Resource> read_res(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<Resource> resources;
  std::size_t at = 0;
  // Each entry's header is at least 32 bytes, so a tail shorter than that ends the loop.
  while (at + 32 <= bytes.size()) {
    const std::uint32_t data_size = u32(bytes, at);
    const std::uint32_t header_size = u32(bytes, at + 4);
    Resource r;
    if (u16(bytes, at + 8) == 0xFFFF) r.type = u16(bytes, at + 10);
    if (u16(bytes, at + 12) == 0xFFFF) r.id = u16(bytes, at + 14);
    // The header ends with the language (2 bytes), a version (4 bytes) and characteristics (4
    // bytes), so the language sits 10 bytes before the header's end.
    r.language = u16(bytes, at + header_size - 10);
    r.data = bytes.substr(at + header_size, data_size);
    // Empty entries, such as the empty entry a .res file opens with, are dropped.
    if (data_size > 0) resources.push_back(std::move(r));
    at += header_size + data_size;
    // Entries start on 4-byte boundaries: an end at 45 moves on to 48.
    at = (at + 3) & ~std::size_t(3);
  }
  return resources;
}

// UTF-16LE of an ASCII text, for finding version strings.
std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(WindowsResources, IconGroupVersionAndManifest) {
  const auto resources = read_res(VELNA_WINDOWS_RES);
  ASSERT_FALSE(resources.empty());

  // These are the standard resource type numbers for an icon image, an icon group, version
  // information and a manifest.
  constexpr std::uint16_t kIcon = 3, kGroupIcon = 14, kVersion = 16, kManifest = 24;
  std::map<std::uint16_t, const Resource*> icons;
  const Resource* group = nullptr;
  const Resource* version = nullptr;
  const Resource* manifest = nullptr;
  for (const auto& r : resources) {
    if (r.type == kIcon) icons[r.id] = &r;
    if (r.type == kGroupIcon && r.id == 32512) group = &r;
    if (r.type == kVersion && r.id == 1) version = &r;
    if (r.type == kManifest && r.id == 1) manifest = &r;
  }

  ASSERT_NE(group, nullptr) << "icon group 32512";
  // The group header holds reserved, type and count as three 16-bit fields, so the count sits at
  // offset 4; the 14-byte entries follow from offset 6.
  ASSERT_EQ(u16(group->data, 4), 7) << "seven images";
  std::vector<int> sizes;
  for (int i = 0; i < 7; ++i) {
    // In each entry the width is byte 0, the bits per pixel sit at +6 and the icon image's id at
    // +12, which must name an icon read above.
    const std::size_t entry = 6 + 14 * i;
    const int width = std::uint8_t(group->data[entry]);
    // A width byte of 0 stands for 256, since one byte cannot hold it.
    sizes.push_back(width == 0 ? 256 : width);
    EXPECT_EQ(u16(group->data, entry + 6), 32) << "32 bits per pixel";
    EXPECT_TRUE(icons.contains(u16(group->data, entry + 12)));
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->language, 1033);
  for (const char* text : {"CompanyName", "velna", "FileDescription", "FileVersion", "0.1.6",
                           "ProductName", "Velna", "ProductVersion"}) {
    // Version strings are stored as UTF-16LE, so each ASCII text is widened before searching.
    EXPECT_NE(version->data.find(utf16(text)), std::string::npos) << text;
  }
  // VS_FIXEDFILEINFO follows the key "VS_VERSION_INFO": file version 0.1.6.0.
  const auto fixed = version->data.find("\xBD\x04\xEF\xFE", 0, 4);
  ASSERT_NE(fixed, std::string::npos);
  // The high word holds major and minor (0 << 16 | 1 = 1), and the next word holds patch and build
  // (6 << 16 | 0 = 0x60000).
  EXPECT_EQ(u32(version->data, fixed + 8), 0x00000001u);   // 0.1
  EXPECT_EQ(u32(version->data, fixed + 12), 0x00060000u);  // 6.0

  ASSERT_NE(manifest, nullptr);
  // The manifest is stored as plain text, so these strings are searched for directly.
  for (const char* text : {"Microsoft.Windows.Common-Controls", "version=\"6.0.0.0\"",
                           "processorArchitecture=\"*\"", "language=\"*\""}) {
    EXPECT_NE(manifest->data.find(text), std::string::npos) << text;
  }
}

}  // namespace
