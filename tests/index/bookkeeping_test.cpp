// One step's matches kept in the cell results: best phase, replacement and
// acceptance, fed by hand-made records (no GPU).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "index/result_bookkeeping.h"
#include "phase/symmetry.h"

namespace pm {
namespace {

// Each test fills a small CellResults with a known state, passes CellMatch records built by
// match() to store_batch_results() and compares what the cells hold afterwards. The table test
// works on one cell between two idle neighbours, the second on a batch of three scattered cells,
// and the last on two phases whose rotation groups differ. Records are found by phase and batch
// position, so phases_with_groups() has to supply as many phases as the records cover. Results are
// allocated anew for each case, so the order of the cases does not matter.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// 0.01 rad is about 0.57°, nearly three times the limit, so a record with this step counts as
// unconverged whatever its score.
constexpr float kBigStep = 0.01f;  // radians, past the default 0.2°

// A zero step makes a record converged unless a case asks otherwise, and the shared ncc keeps that
// score from deciding anything by accident. The quaternion is not set here; the orientation test
// fills it in itself.
CellMatch match(float nmi, float z, float step = 0, float ncc = 0.5f) {
  CellMatch m;
  m.nmi = nmi;
  m.z_score = z;
  m.last_step = step;
  m.ncc = ncc;
  return m;
}

std::vector<Phase> phases_with_groups(std::vector<uint8_t> groups) {
  std::vector<Phase> phases(groups.size());
  for (size_t p = 0; p < groups.size(); ++p) phases[p].rotation_group = groups[p];
  return phases;
}

// NaN differs from itself, so a plain comparison would fail the cases that expect a stored NaN.
// Other values must match exactly, since scores are stored and not recalculated.
bool same_float(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The defaults describe a cell that was never written, which is what a bare {} in the table means.
// accepted holds the sweep that accepted the cell, so 0 is a valid acceptance and only a negative
// value means not accepted.
struct StoredEntry {
  int32_t phase = -1;
  float z = 0;
  float nmi = 0;
  uint8_t converged = 0;
  int32_t accepted = -1;
};

// With accept_nmi at 0 the z score decides whether a result passes; a positive value makes NMI the
// criterion, and z then only ranks failing results.
struct BookCase {
  const char* name;
  double accept_nmi;
  PhaseBy phase_by;
  StoredEntry before;
  std::vector<CellMatch> matches;  // one per phase
  StoredEntry after;
};

// A passing result replaces the entry even if its z is lower, a failing one only if its z is
// higher, and acceptance is then judged on whichever entry stays. For example, stored z 40 without
// convergence gives way to a converged 20, while stored z 20 with convergence survives a new 10
// and is itself accepted in sweep 2.
TEST(StoreBatchResults, ReplacementAndAcceptanceTable) {
  constexpr uint32_t kSweep = 2;
  const PhaseBy nmi = PhaseBy::Nmi, ncc = PhaseBy::Ncc;
  // Default thresholds: accept_z 15, accept_step_deg 0.2.
  const BookCase cases[] = {
      {"first write replaces, fails the test", 0, nmi, {}, {match(0.1f, 3)}, {0, 3, 0.1f, 1, -1}},
      {"first write passes", 0, nmi, {}, {match(0.1f, 20)}, {0, 20, 0.1f, 1, kSweep}},
      {"passing result replaces a higher z", 0, nmi, {0, 40, 0.3f, 0, -1}, {match(0.2f, 20)},
       {0, 20, 0.2f, 1, kSweep}},
      {"failing lower z keeps the entry, which is accepted", 0, nmi, {0, 20, 0.3f, 1, -1}, {match(0.1f, 10)},
       {0, 20, 0.3f, 1, kSweep}},
      {"failing lower z keeps a failing entry", 0, nmi, {0, 5, 0.3f, 1, -1}, {match(0.1f, 3)},
       {0, 5, 0.3f, 1, -1}},
      {"failing higher z replaces", 0, nmi, {0, 5, 0.3f, 1, -1}, {match(0.4f, 8)}, {0, 8, 0.4f, 1, -1}},
      {"an accepted cell keeps its sweep", 0, nmi, {0, 30, 0.3f, 1, 0}, {match(0.4f, 35)},
       {0, 35, 0.4f, 1, 0}},
      {"NaN z never replaces", 0, nmi, {0, 5, 0.3f, 1, -1}, {match(0.4f, kNaN)}, {0, 5, 0.3f, 1, -1}},
      {"NaN z is still a first write, never accepted", 0, nmi, {}, {match(0.4f, kNaN)},
       {0, kNaN, 0.4f, 1, -1}},
      {"NMI decides pass and accept", 0.3, nmi, {0, 50, 0.2f, 1, -1}, {match(0.4f, 1)},
       {0, 1, 0.4f, 1, kSweep}},
      {"NMI below: replaced by the higher z, not accepted", 0.3, nmi, {0, 50, 0.25f, 1, -1}, {match(0.2f, 60)},
       {0, 60, 0.2f, 1, -1}},
      {"NMI below, lower z: kept", 0.3, nmi, {0, 50, 0.25f, 1, -1}, {match(0.2f, 40)},
       {0, 50, 0.25f, 1, -1}},
      {"NaN NMI criterion fails", 0.3, nmi, {0, 50, 0.25f, 1, -1}, {match(kNaN, 40)}, {0, 50, 0.25f, 1, -1}},
      {"large step: stored unconverged, not accepted", 0, nmi, {}, {match(0.5f, 30, kBigStep)},
       {0, 30, 0.5f, 0, -1}},
      {"large step, higher z: replaced, still unconverged", 0, nmi, {0, 20, 0.3f, 1, -1},
       {match(0.5f, 30, kBigStep)}, {0, 30, 0.5f, 0, -1}},
      {"converged later: accepted", 0, nmi, {0, 30, 0.5f, 0, -1}, {match(0.4f, 25)}, {0, 25, 0.4f, 1, kSweep}},
      {"equal NMI: the lower phase", 0, nmi, {}, {match(0.5f, 1), match(0.5f, 2)}, {0, 1, 0.5f, 1, -1}},
      {"higher NMI in phase 1", 0, nmi, {}, {match(0.4f, 1), match(0.5f, 2)}, {1, 2, 0.5f, 1, -1}},
      {"NaN NMI never wins", 0, nmi, {}, {match(kNaN, 1), match(0.1f, 2)}, {1, 2, 0.1f, 1, -1}},
      {"all NaN: phase 0", 0, nmi, {}, {match(kNaN, 1), match(kNaN, 2)}, {0, 1, kNaN, 1, -1}},
      {"phase by NCC", 0, ncc, {}, {match(0.6f, 1, 0, 0.1f), match(0.5f, 2, 0, 0.3f)}, {1, 2, 0.5f, 1, -1}},
      {"phase by NMI, same records", 0, nmi, {}, {match(0.6f, 1, 0, 0.1f), match(0.5f, 2, 0, 0.3f)},
       {0, 1, 0.6f, 1, -1}},
  };
  for (const BookCase& c : cases) {
    CellResults results;
    // Three cells leave a neighbour on each side of cell 1. A write by batch position, which is 0
    // here, would land in cell 0 and be caught below.
    ASSERT_EQ(alloc_cell_results(results, 3), ErrorCode::None);
    const uint64_t cell = 1;
    results.phase[cell] = c.before.phase;
    results.z_score[cell] = c.before.z;
    results.nmi[cell] = c.before.nmi;
    results.converged[cell] = c.before.converged;
    results.accepted_sweep[cell] = c.before.accepted;
    Settings settings;
    settings.accept_nmi = c.accept_nmi;
    settings.phase_by = c.phase_by;
    const std::vector<Phase> phases = phases_with_groups(std::vector<uint8_t>(c.matches.size(), 1));
    const uint64_t cells[] = {cell};

    const uint64_t accepted = store_batch_results(results, settings, phases, cells, c.matches, kSweep);

    EXPECT_EQ(results.phase[cell], c.after.phase) << c.name;
    EXPECT_TRUE(same_float(results.z_score[cell], c.after.z)) << c.name << ": z " << results.z_score[cell];
    EXPECT_TRUE(same_float(results.nmi[cell], c.after.nmi)) << c.name << ": nmi " << results.nmi[cell];
    EXPECT_EQ(results.converged[cell], c.after.converged) << c.name;
    EXPECT_EQ(results.accepted_sweep[cell], c.after.accepted) << c.name;
    // The return value counts cells newly accepted by this call. The case that starts as accepted
    // in sweep 0 stores its new z of 35 but must still return 0.
    EXPECT_EQ(accepted, c.before.accepted < 0 && c.after.accepted >= 0 ? 1u : 0u) << c.name;
    // The neighbours were not in the batch.
    EXPECT_EQ(results.phase[0], -1) << c.name;
    EXPECT_EQ(results.phase[2], -1) << c.name;
  }
}

TEST(StoreBatchResults, RecordsArePhaseMajorOverTheBatch) {
  // Three cells of a batch, two phases; every record carries its own values.
  CellResults results;
  ASSERT_EQ(alloc_cell_results(results, 8), ErrorCode::None);
  // Unsorted numbers with gaps make sure that results are scattered by cell number and not written
  // in batch order.
  const uint64_t cells[] = {5, 1, 3};
  std::vector<CellMatch> matches(6);
  for (uint32_t p = 0; p < 2; ++p) {
    for (uint32_t i = 0; i < 3; ++i) {
      // Cell i prefers phase i % 2 by NMI.
      const float nmi = (i % 2 == p) ? 0.6f : 0.4f;
      // The stride is the batch size. Batch position 1 prefers phase 1, so its record is 1 * 3 + 1
      // = 4 with z 11 and ncc 0.11; reading cell-major would take record 1 * 2 + 1 = 3, whose z is
      // 10.
      matches[p * 3 + i] = match(nmi, 10.0f * p + i, 0, 0.01f * (10 * p + i));
    }
  }
  const std::vector<Phase> phases = phases_with_groups({1, 1});
  // The largest z is 12, below the default limit of 15, so these results all fail the test and are
  // stored only because each is a first write.
  store_batch_results(results, Settings{}, phases, cells, matches, 0);
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t p = i % 2;
    const uint64_t cell = cells[i];
    EXPECT_EQ(results.phase[cell], static_cast<int32_t>(p)) << i;
    EXPECT_FLOAT_EQ(results.z_score[cell], 10.0f * p + i) << i;
    EXPECT_FLOAT_EQ(results.ncc[cell], 0.01f * (10 * p + i)) << i;
  }
  for (const uint64_t untouched : {0, 2, 4, 6, 7}) EXPECT_EQ(results.phase[untouched], -1) << untouched;
}

// Looks the group up by symbol so that the test does not depend on the numbering. Groups count
// from 1, which leaves 0 to mean not found; the caller asserts on it.
uint8_t group_of(std::string_view symbol) {
  for (uint8_t g = 1; g <= kRotationGroupCount; ++g) {
    if (rotation_group_symbol(g) == symbol) return g;
  }
  return 0;
}

TEST(StoreBatchResults, OrientationReducedWithTheBestPhasesGroup) {
  const uint8_t cubic = group_of("432");
  ASSERT_NE(cubic, 0);
  const std::vector<Phase> phases = phases_with_groups({1, cubic});
  // 90° about z, given with a negative w: the identity under 432; under "1"
  // it only gets its sign made positive.
  const float h = static_cast<float>(std::sqrt(0.5));
  CellMatch turned = match(0.5f, 1);
  // A quaternion and its negative are the same rotation, so the sign change has to flip w and z
  // together to give {h, 0, 0, h}.
  turned.w = -h;
  turned.x = 0;
  turned.y = 0;
  turned.z = -h;
  struct Case {
    const char* name;
    float nmi0, nmi1;
    float want[4];
  } cases[] = {
      {"triclinic phase wins", 0.6f, 0.5f, {h, 0, 0, h}},
      {"cubic phase wins", 0.5f, 0.6f, {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    CellResults results;
    ASSERT_EQ(alloc_cell_results(results, 1), ErrorCode::None);
    CellMatch m0 = turned, m1 = turned;
    // Both copies share the same ncc and orientation, so these NMI values alone pick the winner,
    // and with it the group used for the reduction.
    m0.nmi = c.nmi0;
    m1.nmi = c.nmi1;
    const std::vector<CellMatch> matches = {m0, m1};
    const uint64_t cells[] = {0};
    store_batch_results(results, Settings{}, phases, cells, matches, 0);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(results.orientation[k], c.want[k], 1e-6) << c.name << " " << k;
  }
}

}  // namespace
}  // namespace pm
