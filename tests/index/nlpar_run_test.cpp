// Neighbour averaging inside an indexing run: the one report line a run
// logs after its first batch, the averaging state read back for it only
// while it is pending, and the next batch's neighbourhood read ahead while
// the GPU works, which must change no result; and what averaging is for:
// noisy cells indexed right again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "index/index_run.h"
#include "index/match_core.h"
#include "index/match_fixture.h"
#include "prep/pattern_cache.h"

namespace pm_test {
namespace {

constexpr uint32_t kRows = 6, kCols = 8, kCells = kRows * kCols, kSide = 60;
const char* const kReportStart = "neighbour averaging: ";

TEST(NlparReportText, PassesWindowLambdaAndRoundedFigures) {
  struct Case {
    uint32_t radius, iterations;
    double lambda;
    pm::NlparSummary summary;
    const char* text;
  };
  // 4.475 and 12.5 round half up from their shortest digits.
  const Case cases[] = {
      {1, 1, 0.7, {4.475, 0.3125, 0.125},
       "neighbour averaging: 1 pass over 3 \xC3\x97 3 cells (\xCE\xBB 0.70); noise about 4.48 a pixel, 31 % of it "
       "left; an average is 13 % the pattern itself"},
      {2, 3, 10, {0, 1, 1},
       "neighbour averaging: 3 passes over 5 \xC3\x97 5 cells (\xCE\xBB 10.00); noise about 0.00 a pixel, 100 % of it "
       "left; an average is 100 % the pattern itself"},
  };
  for (const Case& c : cases) {
    pm::Settings s;
    s.nlpar_radius = c.radius;
    s.nlpar_iterations = c.iterations;
    s.nlpar_lambda = c.lambda;
    EXPECT_EQ(pm::nlpar_report_text(s, c.summary), c.text);
  }
}

// Matches a batch as a step does, but never reads the next batch ahead.
pm::ErrorCode match_without_read_ahead(pm::Engine& engine, const uint64_t* cells, uint64_t n,
                                       const pm::MatchOptions& options, pm::CellMatch* out, uint64_t items) {
  engine.run.lookahead_cells = nullptr;
  engine.run.lookahead_count = 0;
  return pm::match_cells(engine, cells, n, options, out, items);
}

class NlparRun : public MatchTest {
 protected:
  // The 6 × 8 toy with three grains, averaged over 3 × 3 windows, two
  // batches of 24.
  void toy(const std::string& extra = "") {
    configure(R"({"toy_rows":6,"toy_cols":8,"toy_grains":3,"toy_counts":20,"nlpar":true,"nlpar_radius":1,)"
              R"("batch":24)" + extra + "}");
    truth_ = synthesize();
  }

  std::vector<std::string> reports() { return lines_with(drain(), kReportStart); }

  struct Snapshot {
    std::vector<float> orientation, ncc, nmi;
  };
  Snapshot results() const {
    const pm::CellResults& r = engine().cell_results;
    return {r.orientation, r.ncc, r.nmi};
  }
  static void expect_bits_equal(const Snapshot& a, const Snapshot& b) {
    ASSERT_EQ(a.orientation.size(), b.orientation.size());
    EXPECT_EQ(std::memcmp(a.orientation.data(), b.orientation.data(), a.orientation.size() * 4), 0);
    EXPECT_EQ(std::memcmp(a.ncc.data(), b.ncc.data(), a.ncc.size() * 4), 0);
    EXPECT_EQ(std::memcmp(a.nmi.data(), b.nmi.data(), a.nmi.size() * 4), 0);
  }

