// The shared sample files read through the HDF5 reader, checked against
// what h5py reads from them and the facts their README states.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "support/hdf5_fixtures.h"
#include "support/nickel_sample.h"
#include "support/sample_files.h"

namespace pm {
namespace {

using testing::fixture;
using testing::OpenedH5;

std::string sample(const char* path) { return pm::testing::sample_folder() + "/" + path; }

// One dataset with its expected shape and storage. The dims are listed outermost first, so the
// first entry is the row count given to hdf5_read_rows.
struct SampleCase {
  const char* file;
  const char* dataset;
  const char* reference;  // h5py's bytes of the dataset
  std::vector<uint64_t> dims;
  Hdf5Storage storage;
};

TEST(Hdf5Samples, DatasetsEqualWhatH5pyReads) {
  PM_REQUIRE_SAMPLES();
  // The two master pattern datasets share a file and a shape but not a storage kind, so contiguous
  // and chunked reads are both checked on like data.
  const SampleCase cases[] = {
      {"kikuchipy_h5ebsd/patterns.h5", "Scan 1/EBSD/Data/patterns", "sample_kikuchipy.bin",
       {9, 60, 60}, Hdf5Storage::BTree},
      {"bruker_h5ebsd/patterns.h5", "Scan 0/EBSD/Data/RawPatterns", "sample_bruker.bin",
       {9, 60, 60}, Hdf5Storage::BTree},
      {"emsoft_ebsd/simulated_ebsd.h5", "EMData/EBSD/EBSDPatterns", "sample_emsoft.bin",
       {10, 10, 10}, Hdf5Storage::Contiguous},
      {"emsoft_ebsd_master_pattern/master_patterns.h5", "EMData/EBSDmaster/mLPNH",
       "sample_master_n.bin", {1, 11, 13, 13}, Hdf5Storage::Contiguous},
      {"emsoft_ebsd_master_pattern/master_patterns.h5", "EMData/EBSDmaster/mLPSH",
       "sample_master_s.bin", {1, 11, 13, 13}, Hdf5Storage::BTree},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataset);
    OpenedH5 f(sample(c.file));
    ASSERT_EQ(f.open_error, ErrorCode::None);
    Hdf5Dataset ds;
    ASSERT_EQ(hdf5_read_dataset_header(f.h5, f.path(c.dataset), ds), ErrorCode::None);
    // Only the first rank entries of ds.dims are compared, and vector equality checks the rank as
    // well.
    EXPECT_EQ(std::vector<uint64_t>(ds.dims, ds.dims + ds.rank), c.dims);
    EXPECT_EQ(ds.storage, c.storage);
    // The buffer must match the requested rows exactly, here the whole dataset: element count
    // times element size.
    std::vector<uint8_t> got(hdf5_element_count(ds) * ds.type.size);
    ASSERT_EQ(hdf5_read_rows(f.h5, ds, 0, ds.dims[0], got.data(), got.size()), ErrorCode::None);
    // Compares raw bytes without converting to numbers, so element width and byte order must agree
    // with the reference too.
    EXPECT_EQ(got, testing::file_bytes(fixture(c.reference)));
  }
}

TEST(Hdf5Samples, NickelPatternsHoldTheirStatedPixels) {
  PM_REQUIRE_SAMPLES();
  for (const char* file : {"kikuchipy_h5ebsd/patterns.h5", "bruker_h5ebsd/patterns.h5"}) {
    SCOPED_TRACE(file);
    OpenedH5 f(sample(file));
    ASSERT_EQ(f.open_error, ErrorCode::None);
    std::vector<std::string> top;
    ASSERT_EQ(hdf5_list_children(f.h5, f.h5.root, top), ErrorCode::None);
    // The two files name their scan group differently, and the name found at the root also decides
    // the name of the pattern dataset.
    std::string scan = std::find(top.begin(), top.end(), "Scan 1") != top.end() ? "Scan 1" : "Scan 0";
    std::string data = scan + "/EBSD/Data/" + (scan == "Scan 1" ? "patterns" : "RawPatterns");
    Hdf5Dataset ds;
    ASSERT_EQ(hdf5_read_dataset_header(f.h5, f.path(data), ds), ErrorCode::None);
    // The first and last of the nine patterns. Row lists must be strictly ascending, and the rows
    // between are left out of the output.
    uint64_t cells[] = {0, 8};
    // One pattern is 60 x 60 pixels of one byte, 3600 bytes, so cell 8 starts at px + 3600 right
    // behind cell 0.
    std::vector<uint8_t> px(2 * 3600);
    ASSERT_EQ(hdf5_read_row_list(f.h5, ds, cells, 2, px.data(), px.size()), ErrorCode::None);
    pm::testing::expect_nickel_cells_0_and_8(px.data(), px.data() + 3600);
  }
}

TEST(Hdf5Samples, HeaderValues) {
  PM_REQUIRE_SAMPLES();
  OpenedH5 k(sample("kikuchipy_h5ebsd/patterns.h5"));
  ASSERT_EQ(k.open_error, ErrorCode::None);
  // The group's address is looked up once; the calls below take it together with a child name.
  uint64_t header = k.path("Scan 1/EBSD/Header");
  // Small integers and 1.5 are exact in binary floating point, so they are compared without a
  // tolerance.
  EXPECT_EQ(hdf5_scalar_at(k.h5, header, "n_rows"), 3.0);
  EXPECT_EQ(hdf5_scalar_at(k.h5, header, "step_x"), 1.5);
  EXPECT_EQ(hdf5_scalar_at(k.h5, header, "detector_pixel_size"), 1.0);
  // A mean is rounded while summing, hence the tolerance. A missing dataset gives NaN, which fails
  // this check as well.
  EXPECT_NEAR(hdf5_dataset_mean(k.h5, header, "pcx"), 0.42513885, 1e-8);
  EXPECT_NEAR(hdf5_dataset_mean(k.h5, header, "pcz"), 0.50070692, 1e-8);
  EXPECT_EQ(hdf5_scalar_at(k.h5, k.path("Scan 1/SEM/Header"), "beam_energy"), 20.0);
  std::string microscope;
  ASSERT_EQ(hdf5_read_string(k.h5, k.path("Scan 1/SEM/Header/microscope"), microscope), ErrorCode::None);
  EXPECT_EQ(microscope, "Hitachi SU-6600");

  OpenedH5 b(sample("bruker_h5ebsd/patterns.h5"));
  ASSERT_EQ(b.open_error, ErrorCode::None);
  uint64_t bh = b.path("Scan 0/EBSD/Header");
  EXPECT_EQ(hdf5_scalar_at(b.h5, bh, "NCOLS"), 3.0);
  EXPECT_EQ(hdf5_scalar_at(b.h5, bh, "DetectorFullHeightMicrons"), 23700.0);
  EXPECT_NEAR(hdf5_dataset_mean(b.h5, b.path("Scan 0/EBSD/Data"), "PCY"), 0.21336699, 1e-7);

  OpenedH5 m(sample("emsoft_ebsd_master_pattern/master_patterns.h5"));
  ASSERT_EQ(m.open_error, ErrorCode::None);
  // Takes the address of the dataset itself and returns a result that must be ok before its value
  // is read, unlike hdf5_scalar_at, which gives a plain double.
  auto sg = hdf5_read_scalar(m.h5, m.path("CrystalData/SpaceGroupNumber"));
  ASSERT_TRUE(sg.ok());
  EXPECT_EQ(sg.value(), 140.0);
  // The comparison is made in single precision and accepts a difference of a few units in the last
  // place.
  EXPECT_FLOAT_EQ(hdf5_scalar_at(m.h5, m.path("NMLparameters/MCCLNameList"), "EkeV"), 20.0f);
}

}  // namespace
}  // namespace pm
