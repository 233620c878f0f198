/*
 * Tests GPU detection and pack choice. parse_gpu_csv turns the GPU tool's CSV text into a GpuInfo
 * of name, driver and vram_mb, and gpu_info_json writes that info as JSON. version_numbers and
 * driver_meets compare dotted driver versions, which candidate_packs uses together with the VRAM
 * figure to choose the packs worth trying. probe_gpu runs shell scripts placed where it looks
 * under SystemRoot and ProgramFiles; each script logs its run, so the tests can check which places
 * were tried, in what order and with which arguments. The fixture changes process-wide environment
 * variables, and one test also changes the current folder.
 */
#include "packs/gpu.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace velna::packs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- parse_gpu_csv ---------------------------------------------------------------------------

TEST(ParseGpuCsv, ReadsTheFirstNonBlankLine) {
  // Only the first non-blank line is read, and it decides alone: with two fields the result is
  // empty even though the next line is good. Fields are trimmed of ASCII and Unicode white space,
  // and fields after the third are ignored. Memory is the first digit group after at most one plus
  // sign: a unit or number after a blank is ignored, while a glued unit, a minus sign or a value
  // past 2^64 − 1 gives no result.
  struct Case {
    std::string text;
    std::optional<GpuInfo> expected;
    const char* why;
  };
  const GpuInfo rtx{"NVIDIA GeForce RTX 4070", "551.86", 12288};
  const Case cases[] = {
      {"NVIDIA GeForce RTX 4070, 551.86, 12288\r\n", rtx, "CR LF line"},
      {"NVIDIA GeForce RTX 4070, 551.86, 12288", rtx, "no line break"},
      {"\n \r\n\t\nNVIDIA GeForce RTX 4070, 551.86, 12288\n", rtx, "blank lines before"},
      {"NVIDIA GeForce RTX 4070, 551.86, 12288\nOther GPU, 1.0, 4096\n", rtx, "first of two"},
      {"  NVIDIA GeForce RTX 4070 ,551.86,12288  ", rtx, "blanks around fields"},
      {"\u00A0NVIDIA GeForce RTX 4070\u3000, 551.86, 12288\u2028", rtx, "Unicode white space"},
      {"NVIDIA GeForce RTX 4070, 551.86, 12288 MiB", rtx, "unit after the number"},
      {"NVIDIA GeForce RTX 4070, 551.86, 12288 4096", rtx, "first digit group"},
      {"NVIDIA GeForce RTX 4070, 551.86, +12288", rtx, "leading plus"},
      {"NVIDIA GeForce RTX 4070, 551.86, 12288, extra, fields", rtx, "four or more fields"},
      {"A, 1, 18446744073709551615", GpuInfo{"A", "1", 18446744073709551615u}, "largest u64"},
      {"A, 1, 0", GpuInfo{"A", "1", 0}, "zero memory"},
      {"NVIDIA GeForce RTX 4070, 551.86\nA, 1, 2", std::nullopt, "two fields, then three"},
      {"A, 1, ", std::nullopt, "empty memory"},
      {"A, 1,  MiB", std::nullopt, "memory without a number"},
      {"A, 1, [N/A]", std::nullopt, "bracketed text"},
      {"A, 1, -1", std::nullopt, "negative"},
      {"A, 1, ++1", std::nullopt, "two plus signs"},
      {"A, 1, 12288MiB", std::nullopt, "unit glued to the number"},
      {"A, 1, 18446744073709551616", std::nullopt, "20 digits above 2^64"},
      {", 1, 2", std::nullopt, "empty name"},
      {"  , 1, 2", std::nullopt, "blank name"},
      {"A, \t, 2", std::nullopt, "blank driver"},
      {"A,,2", std::nullopt, "empty driver between two commas"},
      {"A 1 2", std::nullopt, "one field"},
      {"", std::nullopt, "empty output"},
      {"\r\n \n", std::nullopt, "only blank lines"},
  };
  for (const auto& c : cases) {
    const auto gpu = parse_gpu_csv(c.text);
    // A presence mismatch stops the test, since the field checks below would dereference an empty
    // result.
    ASSERT_EQ(gpu.has_value(), c.expected.has_value()) << c.why;
    if (!gpu) continue;
    EXPECT_EQ(gpu->name, c.expected->name) << c.why;
    EXPECT_EQ(gpu->driver, c.expected->driver) << c.why;
    EXPECT_EQ(gpu->vram_mb, c.expected->vram_mb) << c.why;
  }
}