  ToyTruth truth_;
};

TEST_F(NlparRun, TheReportIsLoggedOnceAfterTheFirstBatch) {
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  toy();
  drain();
  ASSERT_EQ(pm_index_begin(handle()), 0) << take_error();
  EXPECT_EQ(engine().run.nlpar_report, 1);

  ASSERT_EQ(pm_index_step(handle()), 24) << take_error();
  const std::vector<std::string> first = reports();
  ASSERT_EQ(first.size(), 1u);
  // The noise of the toy is Poisson at 20 counts.
  const std::regex form(
      "neighbour averaging: 1 pass over 3 \xC3\x97 3 cells \\(\xCE\xBB 0\\.70\\); noise about ([0-9]+\\.[0-9]{2}) a "
      "pixel, ([0-9]+) % of it left; an average is ([0-9]+) % the pattern itself");
  std::smatch figures;
  ASSERT_TRUE(std::regex_search(first[0], figures, form)) << first[0];
  std::printf("%s\n", first[0].c_str());
  EXPECT_NEAR(std::stod(figures[1]), std::sqrt(20.0), 0.05 * std::sqrt(20.0));
  EXPECT_LT(std::stoi(figures[2]), 100);
  EXPECT_LT(std::stoi(figures[3]), 100);
  EXPECT_GT(std::stoi(figures[3]), 0);
  // The state came from the first batch whole.
  EXPECT_EQ(engine().run.nlpar_report, 0);
  EXPECT_EQ(engine().nlpar.state.m, 24u);

  // Later batches read no averaging state back and log nothing more.
  engine().nlpar.state.m = 0;
  ASSERT_EQ(pm_index_step(handle()), 0) << take_error();
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(engine().nlpar.state.m, 0u);

  // Matching outside a run reads no state and logs no report either.
  EXPECT_FALSE(index_cells(first_cells(4)).empty());
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(engine().nlpar.state.m, 0u);
}

TEST_F(NlparRun, AFailedFirstBatchLeavesTheReportForItsRetry) {
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  toy();
  ASSERT_EQ(pm::chance_level(engine()), pm::ErrorCode::None);
  drain();
  ASSERT_EQ(pm_index_begin(handle()), 0) << take_error();

  // A refinement pipeline that cannot run fails the batch at its sync point,
  // after its averaging state was asked for.
  auto& labels = session().pipelines;
  const std::string label = "detector/collect";
  const auto known = labels.find(label);
  const bool had = known != labels.end();
  const uint32_t original = had ? known->second : 0;
  labels[label] = 0;
  EXPECT_EQ(pm_index_step(handle()), -1);
  EXPECT_EQ(take_error(), "index_step: PipelineFailed");
  if (had) {
    labels[label] = original;
  } else {
    labels.erase(label);
  }
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(engine().run.nlpar_report, 1);

  ASSERT_EQ(pm_index_step(handle()), 24) << take_error();
  const std::vector<std::string> retried = reports();
  ASSERT_EQ(retried.size(), 1u);
  EXPECT_EQ(engine().nlpar.state.m, 24u);
  EXPECT_EQ(retried[0].find("noise about 0.00"), std::string::npos) << retried[0];
}

// The read-ahead of the averaging path, for a set in memory with the binned
// variant, and for an 8-bit file with and without binning: a run reading
// ahead gives bit for bit the results of one that does not, and the next
// batch does take what was read for it.
TEST_F(NlparRun, ReadingAheadTheNeighbourhoodChangesNoResult) {
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  struct Case {
    const char* name;
    bool file;
    uint32_t binning;
  };
  const Case cases[] = {{"memory, binned", false, 2}, {"file", true, 1}, {"file, binned", true, 2}};
  const std::string path =
      (std::filesystem::temp_directory_path() / ("nlpar_run_" + std::to_string(getpid()) + ".up1")).string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toy(",\"binning\":" + std::to_string(c.binning));
    if (c.file) {
      // The toy as an 8-bit up1 file, opened as the source.
      const float* set = reinterpret_cast<const float*>(engine().source.patterns.get());
      std::vector<uint8_t> bytes(uint64_t{kCells} * kSide * kSide);
      for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(std::lround(std::fmin(std::fmax(set[i], 0.0f), 255.0f)));
      }
      std::ofstream f(path, std::ios::binary);
      const int32_t header[4] = {1, kSide, kSide, 16};
      f.write(reinterpret_cast<const char*>(header), sizeof header);
      f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      f.close();
      configure(R"({"map_rows":6,"map_cols":8})");
      ASSERT_EQ(pm_open_scan(handle(), path.data(), path.size()), 0) << take_error();
    }

    ASSERT_EQ(pm_index_begin(handle()), 0) << take_error();
    while (true) {
      const pm::Result<uint64_t> left = pm::index_step(engine(), match_without_read_ahead);
      ASSERT_TRUE(left.ok());
      if (left.value() == 0) break;
    }
    const Snapshot alone = results();
    EXPECT_FALSE(engine().read_ahead.raw_ready);

