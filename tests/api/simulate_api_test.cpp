// The example host synthesises the default toy scan when it is given a
// master and no scan.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/sample_files.h"

namespace {

TEST(ExampleHost, SynthesisesTheToyScanFromAMaster) {
  PM_REQUIRE_SAMPLES();
  const std::string master =
      pm::testing::sample_folder() + "/emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5";
  // Leaks are checked in this process; the child's exit would also count the
  // WebGPU implementation's own allocations, which no suppression can name.
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 " + std::string(PALLOMIR_BINARY_DIR) + "/quickstart '--master=" +
                          master + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_NE(out.find("toy scan: 48 \u00d7 64 patterns of 60 \u00d7 60, 24 grains of 1 phase(s), 0 blank cells, "
                     "contrast 1.00, 20.0000 electrons a pixel, seed 1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("format: memory\nmap: 48 rows x 64 columns\npatterns: 60 x 60 pixels, float32\n"), std::string::npos)
      << out;
}

}  // namespace
