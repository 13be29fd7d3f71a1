// The example host end to end: the toy road with the nickel master or with
// the master it computes itself, its calibration, and a real scan indexed
// with a master.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/sample_files.h"

namespace {

// Runs build/quickstart with `args` (and `env` before it); returns its
// output, and its exit status in *status.
std::string run_quickstart(const std::string& env, const std::string& args, int* status) {
  // Leaks are checked in this process; the child's exit would also count the
  // WebGPU implementation's own allocations, which no suppression can name.
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 " + env + " " + std::string(PALLOMIR_BINARY_DIR) +
                          "/quickstart " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// The share within 1 degree that the accuracy line states, or -1.
double accuracy_share(const std::string& out) {
  const size_t at = out.find("accuracy: ");
  if (at == std::string::npos) return -1;
  return std::strtod(out.c_str() + at + 10, nullptr);
}

const char kSmallToy[] = "--settings='{\"toy_rows\":4,\"toy_cols\":6}'";

TEST(ExampleHost, IndexesAToyWithTheMasterItComputes) {
  int status = -1;
  const std::string out = run_quickstart("PALLOMIR_SAMPLES=/nonexistent-sample-folder", kSmallToy, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("master: a small cubic master computed here"), std::string::npos) << out;
  EXPECT_NE(out.find("format: memory\nmap: 4 rows x 6 columns\n"), std::string::npos) << out;
  EXPECT_NE(out.find("indexing: sweep 1 of 1, 24 of 24 patterns"), std::string::npos) << out;
  EXPECT_NE(out.find("indexed: 24 cells in "), std::string::npos) << out;
  EXPECT_GE(accuracy_share(out), 99.0) << out;
}

TEST(ExampleHost, IndexesAToyWithTheNickelMaster) {
  PM_REQUIRE_SAMPLES();
  int status = -1;
  const std::string out = run_quickstart("", kSmallToy, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("ni_mc_mp_20kv_uint8_gzip_opts9.h5"), std::string::npos) << out;
  EXPECT_GE(accuracy_share(out), 99.0) << out;
}

TEST(ExampleHost, TunesBeforeIndexing) {
  PM_REQUIRE_SAMPLES();
  int status = -1;
  const std::string out =
      run_quickstart("", "--settings='{\"toy_rows\":4,\"toy_cols\":6,\"roi_w\":3,\"roi_h\":2}' --tune", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\"text\":\"tuned on 6 patterns in "), std::string::npos) << out;
  EXPECT_NE(out.find("tuned: batch 256 refine_pixels "), std::string::npos) << out;
  EXPECT_LT(out.find("tuned: "), out.find("indexed: 6 cells in ")) << out;
}

// --calibrate: the pattern-centre search, then the pose fit from where it
// ended, each printed before and after.
TEST(ExampleHost, CalibratesBeforeIndexing) {
  PM_REQUIRE_SAMPLES();
  int status = -1;
  const std::string out = run_quickstart(
      "",
      "--settings='{\"toy_rows\":4,\"toy_cols\":6,\"fit_bandwidth\":32,\"fit_grid\":3,\"pc_steps\":5,"
      "\"pc_steps_z\":3,\"pose_grid\":3}' --calibrate",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("pattern centre 0.50000 0.50000 0.50000 -> "), std::string::npos) << out;
  const size_t pose = out.find("detector pose: pattern centre ");
  ASSERT_NE(pose, std::string::npos) << out;
  EXPECT_NE(out.find(" degrees, pixel size 0.00 -> 0.00 um\n  mean NCC ", pose), std::string::npos) << out;
  EXPECT_NE(out.find(" samples, ", pose), std::string::npos) << out;
  EXPECT_NE(out.find("indexed: 24 cells in ", pose), std::string::npos) << "indexing follows the fits\n" << out;
}

TEST(ExampleHost, AveragesWithNeighboursAndPrintsTheReport) {
  PM_REQUIRE_SAMPLES();
  int status = -1;
  const std::string out = run_quickstart("", std::string(kSmallToy) + " --nlpar", &status);
  EXPECT_EQ(status, 0) << out;
  const std::string start = "\"text\":\"neighbour averaging: ";
  const size_t report = out.find(start + "1 pass over 7 × 7 cells (λ 0.70); noise about ");
  EXPECT_NE(report, std::string::npos) << out;
  EXPECT_EQ(out.find(start, report + 1), std::string::npos) << "one report a run";
  EXPECT_LT(report, out.find("indexed: 24 cells in ")) << out;
}

TEST(ExampleHost, IndexesAScanWithAMaster) {
  PM_REQUIRE_SAMPLES();
  const std::string data = pm::testing::sample_folder();
  int status = -1;
  const std::string out = run_quickstart(
      "", "--master='" + data + "/emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5' '" + data +
              "/nordif/Pattern.dat' '" + data + "/nordif/Setting.txt'",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("opened NORDIF: 3 × 3 patterns of 60 × 60"), std::string::npos) << out;
  EXPECT_NE(out.find("indexed: 9 cells in "), std::string::npos) << out;
  EXPECT_EQ(out.find("accuracy: "), std::string::npos) << "a scan has no truth";
}

TEST(ExampleHost, AScanWithoutAMasterIsRefused) {
  int status = -1;
  const std::string out = run_quickstart("", "some.up1", &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("a scan needs --master="), std::string::npos) << out;
}

}  // namespace
