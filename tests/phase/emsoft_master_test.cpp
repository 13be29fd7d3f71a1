/*
 * Loads EMsoft master patterns from HDF5 files and checks the values, the refusals and what the C
 * interface reports. A Python script supplies the fixture folder once for the suite. The table
 * tests call load_emsoft_master through load() and compare its sheets with reference arrays that
 * expected_sheets() reads from .npz files. The later tests pass paths to pm_add_phase instead and
 * then inspect the Engine behind the handle: its phases, its error text and its event bytes.
 */
#include "phase/emsoft_master.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>
#include <string>

#include "engine/engine.h"
#include "engine/process_texts.h"
#include "io/npz.h"
#include "pallomir.h"
#include "phase/phase.h"
#include "support/python_fixtures.h"
#include "support/sample_files.h"

namespace pm {
namespace {

class EmsoftMaster : public ::testing::Test {
 protected:
  // Runs once for the suite. An empty dir_ means the script failed, and SetUp then stops each test
  // before its body can use a wrong path.
  static void SetUpTestSuite() { dir_ = pm::testing::python_fixture_dir("emsoft_masters.py"); }
  void SetUp() override { ASSERT_FALSE(dir_.empty()) << "fixture script failed"; }

  // The HDF5 reader works on the open file, so close_cached comes only after load_emsoft_master
  // has returned. Once the file is open, both ways out close it.
  static Result<MasterPattern> load(const std::string& path) {
    Result<CachedFile> f = open_cached(path);
    if (!f.ok()) return f.error();
    CachedFile file = f.take();
    Hdf5File h5;
    ErrorCode opened = hdf5_open(file, h5);
    if (opened != ErrorCode::None) {
      close_cached(file);
      return opened;
    }
    Result<MasterPattern> m = load_emsoft_master(h5);
    close_cached(file);
    return m;
  }
  // Reads the array "sheets" from the reference archive and converts each element to float, the
  // element type of MasterPattern::sheets. The values are copied into a vector before the file is
  // closed.
  static std::vector<float> expected_sheets(const std::string& name) {
    Result<CachedFile> f = open_cached(dir_ + "/expected_" + name + ".npz");
    EXPECT_TRUE(f.ok());
    CachedFile file = f.take();
    Result<NpzArchive> a = read_npz_directory(file);
    EXPECT_TRUE(a.ok());
    NpzArchive archive = a.take();
    // The archive reads through this pointer, so it must refer to the local CachedFile, which
    // stays open until the array has been copied.
    archive.file = &file;
    Result<std::optional<NpyArray>> arr = npz_read_array(archive, "sheets");
    // There are two layers to check: the read itself can fail, or it can succeed and still yield
    // no array.
    EXPECT_TRUE(arr.ok() && arr.value().has_value());
    std::vector<float> out;
    for (uint64_t i = 0; i < arr.value()->count(); ++i) out.push_back(float(npy_value(*arr.value(), i)));
    close_cached(file);
    return out;
  }
  static std::string dir_;
};
std::string EmsoftMaster::dir_;

TEST_F(EmsoftMaster, SumsEnergyBinsAndAtomSetsWithTheirWeights) {
  // One row names an input file, its reference archive and the metadata the loader must report.
  // The two names differ for u16_big, which shares the reference of u16_little: both files must
  // give the same sheets.
  struct Case {
    const char* file;
    const char* expected;
    uint32_t space_group, point_group;
    uint8_t laue, rotation;
    double voltage;
  };
  // Space group 225 must yield point group 32 and Laue class 11, and 140 must yield 15 and 5. The
  // rank3_plain row has space and point group 0, for which Laue class and rotation group fall back
  // to 1 and the voltage to 0.
  const Case cases[] = {
      {"weighted", "weighted", 225, 32, 11, 11, 20.0},
      {"zero_counts", "zero_counts", 225, 32, 11, 11, 20.0},
      {"accum_other_shape", "accum_other_shape", 225, 32, 11, 11, 20.0},
      {"rank3_plain", "rank3_plain", 0, 0, 1, 1, 0.0},
      {"rank2_no_south", "rank2_no_south", 140, 15, 5, 5, 20.0},
      {"rank5", "rank5", 225, 32, 11, 11, 20.0},
      {"u16_little", "u16_little", 225, 32, 11, 11, 20.0},
      {"u16_big", "u16_little", 225, 32, 11, 11, 20.0},
      {"ebsd_and_tkd", "ebsd_and_tkd", 225, 32, 11, 11, 20.0},
      {"no_bins_many_sets", "no_bins_many_sets", 225, 32, 11, 11, 20.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result<MasterPattern> r = load(dir_ + "/" + c.file + ".h5");
    ASSERT_TRUE(r.ok()) << error_name(r.error());
    const MasterPattern& m = r.value();
    EXPECT_EQ(m.side, 9u);
    EXPECT_EQ(m.space_group, c.space_group);
    EXPECT_EQ(m.point_group, c.point_group);
    EXPECT_EQ(m.laue_class, c.laue);
    EXPECT_EQ(m.rotation_group, c.rotation);
    EXPECT_EQ(m.voltage, c.voltage);
    EXPECT_STREQ(m.source, "emsoft");
    const std::vector<float> want = expected_sheets(c.expected);
    // Compared before the loop, because the loop indexes both vectors by the length of the
    // reference.
    ASSERT_EQ(m.sheets.size(), want.size());
    // The tolerance leaves room for float rounding. ASSERT stops at the first pixel that differs
    // and prints its index, which avoids one message per pixel.
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(m.sheets[i], want[i], 2e-5) << i;
  }
}

// Two kinds of refusal are told apart: string data where numbers are needed gives UnsupportedType,
// while a missing master or an unusable shape gives NotAMasterPattern.
TEST_F(EmsoftMaster, MalformedMasterFilesAreRefused) {
  struct Case {
    const char* file;
    ErrorCode error;
  };
  const Case cases[] = {
      {"no_master", ErrorCode::NotAMasterPattern},
      {"rank1", ErrorCode::NotAMasterPattern},
      {"not_square", ErrorCode::NotAMasterPattern},
      {"zero_side", ErrorCode::NotAMasterPattern},
      {"one_pixel", ErrorCode::NotAMasterPattern},  // nothing to interpolate between
      {"string_type", ErrorCode::UnsupportedType},
      {"south_too_small", ErrorCode::NotAMasterPattern},
      {"rank5_empty", ErrorCode::NotAMasterPattern},  // no first index to read
      {"accum_strings", ErrorCode::UnsupportedType},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every file with the wrong
  // code.
  for (const Case& c : cases) {
    Result<MasterPattern> r = load(dir_ + "/" + c.file + ".h5");
    EXPECT_EQ(r.error(), c.error) << c.file << ": " << error_name(r.error());
  }
}

TEST_F(EmsoftMaster, SampleMasterFileThroughAddPhase) {
  PM_REQUIRE_SAMPLES();
  Engine engine;
  PmEngine* h = handle_from(&engine);
  const std::string sample =
      pm::testing::sample_folder() + "/emsoft_ebsd_master_pattern/master_patterns.h5";
  // The path is passed as pointer and length. The return value is the index of the new phase, 0
  // here and 1 for the cubic file below, or -1 on failure.
  ASSERT_EQ(pm_add_phase(h, sample.data(), sample.size()), 0);
  PmPhaseInfo info;
  ASSERT_EQ(pm_phase_info(h, 0, &info), 0);
  EXPECT_EQ(info.side, 13u);
  EXPECT_EQ(info.space_group, 140u);
  EXPECT_EQ(info.point_group, 15u);
  EXPECT_EQ(info.laue_class, 5u);
  EXPECT_EQ(info.voltage, 20.0);
  EXPECT_STREQ(info.name, "master_patterns");
  // Not used after the second pm_add_phase, since adding a phase may move the elements of
  // engine.phases.
  const Phase& p = engine.phases[0];
  EXPECT_EQ(p.rotation_group, 5);
  // Every energy sheet is constant: the summed master is flat, standardised
  // to zero, and obeys no operator.
  for (float v : p.sheets) ASSERT_EQ(v, 0.0f);
  EXPECT_TRUE(p.operators.empty());
  // The whole buffer is compared, so adding this phase must have logged exactly one line.
  EXPECT_EQ(engine.events.bytes,
            "{\"kind\":\"log\",\"text\":\"phase 0: master_patterns (emsoft, 13 px, point group "
            "4/mmm)\"}\n");

  // A cubic master keeps the 48 operators of m-3m.
  const std::string cubic = dir_ + "/cubic.h5";
  ASSERT_EQ(pm_add_phase(h, cubic.data(), cubic.size()), 1);
  EXPECT_EQ(engine.phases[1].operators.size(), 48u);
  EXPECT_EQ(engine.phases[1].point_group, 32u);

  // A file that is HDF5 but holds no master, and one that is not HDF5.
  const std::string scan = pm::testing::sample_folder() + "/emsoft_ebsd/simulated_ebsd.h5";
  EXPECT_EQ(pm_add_phase(h, scan.data(), scan.size()), -1);
  EXPECT_EQ(std::string(engine.error_text, engine.error_len), "add_phase: NotAMasterPattern");
  const std::string up1 = pm::testing::sample_folder() + "/edax_binary/edax_binary.up1";
  EXPECT_EQ(pm_add_phase(h, up1.data(), up1.size()), -1);
  EXPECT_EQ(std::string(engine.error_text, engine.error_len), "add_phase: NotAMasterPattern");
  // Both failed calls must leave the two phases added before them in place.
  EXPECT_EQ(pm_phase_count(h), 2u);
}

TEST_F(EmsoftMaster, TruncatedMasterFailsWithTheReadersErrorAndAddsNothing) {
  PM_REQUIRE_SAMPLES();
  const std::string sample =
      pm::testing::sample_folder() + "/emsoft_ebsd_master_pattern/master_patterns.h5";
  Result<CachedFile> f = open_cached(sample);
  ASSERT_TRUE(f.ok());
  CachedFile file = f.take();
  // Cuts the sample at two depths, after 3000 bytes and at half its size. Each pass overwrites the
  // same truncated.h5 and starts with a new Engine, so the checks for emptiness see only that
  // pass.
  for (uint64_t keep : {uint64_t{3000}, file.size / 2}) {
    std::vector<uint8_t> head(keep);
    ASSERT_EQ(read_cached(file, 0, head.data(), keep), ErrorCode::None);
    const std::string path = dir_ + "/truncated.h5";
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(head.data(), 1, head.size(), out);
    // Closing flushes the buffered bytes, which must be on disk before pm_add_phase opens the
    // path.
    std::fclose(out);
    Engine engine;
    EXPECT_EQ(pm_add_phase(handle_from(&engine), path.data(), path.size()), -1) << keep;
    const std::string text(engine.error_text, engine.error_len);
    // Only the prefix is fixed, because the error code may depend on where the cut falls.
    // Searching backwards from position 0 can match only at the start of the text.
    EXPECT_EQ(text.rfind("add_phase: ", 0), 0u) << text;
    EXPECT_TRUE(engine.phases.empty());
    EXPECT_TRUE(engine.events.bytes.empty());
  }
  close_cached(file);
}

TEST_F(EmsoftMaster, UnsupportedHdf5IsRecordedWithoutAnEarlierDetail) {
  Engine engine;
  // Plants a stale detail outside the Engine. The exact comparison below fails if any of it is
  // appended to the error text.
  set_unsupported_detail("a detail left by an earlier scan");
  const std::string path = dir_ + "/dense_group.h5";
  EXPECT_EQ(pm_add_phase(handle_from(&engine), path.data(), path.size()), -1);
  EXPECT_EQ(std::string(engine.error_text, engine.error_len), "add_phase: UnsupportedHdf5");
  // The detail does not belong to the Engine, so it would outlive this test if it were not
  // cleared.
  clear_unsupported_detail();
  EXPECT_TRUE(engine.phases.empty());
}

}  // namespace
}  // namespace pm
