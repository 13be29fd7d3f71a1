// The h5py fixture set is keyed on the sample files as well as the script,
// so a set made while the samples were absent is made again once they appear.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/hdf5_fixtures.h"
#include "support/sample_files.h"

namespace pm::testing {
namespace {

TEST(Hdf5FixtureKey, ChangesWhenSampleFilesAppearOrChange) {
  const std::string root =
      (std::filesystem::temp_directory_path() / ("pm-fixture-key-" + std::to_string(getpid()))).string();
  std::filesystem::remove_all(root);
  const std::string samples = root + "/testdata";
  const std::string absent = hdf5_fixture_key("script", samples);
  std::filesystem::create_directories(samples + "/kikuchipy_h5ebsd");
  const std::string empty = hdf5_fixture_key("script", samples);
  std::ofstream(samples + "/kikuchipy_h5ebsd/patterns.h5") << "abc";
  const std::string one = hdf5_fixture_key("script", samples);
  std::ofstream(samples + "/kikuchipy_h5ebsd/patterns.h5") << "abcd";
  const std::string resized = hdf5_fixture_key("script", samples);
  EXPECT_NE(absent, empty);
  EXPECT_NE(empty, one);
  EXPECT_NE(one, resized);
  EXPECT_EQ(resized, hdf5_fixture_key("script", samples));
  EXPECT_NE(resized, hdf5_fixture_key("script 2", samples));
  std::filesystem::remove_all(root);
}

// The set this run uses holds what h5py read from the samples exactly when
// the samples are there.
TEST(Hdf5FixtureKey, SetMatchesTheSampleFolder) {
  EXPECT_EQ(std::filesystem::exists(fixture("sample_kikuchipy.bin")), samples_present());
  EXPECT_TRUE(std::filesystem::exists(fixture("done")));
}

}  // namespace
}  // namespace pm::testing
