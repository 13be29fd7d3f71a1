// The example host's result files: run build/quickstart with --out=DIR and
// read back what it wrote. The texts must pass the strict reader; the PNGs,
// decoded with zlib alone (tests/fixtures/inflate_png.py), must be 8-bit
// RGBA of the expected size, the key equal to pm_ipf_key and the map
// transparent exactly at the cells written as placeholder rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pallomir.h"
#include "support/result_text_reader.h"
#include "support/sample_files.h"

namespace {

std::string run(const std::string& cmd, int* status) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *status = pclose(p);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Png {
  std::string header;  // "width height bit_depth colour_type interlace"
  std::vector<uint8_t> pixels;
};

// Decodes a PNG file through the zlib-only decoder; an empty header on failure.
Png inflate_png(const std::string& path) {
  const std::string raw = path + ".raw";
  int status = -1;
  std::string out = run(std::string(PALLOMIR_PYTHON) + " " + PALLOMIR_TEST_SOURCE_DIR + "/fixtures/inflate_png.py '" +
                            path + "' '" + raw + "'",
                        &status);
  Png png;
  if (status != 0) {
    ADD_FAILURE() << path << ": " << out;
    return png;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  png.header = out;
  const std::string bytes = slurp(raw);
  png.pixels.assign(bytes.begin(), bytes.end());
  return png;
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/pallomir-results-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct HostCase {
  const char* what;
  std::string env, args;  // before and after the program name
  std::string stem, key;  // <stem>.ang ..., <key>_ipf_key.png
  uint32_t rows, cols;
  uint64_t placeholders;  // cells the host leaves unindexed
};

// Runs one case and checks every file it writes. When key_master is not
// empty the key image is compared with pm_ipf_key of that master.
void check_host_case(const HostCase& c, const std::string& key_master) {
  SCOPED_TRACE(c.what);
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  int status = -1;
  // Leaks are checked in this process, not in the child (see the other
  // example-host tests).
  const std::string out = run("ASAN_OPTIONS=detect_leaks=0 " + c.env + " " + std::string(PALLOMIR_BINARY_DIR) +
                                  "/quickstart --out=" + dir.path() + " " + c.args,
                              &status);
  ASSERT_EQ(status, 0) << out;
  const std::string base = dir.path() + "/";
  for (const std::string name : {c.stem + ".ang", c.stem + ".ctf", c.stem + "_ipf_z.png", c.key + "_ipf_key.png"}) {
    EXPECT_NE(out.find("wrote: " + base + name + "\n"), std::string::npos) << name << "\n" << out;
  }

  pm::testing::ReadText ang, ctf;
  ASSERT_EQ(pm::testing::read_ang(slurp(base + c.stem + ".ang"), ang), "");
  ASSERT_EQ(pm::testing::read_ctf(slurp(base + c.stem + ".ctf"), ctf), "");
  EXPECT_EQ(ang.rows, c.rows);
  EXPECT_EQ(ang.cols, c.cols);
  EXPECT_EQ(ctf.rows, c.rows);
  EXPECT_EQ(ctf.cols, c.cols);
  ASSERT_EQ(ang.cells.size(), uint64_t{c.rows} * c.cols);
  ASSERT_EQ(ctf.cells.size(), ang.cells.size());
  uint64_t placeholders = 0;
  for (size_t i = 0; i < ang.cells.size(); ++i) {
    EXPECT_EQ(ang.cells[i].indexed, ctf.cells[i].indexed) << "cell " << i;
    placeholders += !ang.cells[i].indexed;
  }
  EXPECT_EQ(placeholders, c.placeholders);

  // The map: square blocks, the longer side at least 256 pixels.
  const uint32_t longer = std::max(c.rows, c.cols);
  const uint32_t block = (256 + longer - 1) / longer;
  const uint32_t width = c.cols * block, height = c.rows * block;
  const Png map = inflate_png(base + c.stem + "_ipf_z.png");
  ASSERT_EQ(map.header, std::to_string(width) + " " + std::to_string(height) + " 8 6 0");
  ASSERT_EQ(map.pixels.size(), size_t{4} * width * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t cell = size_t{y / block} * c.cols + x / block;
      const uint8_t* px = &map.pixels[(size_t{y} * width + x) * 4];
      const uint8_t* first = &map.pixels[(size_t{y / block * block} * width + x / block * block) * 4];
      ASSERT_EQ(std::memcmp(px, first, 4), 0) << "block of cell " << cell << " is not one colour";
      if (ang.cells[cell].indexed) {
        ASSERT_EQ(px[3], 255) << "cell " << cell;
      } else {
        ASSERT_EQ(px[0] | px[1] | px[2] | px[3], 0) << "cell " << cell;
      }
    }
  }

  const Png key = inflate_png(base + c.key + "_ipf_key.png");
  ASSERT_EQ(key.header, "256 256 8 6 0");
  ASSERT_EQ(key.pixels.size(), size_t{256} * 256 * 4);
  if (!key_master.empty()) {
    PmEngine* engine = pm_create(PALLOMIR_WGPU_DIR);
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(pm_add_phase(engine, key_master.data(), key_master.size()), 0);
    std::vector<uint8_t> expected(key.pixels.size());
    PmIpfKeyBox box;
    EXPECT_EQ(pm_ipf_key(engine, 0, 256, 0, expected.data(), expected.size(), &box), 0);
    EXPECT_TRUE(expected == key.pixels) << "the key PNG differs from pm_ipf_key";
    pm_destroy(engine);
  } else {
    // At least the drawn region and its transparent surround.
    size_t opaque = 0, clear = 0;
    for (size_t i = 3; i < key.pixels.size(); i += 4) {
      if (key.pixels[i] == 255) ++opaque;
      if (key.pixels[i] == 0) ++clear;
    }
    EXPECT_GT(opaque, 0u);
    EXPECT_GT(clear, 0u);
  }
}

TEST(ExampleHostResults, ToyScanWithTheMasterItComputes) {
  // Only a 4 x 4 region of interest of the 4 x 6 toy is indexed: columns 4
  // and 5 stay without a phase.
  check_host_case({"toy", "PALLOMIR_SAMPLES=/nonexistent-sample-folder",
                   "--settings='{\"toy_rows\":4,\"toy_cols\":6,\"roi_w\":4,\"roi_h\":4}'", "toy", "cubic", 4, 6, 8},
                  "");
}

TEST(ExampleHostResults, NickelSampleScan) {
  PM_REQUIRE_SAMPLES();
  const std::string data = pm::testing::sample_folder();
  const std::string master = data + "/emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5";
  check_host_case({"nickel", "", "--master='" + master + "' '" + data + "/kikuchipy_h5ebsd/patterns.h5'",
                   "patterns", "ni_mc_mp_20kv_uint8_gzip_opts9", 3, 3, 0},
                  master);
}

}  // namespace