// dump writes the keys sorted by byte, and the memory stays an integer rather than a
// floating-point number.
TEST(GpuInfoJson, WritesKeysInByteOrderWithAnIntegerMemory) {
  const Json json = gpu_info_json({"NVIDIA \"RTX\"", "551.86", 12288});
  EXPECT_EQ(json.dump(), R"({"driver":"551.86","name":"NVIDIA \"RTX\"","vram_mb":12288})");
  EXPECT_TRUE(json["vram_mb"].is_number_integer());
}

// ---- versions --------------------------------------------------------------------------------

TEST(VersionNumbers, OneNumberPerPiece) {
  using V = std::vector<std::uint64_t>;
  struct Case {
    std::string text;
    V expected;
  };
  // Each dot-separated piece becomes one number after trimming ASCII or Unicode white space. A
  // piece that is empty, starts with a minus, has other characters, holds an inner blank or
  // overflows 64 bits becomes 0; a single leading plus is allowed. So "1..2" gives {1, 0, 2}, ""
  // gives {0}, and "1 2.3" gives {0, 3}.
  const Case cases[] = {
      {"551.86", {551, 86}},
      {"", {0}},
      {"550", {550}},
      {"1..2", {1, 0, 2}},
      {".1.", {0, 1, 0}},
      {" 535 . 54 ", {535, 54}},
      {"+5.-5.+.-", {5, 0, 0, 0}},
      {"abc.1a.0x10", {0, 0, 0}},
      {"18446744073709551615.18446744073709551616", {18446744073709551615u, 0}},
      {"\u00A012\u3000.7", {12, 7}},
      {"1 2.3", {0, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(version_numbers(c.text), c.expected) << c.text;
  // next_version_number reads one piece the same way: blanks and a plus are accepted, and a byte
  // that isn't valid UTF-8 makes the result 0.
  EXPECT_EQ(next_version_number(" +42\t"), 42u);
  EXPECT_EQ(next_version_number("4\xff"), 0u);
}

TEST(VersionComparison, DriverAgainstMinimum) {
  struct Case {
    const char* driver;
    const char* minimum;
    bool passes;
  };
  // Pieces are compared as numbers in order, with missing pieces counted as 0. "535.54" fails
  // against "535.104" because 54 is below 104, "550" and "550.0" meet each other, and "1.2.3"
  // fails against "1.2.3.0.1". An unreadable minimum reads as {0}, which any driver meets, while
  // an unreadable driver fails against "1".
  const Case cases[] = {
      {"551.86", "535.54", true},   {"535.54", "535.54", true},   {"535.54", "535.104", false},
      {"550", "550.0", true},       {"550.0", "550", true},       {"550", "550.1", false},
      {" 551 . 86 ", "551.86", true}, {"551.86", "551.87", false}, {"600", "599.99.99", true},
      {"551.86", "abc", true},      {"abc", "0", true},           {"abc", "", true},
      {"abc", "1", false},          {"1.2.3", "1.2.3.0.0", true}, {"1.2.3", "1.2.3.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(driver_meets(c.driver, c.minimum), c.passes) << c.driver << " vs " << c.minimum;
  }
}

// ---- candidate_packs -------------------------------------------------------------------------

Pack make_pack(std::string variant, std::string version,
               std::optional<std::string> min_driver = std::nullopt,
               std::optional<std::uint64_t> min_vram = std::nullopt) {
  // Every pack made here has size 3, unpacked size 3 and one part "p" of 3 bytes, so packs differ
  // only in variant, version and minimums.
  return Pack{std::move(variant), std::move(version), 3, 3, {{"p", 3, std::string(64, 'a')}},
              std::move(min_driver), min_vram};
}

// Joins the variant-version names with single blanks; no packs give an empty text.
std::string names(const std::vector<Pack>& packs) {
  std::string out;
  for (const Pack& p : packs) out += (out.empty() ? "" : " ") + p.variant + "-" + p.version;
  return out;
}

TEST(CandidatePacks, OutcomeTable) {
  const GpuInfo gpu{"RTX", "551.86", 8192};
  const Pack cuda_ok = make_pack("cuda", "1", "535.54", 8192);
  const Pack cuda_too_new = make_pack("cuda", "2", "560");
  const Pack cpu = make_pack("cpu", "1");
  struct Case {
    std::vector<Pack> packs;
    std::optional<GpuInfo> gpu;
    std::string expected;
    const char* why;
  };
  // Only the first cuda and the first cpu pack count. With a GPU, cuda comes first if it meets its
  // driver and VRAM minimums (8192 of 8192 passes, 8193 doesn't), then cpu; a cuda pack that falls
  // short is dropped if a cpu pack exists and offered alone otherwise. Without a GPU, only cpu is
  // offered, or the first cuda pack when there is no cpu pack. Variants are matched exactly.
  const Case cases[] = {
      // The outcome table: cuda present/qualifies, cpu present.
      {{cuda_ok, cpu}, gpu, "cuda-1 cpu-1", "qualifying cuda and cpu"},
      {{cuda_ok}, gpu, "cuda-1", "qualifying cuda alone"},
      {{cuda_too_new, cpu}, gpu, "cpu-1", "cuda does not qualify, cpu there"},
      {{cuda_too_new}, gpu, "cuda-2", "cuda does not qualify, no cpu"},
      {{cpu}, gpu, "cpu-1", "only cpu"},
      {{}, gpu, "", "no packs"},
      {{make_pack("other", "1")}, gpu, "", "neither variant"},
      // The rules behind it.
      {{cpu, cuda_ok}, gpu, "cuda-1 cpu-1", "cpu listed first"},
      {{cuda_ok, cpu}, std::nullopt, "cpu-1", "no GPU"},
      {{cuda_ok, make_pack("cuda", "3")}, std::nullopt, "cuda-1", "no GPU, only cuda packs"},
      {{cuda_too_new, cuda_ok, cpu}, gpu, "cpu-1", "a later cuda pack is never looked at"},
      {{cuda_too_new, cuda_ok}, gpu, "cuda-2", "the first cuda pack alone"},
      {{cpu, make_pack("cpu", "2"), cuda_ok}, gpu, "cuda-1 cpu-1", "the first cpu pack"},
      {{make_pack("cuda", "1", std::nullopt, 8192), cpu}, gpu, "cuda-1 cpu-1", "exact VRAM"},
      {{make_pack("cuda", "1", std::nullopt, 8193), cpu}, gpu, "cpu-1", "one MiB short"},
      {{make_pack("cuda", "1"), cpu}, gpu, "cuda-1 cpu-1", "no minimums"},
      {{make_pack("CUDA", "1"), cpu}, gpu, "cpu-1", "variant compared exactly"},
      {{make_pack("cuda", "1", "zzz"), cpu}, gpu, "cuda-1 cpu-1", "unreadable minimum"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(candidate_packs(c.packs, c.gpu)), c.expected) << c.why;
  }
}

// The candidates are copies, so editing one leaves the given packs untouched.
TEST(CandidatePacks, GivesCopies) {
  std::vector<Pack> packs{make_pack("cuda", "1"), make_pack("cpu", "1")};
  auto candidates = candidate_packs(packs, GpuInfo{"RTX", "551.86", 8192});
  ASSERT_EQ(candidates.size(), 2u);
  candidates[0].parts[0].file = "changed";
  EXPECT_EQ(packs[0].parts[0].file, "p");
  EXPECT_EQ(packs.size(), 2u);
}

// ---- probe_gpu with stand-in tools -----------------------------------------------------------

// A temporary "SystemRoot" and "ProgramFiles" with stand-in tools that log their runs.
class GpuProbeTest : public ::testing::Test {
 protected:
  // A random folder name keeps runs from sharing a folder; both variables are overwritten for the
  // whole process, so the probe looks only inside this folder.
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("velna-gpu-" + std::to_string(random()));
    fs::create_directories(root_);
    system_root_ = root_ / "Windows";
    program_files_ = root_ / "Program Files";
    log_ = root_ / "runs.log";
    setenv("SystemRoot", system_root_.c_str(), 1);
    setenv("ProgramFiles", program_files_.c_str(), 1);
  }
  // Unsets both variables and removes the folder along with every script and the log.
  void TearDown() override {
    unsetenv("SystemRoot");
    unsetenv("ProgramFiles");
    fs::remove_all(root_);
  }

  // probe_gpu tries this path under SystemRoot first and program_tool under ProgramFiles second,
  // as the run logs below show.
  fs::path system_tool() const { return system_root_ / "System32" / "nvidia-smi.exe"; }
  fs::path program_tool() const {
    return program_files_ / "NVIDIA Corporation" / "NVSMI" / "nvidia-smi.exe";
  }

  // A stand-in that logs its tag and arguments, prints output (a printf format) and then runs
  // ending.
  void place_tool(const fs::path& path, const std::string& tag, const std::string& output,
                  const std::string& ending = "exit 0") {
    // Each run appends tag|$1|$2:$# to the log, recording its first two arguments and their count.
    // output is used as a printf format, so escapes such as \n in it become real line breaks. The
    // line on the error stream must not change the result, and owner_all makes the script
    // executable.
    fs::create_directories(path.parent_path());
    std::ofstream script(path);
    script << "#!/bin/sh\n"
           << "printf '%s|%s|%s\\n' '" << tag << "' \"$1\" \"$2:$#\" >> '" << log_.string() << "'\n"
           << "printf '" << output << "'\n"
           << "echo 'noise on the error stream' >&2\n"
           << ending << "\n";
    script.close();
    fs::permissions(path, fs::perms::owner_all);
  }

  std::string runs() const {
    std::ifstream in(log_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // The log line of a run that gets exactly the two arguments probe_gpu passes, the query and the
  // CSV format, hence ":2".
  static std::string line_of(const std::string& tag) {
    return tag + "|--query-gpu=name,driver_version,memory.total|--format=csv,noheader,nounits:2\n";
  }

  fs::path root_, system_root_, program_files_, log_;
};

// The ProgramFiles tool never runs once the SystemRoot tool gives a usable line.
TEST_F(GpuProbeTest, TheToolUnderSystemRootWinsWhenItSucceeds) {
  place_tool(system_tool(), "system", "GPU One, 551.86, 12288\\r\\n");
  place_tool(program_tool(), "programs", "GPU Two, 1.0, 1\\n");
  const auto gpu = probe_gpu();
  ASSERT_TRUE(gpu.has_value());
  EXPECT_EQ(gpu->name, "GPU One");
  EXPECT_EQ(gpu->driver, "551.86");
  EXPECT_EQ(gpu->vram_mb, 12288u);
  EXPECT_EQ(runs(), line_of("system"));
}

TEST_F(GpuProbeTest, FallsThroughToProgramFiles) {
  struct Case {
    const char* why;
    std::function<void()> spoil_system_tool;
  };
  const Case cases[] = {
      {"non-zero exit, even with a good line",
       [&] { place_tool(system_tool(), "system", "GPU One, 551.86, 12288\\n", "exit 3"); }},
      {"killed by a signal", [&] { place_tool(system_tool(), "system", "", "kill -9 $$"); }},
      {"unusable output", [&] { place_tool(system_tool(), "system", "GPU One, 551.86\\n"); }},
      {"empty output", [&] { place_tool(system_tool(), "system", ""); }},
  };
  // The log is cleared and both tools are rewritten each round, so every case starts from the
  // spoiled system tool and a good ProgramFiles tool, and both runs must be logged in order.
  for (const auto& c : cases) {
    fs::remove(log_);
    c.spoil_system_tool();
    place_tool(program_tool(), "programs", "GPU Two, 535.54, 4096\\n");
    const auto gpu = probe_gpu();
    ASSERT_TRUE(gpu.has_value()) << c.why;
    EXPECT_EQ(gpu->name, "GPU Two") << c.why;
    EXPECT_EQ(runs(), line_of("system") + line_of("programs")) << c.why;
  }
}

TEST_F(GpuProbeTest, SkipsPlacesWithoutARunnableFile) {
  place_tool(program_tool(), "programs", "GPU Two, 535.54, 4096\\n");

  // A folder in the tool's place: nothing runs there.
  fs::create_directories(system_tool());
  EXPECT_EQ(probe_gpu()->name, "GPU Two");
  EXPECT_EQ(runs(), line_of("programs"));
  fs::remove(system_tool());

  // A file that cannot be started.
  fs::remove(log_);
  place_tool(system_tool(), "system", "GPU One, 551.86, 12288\\n");
  // With read permission only, the file can't be executed, so it leaves no log line and the probe
  // moves on.
  fs::permissions(system_tool(), fs::perms::owner_read);
  EXPECT_EQ(probe_gpu()->name, "GPU Two");
  EXPECT_EQ(runs(), line_of("programs"));
}

TEST_F(GpuProbeTest, UsesOnlyTheVariablesThatAreSetAndUsable) {
  place_tool(system_tool(), "system", "GPU One, 551.86, 12288\\n");
  place_tool(program_tool(), "programs", "GPU Two, 535.54, 4096\\n");
  // A SystemRoot whose bytes aren't valid UTF-8, with a tool under it that would answer GPU Three;
  // no case may reach that tool.
  const fs::path not_utf8_root = root_ / "Win\xff";
  place_tool(not_utf8_root / "System32" / "nvidia-smi.exe", "not-utf8", "GPU Three, 1, 1\\n");
  struct Case {
    std::optional<std::string> system_root, program_files;
    std::optional<std::string> expected_gpu;
    std::string expected_runs;
    const char* why;
  };
  // A relative "Windows" would resolve against root_ to the real system tool, so getting GPU Two
  // shows that the relative value is skipped rather than resolved.
  const Case cases[] = {
      {std::nullopt, program_files_.string(), "GPU Two", line_of("programs"), "SystemRoot unset"},
      {system_root_.string(), std::nullopt, "GPU One", line_of("system"), "ProgramFiles unset"},
      {std::nullopt, std::nullopt, std::nullopt, "", "both unset: nothing runs"},
      {std::string("Windows"), program_files_.string(), "GPU Two", line_of("programs"),
       "a relative SystemRoot is not used"},
      {not_utf8_root.string(), program_files_.string(), "GPU Two", line_of("programs"),
       "SystemRoot not valid UTF-8"},
  };
  // Saved so the current folder can be put back after the cases.
  const fs::path previous_dir = fs::current_path();
  fs::current_path(root_);  // where a relative "Windows" would point
  for (const auto& c : cases) {
    fs::remove(log_);
    if (c.system_root) {
      setenv("SystemRoot", c.system_root->c_str(), 1);
    } else {
      unsetenv("SystemRoot");
    }
    if (c.program_files) {
      setenv("ProgramFiles", c.program_files->c_str(), 1);
    } else {
      unsetenv("ProgramFiles");
    }
    const auto gpu = probe_gpu();
    EXPECT_EQ(gpu ? std::optional(gpu->name) : std::nullopt, c.expected_gpu) << c.why;
    EXPECT_EQ(runs(), c.expected_runs) << c.why;
  }
  fs::current_path(previous_dir);
}

TEST_F(GpuProbeTest, OutputIsDecodedWithReplacementCharacters) {
  // The script's format holds \377, which printf writes as a single byte that isn't valid UTF-8;
  // decoding replaces that byte with U+FFFD.
  place_tool(system_tool(), "system", "GPU \\377One, 551.86, 12288\\n");
  const auto gpu = probe_gpu();
  ASSERT_TRUE(gpu.has_value());
  EXPECT_EQ(gpu->name, "GPU \uFFFDOne");
}

TEST_F(GpuProbeTest, AHungToolIsKilledAfterTheTimeLimit) {
  // exec makes the sleeping process the one that was started, so killing it at the limit ends the
  // tool; its log line is written before the sleep.
  place_tool(system_tool(), "system", "GPU One, 551.86, 12288\\n", "exec sleep 60");
  place_tool(program_tool(), "programs", "GPU Two, 535.54, 4096\\n");
  const auto start = std::chrono::steady_clock::now();
  const auto gpu = probe_gpu(300ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(gpu.has_value());
  EXPECT_EQ(gpu->name, "GPU Two");
  EXPECT_EQ(runs(), line_of("system") + line_of("programs"));
  EXPECT_LT(waited, 20s);  // not the 60 s the stand-in would sleep
}

}  // namespace
}  // namespace velna::packs
