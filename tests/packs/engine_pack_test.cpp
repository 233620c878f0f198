/*
 * Checks how the engine-pack manifest is read and validated. The small builders (part, pack,
 * manifest) splice raw JSON text, so each number, string and extra member appears exactly as a
 * case writes it. outcome runs read_manifest and, only if reading succeeds, validate_manifest, and
 * folds the result into "ok", "read" or the validation error code. Reading rejects bad JSON, wrong
 * types, repeated known keys, out-of-range values and nesting that is too deep, while validation
 * applies the content rules. The other tests check that the object and array forms give the same
 * records, that escapes are decoded, that read errors name the record type and that copies are
 * independent.
 */
#include "packs/engine_pack.h"

#include <gtest/gtest.h>

#include "platform/json_reader.h"

namespace velna::packs {
namespace {

using namespace std::string_literals;
using platform::kJsonDepthLimit;

// 64 lower-case hex digits, the only digest length and case that validation accepts, as the
// 63-digit, 65-digit and upper-case cases in the table show.
const std::string kHash(64, 'a');

// Builds depth nested empty arrays; for example, arrays(3) is "[[[]]]". Wherever it is placed, it
// adds depth levels of nesting.
std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// size is raw JSON text and goes in unquoted, so a case can put a negative, overlong or
// non-numeric value straight into the number's place.
std::string part(const std::string& file = "p.part0", const std::string& size = "3",
                 const std::string& sha256 = kHash) {
  return R"({"file":")" + file + R"(","size":)" + size + R"(,"sha256":")" + sha256 + R"("})";
}

// A pack object; extra is put in as further members (with a leading comma).
std::string pack(const std::string& variant = "cuda", const std::string& version = "1.0",
                 const std::string& size = "3", const std::string& parts = "[" + part() + "]",
                 const std::string& extra = "") {
  // The default pack size 3 equals the default part's size, so the size-sum rule passes unless a
  // case changes one of them; unpacked_size is always 10.
  return R"({"variant":")" + variant + R"(","version":")" + version + R"(","size":)" + size +
         R"(,"unpacked_size":10,"parts":)" + parts + extra + "}";
}

// packs is the already joined pack list, so manifest("") has an empty packs array; schema is raw
// text like the sizes.
std::string manifest(const std::string& packs, const std::string& schema = "1") {
  return R"({"schema":)" + schema + R"(,"packs":[)" + packs + "]}";
}

// What a manifest text gives: "ok", "read" (a read failure) or the validation error text.
std::string outcome(std::string_view text) {
  // Any read failure becomes "read" and its text is dropped; validation runs only on a manifest
  // that was read.
  auto read = read_manifest(text);
  if (!read) return "read";
  auto valid = validate_manifest(*read);
  return valid ? "ok" : valid.error();
}

// Sizes must add up without wrapping. Parts of 18446744073709551615 and 1 would wrap to 0 and
// match a declared size of 0, yet the expected code is engine_manifest_size. For nesting, the
// manifest is level 1 and a pack's members are level 4, so arrays(kJsonDepthLimit - 3) as a
// member's value reaches exactly the limit, and one more level fails reading.
TEST(EngineManifest, ReadingAndValidationTable) {
  // In array form a part is [file, size, sha256] and a pack is [variant, version, size,
  // unpacked_size, parts], optionally followed by min_nvidia_driver and then min_vram_mb.
  // array_pack5 is left unclosed so cases can append those elements.
  const std::string array_part = R"(["p.part0",3,")" + kHash + R"("])";
  const std::string array_pack5 = R"(["cpu","1.0",3,10,[)" + array_part + "]";
  struct Case {
    std::string text;
    std::string expected;
    const char* why;
  };
  // The schema check comes before the empty check, and a schema that fits in 32 bits reads, but
  // only 1 validates. Repeating a known key fails reading even with an equal value or after null,
  // while unknown keys may repeat and hold any value. A version takes 1 to 32 characters, doesn't
  // start with a dot, and has no slash, blank or colon. A file name takes at most 96 characters.
  // Each pack is checked whole before the next.
  const Case cases[] = {
      {manifest(pack()), "ok", "plain manifest"},
      // Schema and packs.
      {manifest(""), "engine_manifest_empty", "no packs"},
      {manifest("", "2"), "engine_manifest_schema", "the schema rule comes first"},
      {R"({"schema":2})", "read", "packs missing"},
      {manifest(pack(), "7"), "engine_manifest_schema", "schema 7 reads well"},
      {manifest(pack(), "4294967295"), "engine_manifest_schema", "largest u32"},
      {manifest(pack(), "4294967296"), "read", "beyond u32"},
      {manifest(pack(), "1.0"), "read", "fraction"},
      {manifest(pack(), "1e0"), "read", "exponent"},
      {manifest(pack(), "-1"), "read", "negative"},
      {manifest(pack(), "-0"), "read", "minus zero"},
      {manifest(pack(), "\"1\""), "read", "string"},
      {manifest(pack(), "null"), "read", "null for a required field"},
      {R"({"Schema":1,"packs":[]})", "read", "keys are case-sensitive"},
      {R"({"schema":1,"packs":[],"schema":1})", "read", "schema twice"},
      {"[1,[" + pack() + "]]", "ok", "manifest in array form"},
      {"[1]", "read", "manifest array too short"},
      {"[1,[],0]", "read", "manifest array too long"},
      {"1", "read", "not a record"},
      {R"({"schema":1,"packs":{}})", "read", "packs not a list"},
      // Unknown keys and repeats.
      {manifest(pack("cuda", "1.0", "3", "[" + part() + "]", R"(,"extra":{"a":[1,null,"x"]})")),
       "ok", "unknown key with any value"},
      {manifest(pack("cuda", "1.0", "3", "[" + part() + "]", R"(,"x":1,"x":"y")")), "ok",
       "unknown key repeated"},
      {R"({"note":true,"schema":1,"packs":[)" + pack() + "],\"note\":null}", "ok",
       "unknown manifest keys"},
      {manifest(pack("cuda", "1.0", "3", "[" + part() + "]", R"(,"version":"1.0")")), "read",
       "version twice, equal values"},
      {manifest(pack("cuda", "1.0", "3", "[" + part() + "]",
                     R"(,"min_vram_mb":null,"min_vram_mb":4096)")),
       "read", "optional field twice, first null"},
      {manifest(pack("cuda", "1.0", "3", "[" + part() + "]",
                     R"(,"min_vram_mb":null,"min_nvidia_driver":null)")),
       "ok", "optional fields null"},
      {manifest(pack("cuda", "1.0", "3", "[" + part() + "]", R"(,"min_vram_mb":"4096")")), "read",
       "number given as a string"},
      {manifest(pack("cuda", "1.0", "3", "[" + part() + "]", R"(,"min_vram_mb":-1)")), "read",
       "negative minimum"},
      {manifest(pack("cuda", "1.0", "3", "[" + part() + "]", R"(,"min_nvidia_driver":535)")),
       "read", "driver given as a number"},
      {manifest(R"({"variant":null,"version":"1.0","size":3,"unpacked_size":1,"parts":[)" +
                part() + "]}"),
       "read", "null variant"},
      {manifest(R"({"version":"1.0","size":3,"unpacked_size":1,"parts":[)" + part() + "]}"),
       "read", "variant missing"},
      // Array forms.
      {manifest(array_pack5 + "]"), "ok", "pack with 5 elements"},
      {manifest(array_pack5 + ",\"535.54\"]"), "ok", "pack with 6 elements"},
      {manifest(array_pack5 + ",null,4096]"), "ok", "pack with 7 elements"},
      {manifest(array_pack5 + ",null,4096,1]"), "read", "pack with 8 elements"},
      {manifest(R"(["cpu","1.0",3,10])"), "read", "pack with 4 elements"},
      {manifest(pack("cuda", "1.0", "3", R"([["p.part0",3]])")), "read", "part with 2 elements"},
      {manifest(pack("cuda", "1.0", "3", R"([["p.part0",3,")" + kHash + R"(",1]])")), "read",
       "part with 4 elements"},
      {manifest(pack("cuda", "1.0", "3", R"([{"sha256":")" + kHash + R"(","size":3,"file":"p"}])")),
       "ok", "part keys in any order"},
      {manifest(pack("cuda", "1.0", "3", "[" + part() + ",7]")), "read", "one bad part"},
      {manifest(pack() + "," + pack("cpu", "1.0", "3", "[" + part("p", "-3") + "]")), "read",
       "a bad part in the second pack"},
      // Variant, version.
      {manifest(pack("CUDA")), "engine_manifest_variant", "variant in upper case"},
      {manifest(pack("gpu")), "engine_manifest_variant", "unknown variant"},
      {manifest(pack("cuda", ".1")), "engine_manifest_pack", "version begins with a dot"},
      {manifest(pack("cuda", std::string(33, '1'))), "engine_manifest_pack", "33 characters"},
      {manifest(pack("cuda", std::string(32, '1'))), "ok", "32 characters"},
      {manifest(pack("cuda", "1..2")), "ok", "two dots in the middle"},
      {manifest(pack("cuda", "-1_a.B")), "ok", "leading dash"},
      {manifest(pack("cuda", "_1")), "ok", "leading underscore"},
      {manifest(pack("cuda", "")), "engine_manifest_pack", "empty version"},
      {manifest(pack("cuda", "1/2")), "engine_manifest_pack", "slash in version"},
      {manifest(pack("cuda", "1 2")), "engine_manifest_pack", "blank in version"},
      {manifest(pack("cuda", "1:2")), "engine_manifest_pack", "colon in version"},
      {manifest(pack("cuda", "1.0", "0", "[]")), "engine_manifest_pack", "no parts"},
      // Parts.
      {manifest(pack("cuda", "1.0", "3", "[" + part("a/b") + "]")), "engine_manifest_part",
       "slash in file"},
      {manifest(pack("cuda", "1.0", "3", "[" + part("a\\\\b") + "]")), "engine_manifest_part",
       "backslash in file"},
      {manifest(pack("cuda", "1.0", "3", "[" + part("a b") + "]")), "engine_manifest_part",
       "blank in file"},
      {manifest(pack("cuda", "1.0", "3", "[" + part("..") + "]")), "engine_manifest_part",
       "dot-dot file"},
      {manifest(pack("cuda", "1.0", "3", "[" + part(std::string(97, 'f')) + "]")),
       "engine_manifest_part", "97 characters"},
      {manifest(pack("cuda", "1.0", "3", "[" + part(std::string(96, 'f')) + "]")), "ok",
       "96 characters"},
      {manifest(pack("cuda", "1.0", "3", "[" + part("p", "3", std::string(63, 'a')) + "]")),
       "engine_manifest_part", "63 hex digits"},
      {manifest(pack("cuda", "1.0", "3", "[" + part("p", "3", std::string(65, 'a')) + "]")),
       "engine_manifest_part", "65 hex digits"},
      {manifest(pack("cuda", "1.0", "3", "[" + part("p", "3", "A" + std::string(63, 'a')) + "]")),
       "engine_manifest_part", "upper-case hex digit"},
      {manifest(pack("cuda", "1.0", "3", "[" + part("p", "3", "g" + std::string(63, 'a')) + "]")),
       "engine_manifest_part", "not a hex digit"},
      {manifest(pack("cuda", "1.0", "0", "[" + part("p", "0") + "]")), "engine_manifest_part",
       "part size 0"},
      // Sizes.
      {manifest(pack("cuda", "1.0", "7", "[" + part("a", "3") + "," + part("b", "4") + "]")),
       "ok", "3 + 4 = 7"},
      {manifest(pack("cuda", "1.0", "8", "[" + part("a", "3") + "," + part("b", "4") + "]")),
       "engine_manifest_size", "3 + 4 is not 8"},
      {manifest(pack("cuda", "1.0", "0",
                     "[" + part("a", "18446744073709551615") + "," + part("b", "1") + "]")),
       "engine_manifest_size", "a sum beyond 64 bits"},
      {manifest(pack("cuda", "1.0", "18446744073709551615",
                     "[" + part("a", "18446744073709551615") + "]")),
       "ok", "largest u64"},
      {manifest(pack("cuda", "1.0", "18446744073709551616",
                     "[" + part("a", "18446744073709551616") + "]")),
       "read", "beyond u64"},
      // Order of the checks over packs.
      {manifest(pack("cuda", "1.0", "4") + "," + pack("gpu")), "engine_manifest_size",
       "the first pack is checked whole before the second"},
      {manifest(pack() + "," + pack()), "ok", "two cuda packs"},
      // The text around the value.
      {"\xEF\xBB\xBF" + manifest(pack()), "read", "byte-order mark"},
      {" \r\n\t" + manifest(pack()) + "\n \r\n", "ok", "blanks and line breaks around"},
      {manifest(pack()) + "x", "read", "text after the value"},
      {manifest(pack()) + "\f", "read", "form feed is not JSON white space"},
      {manifest(pack()) + manifest(pack()), "read", "two values"},
      {manifest(pack("cuda", "1.0", "3", "[" + part() + "]", ",\"note\":\"\xff\"")), "read",
       "invalid UTF-8"},
      {"", "read", "empty"},
      {manifest(pack()) + "\0 trailing garbage \xff\xfe"s, "read", "NUL and bytes after the value"},
      {manifest(pack()) + "\n\0"s, "read", "NUL after the value and a line feed"},
      {manifest(pack("cu\0da"s)), "read", "NUL inside a string"},
      {manifest(pack("cuda", "1.0", "3", "[" + part() + "]", ",\"note\":\"a\0\""s)), "read",
       "NUL inside a skipped value"},
      // Keys that name no field, whatever their values.
      {manifest(pack("cuda", "1.0", "3", "[" + part() + "]", ",\"x\":1e400")), "ok",
       "number out of range under an unknown key"},
      {manifest(pack("cuda", "1.0", "3", "[" + part() + "]", ",\"x\":[-1e400,{\"y\":1e99999}]")), "ok",
       "numbers out of range deeper under an unknown key"},
      {R"({"x":1e400,"schema":1,"packs":[)" + pack() + "],\"x\":-1e400}", "ok",
       "unknown key repeated with numbers out of range"},
      {manifest(pack("cuda", "1.0", "1e400")), "read", "number out of range for a field"},
      {manifest(pack(), "1e400"), "read", "number out of range for the schema"},
      // Nesting: the manifest is level 1, packs 2, a pack 3, its members 4.
      {manifest(pack("cuda", "1.0", "3", "[" + part() + "]", ",\"x\":" + arrays(kJsonDepthLimit - 3))),
       "ok", "nesting at the limit under an unknown key"},
      {manifest(pack("cuda", "1.0", "3", "[" + part() + "]", ",\"x\":" + arrays(kJsonDepthLimit - 2))),
       "read", "nesting one past the limit under an unknown key"},
      {manifest(pack("cuda", "1.0", "3", "[" + part() + "]", ",\"x\":" + std::string(1'000'000, '['))),
       "read", "a million levels"},
  };
  // Each mismatch is reported with its reason and text, and the loop keeps going, so one run lists
  // every failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.text), c.expected) << c.why << "\n" << c.text;
  }
}

// Both forms of the same two packs go through one set of checks, so any field the array form takes
// from the wrong position fails here.
TEST(EngineManifest, BothRecordFormsReadAlike) {
  // The cuda pack carries both optional minimums and two parts whose sizes add up to 7; the cpu
  // pack has neither minimum.
  const std::string object_form = manifest(
      pack("cuda", "2.1", "7", "[" + part("a", "3") + "," + part("b", "4") + "]",
           R"(,"min_nvidia_driver":"535.54","min_vram_mb":6144)") +
      "," + pack("cpu", "2.1", "3", "[" + part("c") + "]"));
  // The same content by position: schema 1, then the pack list, with cuda in seven elements and
  // cpu in five.
  const std::string array_form =
      R"([1,[["cuda","2.1",7,10,[["a",3,")" + kHash + R"("],["b",4,")" + kHash +
      R"("]],"535.54",6144],["cpu","2.1",3,10,[["c",3,")" + kHash + R"("]]]]])";
  for (const auto& text : {object_form, array_form}) {
    auto read = read_manifest(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->schema, 1u);
    ASSERT_EQ(read->packs.size(), 2u);
    const Pack& cuda = read->packs[0];
    EXPECT_EQ(cuda.variant, "cuda");
    EXPECT_EQ(cuda.version, "2.1");
    EXPECT_EQ(cuda.size, 7u);
    EXPECT_EQ(cuda.unpacked_size, 10u);
    ASSERT_EQ(cuda.parts.size(), 2u);
    EXPECT_EQ(cuda.parts[1].file, "b");
    EXPECT_EQ(cuda.parts[1].size, 4u);
    EXPECT_EQ(cuda.parts[1].sha256, kHash);
    EXPECT_EQ(cuda.min_nvidia_driver, "535.54");
    EXPECT_EQ(cuda.min_vram_mb, 6144u);
    const Pack& cpu = read->packs[1];
    EXPECT_EQ(cpu.variant, "cpu");
    // Leaving out the trailing array elements gives absent optionals, just as leaving out the keys
    // does.
    EXPECT_FALSE(cpu.min_nvidia_driver.has_value());
    EXPECT_FALSE(cpu.min_vram_mb.has_value());
  }
}

