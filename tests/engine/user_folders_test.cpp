/*
 * Checks how the engine reads its install record, current.json, and where it keeps per-user
 * folders. read_installed parses the record text on its own, and its cases fix which JSON forms
 * count. read_current and resolve_installed_engine read that record from an engines folder, and
 * the pack folder named by "dir" must hold an engine file before anything counts. models_dir and
 * engines_dir are checked for making their folders on each call and for their failure texts.
 */
#include "engine/user_folders.h"

#include <gtest/gtest.h>

#include "platform/json_reader.h"
#include "stand_in_engine/engine_sandbox.h"

namespace velna::engine {
namespace {

using testing::EngineSandbox;
using testing::write_file;
namespace fs = std::filesystem;

// Most accepting cases expect this record; the three-string array form maps onto it by position,
// as variant, version and dir.
const Installed kCpu{"cpu", "1.2.0", "cpu-1.2.0"};

using namespace std::string_literals;
using platform::kJsonDepthLimit;

// Balanced empty arrays, so arrays(2) is "[[]]" and the depth counts array levels exactly.
std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The record with one more key "x" holding value.
std::string with_extra(const std::string& value) {
  // The extra value sits between variant and version, so the reader steps over it mid-record; the
  // 21 characters before it set the column in the depth failure text below.
  return R"({"variant":"cpu","x":)" + value + R"(,"version":"1.2.0","dir":"cpu-1.2.0"})";
}

// Objects may come in any key order and carry extra keys, even repeated ones, and arrays must hold
// exactly three strings, with only JSON white space around either form.
TEST(ReadInstalled, AcceptsExactlyTheDocumentedForms) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<Installed> expected;
  };
  // The enclosing object is one level of nesting, so arrays(kJsonDepthLimit - 1) under "x" reaches
  // the limit exactly and passes. An out-of-range number is tolerated under an extra key but
  // refused as a required field, while a NUL byte is refused anywhere, skipped values included.
  const Case cases[] = {
      {"as written", "{\n  \"variant\": \"cpu\",\n  \"version\": \"1.2.0\",\n  \"dir\": \"cpu-1.2.0\"\n}",
       kCpu},
      {"any key order", R"({"dir":"cpu-1.2.0","version":"1.2.0","variant":"cpu"})", kCpu},
      {"line feed after", "{\"variant\":\"cpu\",\"version\":\"1.2.0\",\"dir\":\"cpu-1.2.0\"}\n", kCpu},
      {"json white space around", " \t\r\n[\"cpu\",\"1.2.0\",\"cpu-1.2.0\"]\r\n\t ", kCpu},
      {"array of three", R"(["cpu","1.2.0","cpu-1.2.0"])", kCpu},
      {"extra keys of any value",
       R"({"variant":"cpu","x":{"dir":[1,{"a":null}]},"version":"1.2.0","y":null,"dir":"cpu-1.2.0","z":[]})",
       kCpu},
      {"extra key twice", R"({"x":1,"variant":"cpu","x":2,"version":"1.2.0","dir":"cpu-1.2.0"})", kCpu},
      {"escapes decoded", R"({"variant":"c\u0070u","version":"1.2.0","\u0064ir":"cpu\u002d1.2.0"})", kCpu},
      {"empty variant", R"({"variant":"","version":"1.2.0","dir":"cpu-1.2.0"})",
       Installed{"", "1.2.0", "cpu-1.2.0"}},
      {"empty file", "", std::nullopt},
      {"white space only", " \n\t", std::nullopt},
      {"null", "null", std::nullopt},
      {"string", "\"cpu\"", std::nullopt},
      {"number", "3", std::nullopt},
      {"boolean", "true", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF[\"cpu\",\"1.2.0\",\"cpu-1.2.0\"]", std::nullopt},
      {"text after", R"(["cpu","1.2.0","cpu-1.2.0"] x)", std::nullopt},
      {"two values", R"(["cpu","1.2.0","cpu-1.2.0"]["cpu","1.2.0","cpu-1.2.0"])", std::nullopt},
      {"form feed is not json white space", "\f[\"cpu\",\"1.2.0\",\"cpu-1.2.0\"]", std::nullopt},
      {"array of two", R"(["cpu","1.2.0"])", std::nullopt},
      {"array of four", R"(["cpu","1.2.0","cpu-1.2.0","x"])", std::nullopt},
      {"array with a number", R"(["cpu",1,"cpu-1.2.0"])", std::nullopt},
      {"array with a nested array", R"(["cpu",["1.2.0"],"cpu-1.2.0"])", std::nullopt},
      {"missing field", R"({"variant":"cpu","version":"1.2.0"})", std::nullopt},
      {"key in other case", R"({"Variant":"cpu","version":"1.2.0","dir":"cpu-1.2.0"})", std::nullopt},
      {"field twice, same value",
       R"({"variant":"cpu","version":"1.2.0","dir":"cpu-1.2.0","dir":"cpu-1.2.0"})", std::nullopt},
      {"null value", R"({"variant":null,"version":"1.2.0","dir":"cpu-1.2.0"})", std::nullopt},
      {"number value", R"({"variant":"cpu","version":1.2,"dir":"cpu-1.2.0"})", std::nullopt},
      {"object value", R"({"variant":"cpu","version":"1.2.0","dir":{}})", std::nullopt},
      {"malformed skipped value", R"({"variant":"cpu","version":"1.2.0","dir":"cpu-1.2.0","x":[1,]})",
       std::nullopt},
      {"invalid utf-8 in a value", "[\"cpu\",\"1.2.0\",\"cpu\xff\"]", std::nullopt},
      {"number out of range under another key", with_extra("1e400"), kCpu},
      {"numbers out of range deeper under another key", with_extra("[-1e400,{\"a\":1e99999}]"), kCpu},
      {"number out of range as a field", R"({"variant":"cpu","version":1e400,"dir":"cpu-1.2.0"})",
       std::nullopt},
      {"nul after the value", "[\"cpu\",\"1.2.0\",\"cpu-1.2.0\"]\0junk"s, std::nullopt},
      {"nul after the value and a line feed", "[\"cpu\",\"1.2.0\",\"cpu-1.2.0\"]\n\0"s, std::nullopt},
      {"nul inside a string", "[\"cpu\",\"1.2.0\",\"cpu-1.2.0\0\"]"s, std::nullopt},
      {"nul inside a skipped value", with_extra("\"a\0\"") , std::nullopt},
      {"nesting at the limit under another key", with_extra(arrays(kJsonDepthLimit - 1)), kCpu},
      {"nesting one past the limit under another key", with_extra(arrays(kJsonDepthLimit)), std::nullopt},
      {"a million levels under another key", with_extra(std::string(1'000'000, '[')), std::nullopt},
      {"a million levels", arrays(1'000'000), std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = read_installed(c.text);
    if (c.expected) {
      // The reader's own error text is printed with the case name, so a wrongly refused row shows
      // why.
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(*result, *c.expected) << c.name;
    } else {
      EXPECT_FALSE(result) << c.name;
    }
  }
}

TEST(ReadInstalled, FailureTextsNameTheExpectedShape) {
  EXPECT_EQ(read_installed("null").error(), "invalid type: unit value, expected struct Installed");
  EXPECT_EQ(read_installed(R"(["a","b"])").error(),
            "invalid length 2, expected struct Installed with 3 elements");
  EXPECT_EQ(read_installed(R"({"variant":"a","version":"b"})").error(), "missing field `dir`");
  EXPECT_EQ(read_installed(R"({"dir":"a","dir":"a"})").error(), "duplicate field `dir`");
  // ["a","b","c"] is 13 characters long, so the NUL right after it is at zero-based byte 13.
  EXPECT_EQ(read_installed("[\"a\",\"b\",\"c\"]\0junk"s).error(),
            "a NUL byte is not allowed (at byte 13)");
  // The object is level 1, so the 256th bracket, at column 21 + 256 = 277, is level 257, the first
  // one past the limit; the error names that spot, not the end of the text.
  EXPECT_EQ(read_installed(with_extra(std::string(1'000'000, '['))).error(),
            "nesting deeper than 256 levels at line 1, column 277");
}

// Names of 1 to 64 ASCII letters, digits, dots, dashes and underscores that do not start with a
// dot pass. A 65-character name, the empty name, separators, a colon, a space or non-ASCII are
// refused.
TEST(ReadCurrent, FolderNameRuleWithRealFolders) {
  // Every named folder really holds an engine file, so the name alone decides.
  EngineSandbox sandbox;
  const std::string sixty_four(64, 'a');
  struct Case {
    std::string dir;
    bool accepted;
  };
  const Case cases[] = {
      {"cpu-1.2.0", true},
      {sixty_four, true},
      {"A.b-c_9..", true},
      {"a", true},
      {sixty_four + "a", false},
      {"", false},
      {".hidden", false},
      {"..", false},
      {".", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a b", false},
      {"caf\u00e9", false},
  };
  for (const auto& c : cases) {
    const fs::path pack = sandbox.engines() / c.dir;
    write_file(pack / "velna-engine.exe", "engine");
    write_file(sandbox.engines() / "current.json",
               Json{{"variant", "cpu"}, {"version", "1.2.0"}, {"dir", c.dir}}.dump());
    auto current = read_current(sandbox.engines());
    EXPECT_EQ(current.has_value(), c.accepted) << c.dir;
    if (current) {
      EXPECT_EQ(current->dir, c.dir);
    }
    // Removing the engine file after each row keeps it from passing a later row; "" and "." both
    // point at the engines folder itself.
    fs::remove(pack / "velna-engine.exe");
  }
}

// read_current counts a regular file named velna-engine or velna-engine.exe.
// resolve_installed_engine uses only velna-engine.exe, and its kind is "local-" followed by the
// recorded variant.
TEST(ReadCurrent, EngineFilesInThePackFolder) {
  EngineSandbox sandbox;
  const fs::path pack = sandbox.engines() / "cpu-1.2.0";
  sandbox.write_current("cpu", "cpu-1.2.0");
  const Installed expected{"cpu", "1.0.0", "cpu-1.2.0"};

  fs::create_directories(pack);
  EXPECT_FALSE(read_current(sandbox.engines())) << "empty pack folder";
  EXPECT_FALSE(resolve_installed_engine(sandbox.app()));

  fs::create_directories(pack / "velna-engine.exe");  // a folder does not count
  EXPECT_FALSE(read_current(sandbox.engines()));
  EXPECT_FALSE(resolve_installed_engine(sandbox.app()));

  write_file(pack / "velna-engine", "engine");  // counts as installed, but is never started
  EXPECT_EQ(read_current(sandbox.engines()), expected);
  EXPECT_FALSE(resolve_installed_engine(sandbox.app()));

  // The empty folder made above must go before a file of that name can be written.
  fs::remove(pack / "velna-engine.exe");
  write_file(pack / "velna-engine.exe", "engine");
  EXPECT_EQ(read_current(sandbox.engines()), expected);
  auto engine = resolve_installed_engine(sandbox.app());
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->exe, pack / "velna-engine.exe");
  EXPECT_EQ(engine->kind, "local-cpu");

  // An empty variant is still a valid record, so the kind is the bare prefix.
  sandbox.write_current("", "cpu-1.2.0");
  EXPECT_EQ(resolve_installed_engine(sandbox.app())->kind, "local-");
}

// resolve_installed_engine makes the engines folder even when it finds nothing. read_current
// yields nothing for a missing folder and for a current.json that is a directory.
TEST(ReadCurrent, NothingWithoutAReadableFile) {
  EngineSandbox sandbox;
  EXPECT_FALSE(fs::exists(sandbox.engines()));
  EXPECT_FALSE(resolve_installed_engine(sandbox.app()));
  EXPECT_TRUE(fs::is_directory(sandbox.engines())) << "created although nothing is installed";
  EXPECT_FALSE(read_current(sandbox.engines()));

  fs::create_directories(sandbox.engines() / "current.json");  // a folder of that name
  EXPECT_FALSE(read_current(sandbox.engines()));
  EXPECT_FALSE(read_current(sandbox.root() / "no-such-folder"));
}

TEST(UserFolders, CreatedOnEveryCallAndStable) {
  EngineSandbox sandbox;
  auto models = models_dir(sandbox.app());
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(*models, sandbox.models());
  EXPECT_TRUE(fs::is_directory(*models));
  // fs::remove deletes only an empty folder, which the fresh models folder is, so the next call
  // must make it again.
  fs::remove(*models);
  EXPECT_EQ(models_dir(sandbox.app()), sandbox.models());
  EXPECT_TRUE(fs::is_directory(sandbox.models()));

  auto engines = engines_dir(sandbox.app());
  ASSERT_TRUE(engines) << engines.error();
  EXPECT_EQ(*engines, sandbox.engines());
  // engines_dir gives the same folder whether it is passed the app or the app's path.
  EXPECT_EQ(engines_dir(sandbox.app()->path()), sandbox.engines());
  EXPECT_TRUE(fs::is_directory(sandbox.engines()));
}

// A file in place of the models folder makes models_dir pass on the operating system's error text.
// With XDG_DATA_HOME and HOME both unset, no user folder can be found.
TEST(UserFolders, FailureTexts) {
  EngineSandbox sandbox;
  fs::create_directories(sandbox.app_dir());
  write_file(sandbox.models(), "a file in the way");
  EXPECT_EQ(models_dir(sandbox.app()).error(), "Not a directory (os error 20)");

  // HOME is kept here so it can be set again at the end for later tests in the same process.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_EQ(models_dir(sandbox.app()).error(), "unknown path");
  EXPECT_EQ(engines_dir(sandbox.app()).error(), "unknown path");
  EXPECT_FALSE(resolve_installed_engine(sandbox.app()));
  setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace velna::engine
