// The shader catalogue as the build embeds it: module order and names, how
// each module begins, and the workgroup-size variants.
#include "gpu/shaders.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using pm::shader_text;
using pm::ShaderModuleId;

// The names array has eight entries, so the loop stays inside it only while the module count is at
// most eight. Index 8 is the first past the end, and an index out of range gives an empty view,
// not an error.
TEST(ShaderCatalogue, NamesInIndexOrder) {
  const char* names[] = {"fft", "prep", "sphere", "so3", "detector", "mastersph", "pca", "nlpar"};
  for (uint32_t i = 0; i < pm::kShaderModuleCount; ++i) {
    EXPECT_EQ(pm::shader_name(i), names[i]);
    EXPECT_FALSE(shader_text(i).empty()) << names[i];
  }
  EXPECT_TRUE(pm::shader_name(8).empty());
  EXPECT_TRUE(shader_text(8).empty());
  EXPECT_TRUE(shader_text(0xFFFFFFFFu).empty());
}

TEST(ShaderCatalogue, ModulesBeginAsDeclared) {
  // These finds also prove that the prefix is not empty. An empty prefix would let every
  // comparison below succeed, since a substring of length 0 equals it.
  const std::string_view prefix = pm::shared_wgsl_prefix();
  ASSERT_NE(prefix.find("fn qmul("), std::string_view::npos);
  ASSERT_NE(prefix.find("fn sphere_to_square("), std::string_view::npos);
  ASSERT_NE(prefix.find("fn flat_id("), std::string_view::npos);

  for (ShaderModuleId id : {ShaderModuleId::Prep, ShaderModuleId::Sphere, ShaderModuleId::Mastersph,
                            ShaderModuleId::Pca, ShaderModuleId::Nlpar}) {
    EXPECT_EQ(shader_text(id).substr(0, prefix.size()), prefix) << pm::shader_name(static_cast<uint32_t>(id));
  }
  const std::string fft_line = "const FFT_WG: u32 = 64u;\n";
  const std::string sums_line = "const SUMS_WG: u32 = 64u;\n";
  const std::string_view fft = shader_text(ShaderModuleId::Fft);
  EXPECT_EQ(fft.substr(0, fft_line.size()), fft_line);
  EXPECT_EQ(fft.find("fn qmul("), std::string_view::npos) << "fft carries no prefix";

  // so3: its own size line, the prefix, then the fft text after its first line.
  const std::string so3_start = fft_line + std::string(prefix) + std::string(pm::text_after_first_line(fft));
  // The fft text loses its own first line here because so3 already opens with the same constant,
  // and WGSL rejects a second declaration of one name in a module.
  EXPECT_EQ(shader_text(ShaderModuleId::So3).substr(0, so3_start.size()), so3_start);

  const std::string detector_start = sums_line + std::string(prefix);
  EXPECT_EQ(shader_text(ShaderModuleId::Detector).substr(0, detector_start.size()), detector_start);

  // No build directive survives into a text the device sees.
  for (uint32_t i = 0; i < pm::kShaderModuleCount; ++i) {
    // WGSL reads a leftover directive as an ordinary line comment, so the line itself would raise
    // no compile error.
    EXPECT_EQ(shader_text(i).find("//!include"), std::string_view::npos) << pm::shader_name(i);
  }
}

// Cutting the first line and putting it back with size 64 must give the same bytes, so a variant
// differs from the embedded text in its size line alone. The two-argument form writes FFT_WG, and
// the other form takes the constant's name.
TEST(ShaderCatalogue, VariantOfTheCarriedSizeIsTheCarriedText) {
  for (ShaderModuleId id : {ShaderModuleId::Fft, ShaderModuleId::So3}) {
    auto variant = pm::workgroup_variant_source(64, pm::text_after_first_line(shader_text(id)));
    ASSERT_TRUE(variant.ok());
    EXPECT_EQ(variant.value(), shader_text(id));
  }
  auto sums = pm::workgroup_variant_source("SUMS_WG", 64, pm::text_after_first_line(shader_text(ShaderModuleId::Detector)));
  ASSERT_TRUE(sums.ok());
  EXPECT_EQ(sums.value(), shader_text(ShaderModuleId::Detector));

  auto v128 = pm::workgroup_variant_source(128, "rest\n");
  ASSERT_TRUE(v128.ok());
  EXPECT_EQ(v128.value(), "const FFT_WG: u32 = 128u;\nrest\n");
}

// The size is appended after "@" only when one is passed.
TEST(ShaderCatalogue, Labels) {
  EXPECT_EQ(pm::pipeline_label("sphere", "backproject"), "sphere/backproject");
  EXPECT_EQ(pm::pipeline_label("fft", "fft_lines", 256), "fft/fft_lines@256");
}

}  // namespace