    pm::reset_pattern_cache(engine().pattern_cache, 0);
    ASSERT_EQ(pm_index_begin(handle()), 0) << take_error();
    ASSERT_EQ(pm_index_step(handle()), 24) << take_error();
    // What was read ahead: the neighbourhood of the second batch.
    const pm::ReadAheadBatch& ahead = engine().read_ahead;
    const pm::NlparNeighbourhood& hood = engine().nlpar.neighbourhood;
    ASSERT_EQ(hood.prefix.size(), 3u);
    EXPECT_EQ(hood.prefix[0], 24u);
    EXPECT_EQ(std::vector<uint64_t>(hood.list.begin(), hood.list.begin() + 24),
              std::vector<uint64_t>(engine().run.pending.begin() + 24, engine().run.pending.end()));
    const void* raw = ahead.raw.bytes.data();
    const void* binned = ahead.binned.data();
    if (c.file && c.binning == 1) {
      // The list fits the cache twice over: only the cache was warmed.
      EXPECT_FALSE(ahead.raw_ready);
      for (const uint64_t cell : hood.list) EXPECT_EQ(engine().pattern_cache.cell_slot.count(cell), 1u) << cell;
    } else {
      EXPECT_TRUE(ahead.raw_ready);
      EXPECT_TRUE(ahead.binned_ready);
      EXPECT_EQ(ahead.cells, hood.list);
    }
    ASSERT_EQ(pm_index_step(handle()), 0) << take_error();
    if (!(c.file && c.binning == 1)) {
      // The second batch took both buffers over by exchanging them.
      EXPECT_EQ(static_cast<const void*>(engine().pattern_fetch.staging.bytes.data()), raw);
      EXPECT_EQ(static_cast<const void*>(engine().pattern_fetch.binned.data()), binned);
      EXPECT_FALSE(ahead.raw_ready);
      EXPECT_FALSE(ahead.binned_ready);
    }
    expect_bits_equal(results(), alone);
    // The averaged patterns still index the toy.
    for (uint64_t cell = 0; cell < kCells; ++cell) {
      EXPECT_LT(error_deg(0, &engine().cell_results.orientation[4 * cell], &truth_.q[4 * cell]), 2.0) << cell;
    }
    pm_close_scan(handle());
  }
  std::filesystem::remove(path);
}

// At a count where plain indexing leaves a fair share of the toy more than
// 1 degree off, averaging with the default 7 × 7 window brings back at
// least a third of those cells.
TEST_F(NlparRun, AveragingRecoversNoisyCells) {
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  constexpr uint64_t kToyCells = 96;
  std::vector<bool> off[2];
  for (int averaged = 0; averaged < 2; ++averaged) {
    configure(std::string(R"({"toy_rows":8,"toy_cols":12,"toy_grains":4,"toy_counts":0.2,"nlpar":)") +
              (averaged ? "true" : "false") + "}");
    const ToyTruth truth = synthesize();
    ASSERT_EQ(pm_index_begin(handle()), 0) << take_error();
    while (pm_index_step(handle()) > 0) {
    }
    ASSERT_EQ(take_error(), "");
    for (uint64_t c = 0; c < kToyCells; ++c) {
      off[averaged].push_back(error_deg(0, &engine().cell_results.orientation[4 * c], &truth.q[4 * c]) > 1.0);
    }
  }
  uint64_t plain_off = 0, averaged_off = 0, recovered = 0;
  for (uint64_t c = 0; c < kToyCells; ++c) {
    plain_off += off[0][c];
    averaged_off += off[1][c];
    recovered += off[0][c] && !off[1][c];
  }
  std::printf("more than 1 degree off: %.1f %% plain, %.1f %% averaged\n", 100.0 * plain_off / kToyCells,
              100.0 * averaged_off / kToyCells);
  EXPECT_GE(plain_off, kToyCells / 10);
  EXPECT_LE(plain_off, kToyCells / 2);
  EXPECT_GE(3 * recovered, plain_off);
}

}  // namespace
}  // namespace pm_test
