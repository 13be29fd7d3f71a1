// Every compute entry point of the eight carried modules becomes a pipeline
// on the real device, and each kernel sized by its module's first-line
// constant does so at every workgroup size the settings allow. The entry
// points are read from the module texts, so a new one is covered without
// touching this test.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/test_engine.h"

namespace {

struct EntryPoint {
  std::string name;
  std::string size;  // the @workgroup_size argument as written
};

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The `@compute` functions of a module text in order, with the argument of
// their @workgroup_size. Line comments are skipped.
std::vector<EntryPoint> compute_entry_points(std::string_view text) {
  std::string code;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    const size_t comment = line.find("//");
    if (comment != std::string_view::npos) line = line.substr(0, comment);
    code.append(line).push_back('\n');
    at = end + 1;
  }
  std::vector<EntryPoint> found;
  for (size_t at = code.find("@compute"); at != std::string::npos; at = code.find("@compute", at + 1)) {
    EntryPoint entry;
    const size_t fn = code.find("fn ", at);
    if (fn == std::string::npos) break;
    const size_t size_at = code.find("@workgroup_size(", at);
    if (size_at != std::string::npos && size_at < fn) {
      const size_t open = size_at + 16;
      const size_t close = code.find(')', open);
      if (close != std::string::npos && close < fn) entry.size = code.substr(open, close - open);
    }
    size_t name_end = fn + 3;
    while (name_end < code.size() && identifier_char(code[name_end])) ++name_end;
    entry.name = code.substr(fn + 3, name_end - fn - 3);
    found.push_back(entry);
  }
  return found;
}

// The constant a module's first line declares ("const FFT_WG: u32 = 64u;"),
// or empty.
std::string first_line_constant(std::string_view text) {
  const std::string_view first = text.substr(0, text.find('\n'));
  if (first.substr(0, 6) != "const ") return {};
  const size_t colon = first.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(first.substr(6, colon - 6));
}

TEST(ComputeEntryPoints, ReadFromTheTextWithTheirSizes) {
  const std::string text =
      "const SIZE_WG: u32 = 64u;\n"
      "// @compute @workgroup_size(1) fn not_this()\n"
      "@compute @workgroup_size(SIZE_WG)\nfn sized(@builtin(workgroup_id) wid: vec3<u32>) {}\n"
      "fn helper() {}\n"
      "@compute @workgroup_size(256)\nfn plain_2() {}\n";
  const std::vector<EntryPoint> entries = compute_entry_points(text);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "sized");
  EXPECT_EQ(entries[0].size, "SIZE_WG");
  EXPECT_EQ(entries[1].name, "plain_2");
  EXPECT_EQ(entries[1].size, "256");
  EXPECT_EQ(first_line_constant(text), "SIZE_WG");
  EXPECT_EQ(first_line_constant("struct A { x: u32 }\n"), "");
}

class AllPipelines : public pm_test::GpuTest {};

TEST_F(AllPipelines, EveryEntryPointOfEveryModuleBuildsOnTheDevice) {
  uint32_t sized_modules = 0;
  for (uint32_t m = 0; m < pm::kShaderModuleCount; ++m) {
    const std::string module(pm::shader_name(m));
    const std::string_view text = pm::shader_text(m);
    const std::vector<EntryPoint> entries = compute_entry_points(text);
    EXPECT_FALSE(entries.empty()) << module << " lists no entry point";
    const std::string constant = first_line_constant(text);
    bool sized = false;
    for (const EntryPoint& entry : entries) {
      SCOPED_TRACE(module + "/" + entry.name);
      ASSERT_FALSE(entry.name.empty());
      ASSERT_FALSE(entry.size.empty()) << "no @workgroup_size";
      if (!constant.empty() && entry.size == constant) {
        sized = true;
        for (const uint32_t size : {16u, 32u, 64u, 128u, 256u}) {
          auto built = pm::variant_pipeline_for(session(), module, text, constant, entry.name, size);
          EXPECT_TRUE(built.ok()) << "@" << size;
          if (built.ok()) {
            EXPECT_EQ(pm::find_pipeline(session(), pm::pipeline_label(module, entry.name, size)), built.value());
          }
        }
      } else {
        auto built = pm::pipeline_for(session(), pm::pipeline_label(module, entry.name), text, entry.name);
        EXPECT_TRUE(built.ok());
      }
    }
    if (sized) ++sized_modules;
  }
  // fft and so3 by FFT_WG, detector by SUMS_WG.
  EXPECT_EQ(sized_modules, 3u);
  EXPECT_EQ(pm::sync_gpu(session()), pm::ErrorCode::None);
  EXPECT_EQ(take_error(), "");
}

}  // namespace