TEST(EngineManifest, EscapedTextsAreReadUnescaped) {
  auto read = read_manifest(manifest(pack("cuda", "1.0", "3", "[" + part() + "]",
                                          R"(,"min_nvidia_driver":"5\u0033\u0035.54")")));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->packs[0].min_nvidia_driver, "535.54");
  // An escaped key names its field like the plain one, so it counts as a repeat.
  EXPECT_FALSE(read_manifest(manifest(pack("cuda", "1.0", "3", "[" + part() + "]",
                                           R"(,"v\u0065rsion":"2.0")"))));
}

// Each failure text names the record type that failed: a bare number where the manifest belongs,
// true where a pack belongs and 1 where a part belongs.
TEST(EngineManifest, ReadFailuresNameTheExpectedRecord) {
  EXPECT_NE(read_manifest("7").error().find("struct Manifest"), std::string::npos);
  EXPECT_NE(read_manifest(manifest("true")).error().find("struct Pack"), std::string::npos);
  EXPECT_NE(read_manifest(manifest(pack("cuda", "1.0", "3", "[1]"))).error().find("struct Part"),
            std::string::npos);
}

// Changing the copy's nested part file and its version leaves the manifest as read unchanged.
TEST(EngineManifest, CopiesAreDeep) {
  auto read = read_manifest(manifest(pack()));
  ASSERT_TRUE(read.has_value());
  Manifest copy = *read;
  copy.packs[0].parts[0].file = "changed";
  copy.packs[0].version = "9";
  EXPECT_EQ(read->packs[0].parts[0].file, "p.part0");
  EXPECT_EQ(read->packs[0].version, "1.0");
}

}  // namespace
}  // namespace velna::packs
