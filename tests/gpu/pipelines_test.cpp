// Pipelines by label: the module cache keyed by the text's hash, pipelines
// without a label, and workgroup-size variants that run at their own size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/wyhash.h"
#include "gpu/test_engine.h"
#include "gpu/test_kernels.h"

namespace {

using pm::BindEntry;
using pm::BufferSlot;
using pm::ErrorCode;

// Compiles WGSL through the unlabelled, labelled and variant entry points, and watches the
// device's module and pipeline tables grow. Table sizes are compared with values taken at the
// start of a step, so entries that are already there don't disturb the counts. The second test
// also runs the variants it builds, because a wrong cache hit would show up in the words they
// write.
class Pipelines : public pm_test::GpuTest {};

TEST_F(Pipelines, OneModulePerTextAndOnePipelinePerLabel) {
  // The added comment line changes the hash, so this text can't hit a module made from the bare
  // kernel.
  const std::string text = pm_test::affine_kernel_text() + "\n// pipelines test\n";
  const size_t modules = device().shader_modules.size();
  const size_t pipelines = device().pipelines.size();

  auto first = pm::compile_pipeline(device(), text, "affine");
  auto second = pm::compile_pipeline(device(), text, "affine");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first.value(), second.value()) << "each compile adds a pipeline";
  EXPECT_EQ(device().pipelines.size(), pipelines + 2);
  // Two compiles of the same text share one module even though each made its own pipeline.
  EXPECT_EQ(device().shader_modules.size(), modules + 1);
  // The table's key is the hash of the whole text with seed 0.
  EXPECT_EQ(device().shader_modules.count(pm::wyhash(text, 0)), 1u);

  auto labelled = pm::pipeline_for(session(), "test/cached", text, "affine");
  ASSERT_TRUE(labelled.ok());
  // A known label is answered from the cache without looking at the text.
  auto again = pm::pipeline_for(session(), "test/cached", "not wgsl at all", "nothing");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), labelled.value());
  EXPECT_EQ(pm::find_pipeline(session(), "test/cached"), labelled.value());
  EXPECT_EQ(pm::pipeline_label_of(session(), labelled.value()), "test/cached");
  // A pipeline built without a label is reported as "?".
  EXPECT_EQ(pm::pipeline_label_of(session(), first.value()), "?");
  // The labelled request reused the module, and the text that isn't WGSL was not compiled.
  EXPECT_EQ(device().shader_modules.size(), modules + 1);
}

// A module whose first line declares its workgroup size, like fft and so3:
// each variant runs with its own size and the carried size reuses the
// carried text's module.
TEST_F(Pipelines, WorkgroupSizeVariants) {
  const std::string module = "const FFT_WG: u32 = 64u;\n" + std::string(pm::shared_wgsl_prefix()) + R"(
struct TestP { n: u32, grid_x: u32, scale: u32, pad: u32 }
@group(0) @binding(0) var<uniform> p: TestP;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;

@compute @workgroup_size(FFT_WG)
fn sized(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let i = flat_id(wid, li, p.grid_x, FFT_WG);
  if (i < p.n) {
    out[i] = FFT_WG;
  }
}
)";
  auto carried = pm::pipeline_for(session(), "test/sized", module, "sized");
  ASSERT_TRUE(carried.ok());
  // Counted after the carried text is compiled, so only modules added by the variants show.
  const size_t modules = device().shader_modules.size();
  auto v64 = pm::variant_pipeline_for(session(), "test", module, "FFT_WG", "sized", 64);
  ASSERT_TRUE(v64.ok());
  EXPECT_EQ(device().shader_modules.size(), modules) << "size 64 is the carried text";
  // The label is put together from the prefix, the entry point and the size.
  EXPECT_EQ(pm::find_pipeline(session(), "test/sized@64"), v64.value());

  BufferSlot out;
  pm::ensure_buffer(session(), out, 4 * 256);
  // Each size divides 256, so 256 / size workgroups cover the 256 words exactly: 16 groups of 16,
  // 2 of 128 or 1 of 256.
  for (uint32_t size : {16u, 128u, 256u}) {
    auto built = pm::variant_pipeline_for(session(), "test", module, "FFT_WG", "sized", size);
    ASSERT_TRUE(built.ok()) << size;
    auto cached = pm::variant_pipeline_for(session(), "test", module, "FFT_WG", "sized", size);
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(cached.value(), built.value());
    // The kernel reads only n and grid_x; scale and pad just fill the struct.
    const pm_test::TestP params{256, 256 / size, 0, 0};
    const BindEntry entries[] = {pm::push_uniform(session(), &params, sizeof params), {1, out.index, 0, 0}};
    pm::record_dispatch(session(), built.value(), 256 / size, 1, entries, 2);
    std::vector<uint32_t> back(256);
    pm::schedule_readback(session(), out.index, back.data(), 4 * 256);
    ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
    // The buffer is shared by the three runs, so a dispatch that did nothing would leave the
    // previous size in it.
    EXPECT_EQ(back, std::vector<uint32_t>(256, size));
  }
  // Sizes 16, 128 and 256 add one module each; the repeated requests add none.
  EXPECT_EQ(device().shader_modules.size(), modules + 3) << "one module per size";
  pm::release_buffer_slot(session(), out);
}

}  // namespace
