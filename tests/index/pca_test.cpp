// The PCA basis: learning on the nickel master (events, orthonormal rows,
// captured variance against the optimum), the key that decides relearning,
// cancelling, the limits checked before any work, the Cholesky's failures,
// and matching a batch by coefficients.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "gpu/buffers.h"
#include "index/dictionary_fixtures.h"
#include "index/pca_stage.h"

namespace {

using namespace pm;
using pm_test::DictionaryTest;

// The percentage of the log line "... hold <x> % of ...".
double logged_percent(const std::string& events) {
  const size_t at = events.find(" pixels hold ");
  if (at == std::string::npos) return -1;
  return std::stod(events.substr(at + 13));
}

// Sum of the m largest eigenvalues of the symmetric n x n matrix a, by
// orthogonal iteration.
double top_eigenvalue_sum(const std::vector<double>& a, uint32_t n, uint32_t m) {
  std::vector<double> q(size_t{m} * n), z(size_t{m} * n);
  for (size_t i = 0; i < q.size(); ++i) q[i] = std::sin(0.37 * i + 1.3 * (i % 7));
  for (int it = 0; it < 300; ++it) {
    for (uint32_t c = 0; c < m; ++c) {
      for (uint32_t r = 0; r < n; ++r) {
        double s = 0;
        for (uint32_t j = 0; j < n; ++j) s += a[size_t{r} * n + j] * q[size_t{c} * n + j];
        z[size_t{c} * n + r] = s;
      }
    }
    for (uint32_t c = 0; c < m; ++c) {  // Gram-Schmidt
      double* v = &z[size_t{c} * n];
      for (uint32_t d = 0; d < c; ++d) {
        const double* u = &z[size_t{d} * n];
        double dot = 0;
        for (uint32_t j = 0; j < n; ++j) dot += u[j] * v[j];
        for (uint32_t j = 0; j < n; ++j) v[j] -= dot * u[j];
      }
      double l = 0;
      for (uint32_t j = 0; j < n; ++j) l += v[j] * v[j];
      l = std::sqrt(l);
      for (uint32_t j = 0; j < n; ++j) v[j] /= l;
    }
    q.swap(z);
  }
  double sum = 0;
  for (uint32_t c = 0; c < m; ++c) {
    for (uint32_t r = 0; r < n; ++r) {
      double s = 0;
      for (uint32_t j = 0; j < n; ++j) s += a[size_t{r} * n + j] * q[size_t{c} * n + j];
      sum += s * q[size_t{c} * n + r];
    }
  }
  return sum;
}

class Pca : public DictionaryTest {
 protected:
  void SetUp() override {
    DictionaryTest::SetUp();
    if (!add_phase(pm_test::kNickelMaster)) GTEST_SKIP() << "nickel master not found: " << pm_test::kNickelMaster;
    engine().settings.pca_components = 16;
    engine().settings.pca_epochs = 2;
  }
  Phase& phase() { return engine().phases[0]; }
  ErrorCode learn(uint32_t grid) {
    const DictionaryBatch b = batch(nullptr, nullptr);
    return pca_basis_for(engine(), phase(), grid, b);
  }
};

TEST_F(Pca, LearnsAnOrthonormalBasisNearTheOptimum) {
  set_source(20, 20);
  take_events();
  ASSERT_EQ(learn(30), ErrorCode::None) << take_error();
  const std::string events = take_events();
  // 9077 entries in chunks of 4096: the tail of 885 is skipped in both epochs.
  for (const char* done : {"\"done\":1,\"total\":6", "\"done\":2,\"total\":6", "\"done\":4,\"total\":6",
                           "\"done\":5,\"total\":6"}) {
    EXPECT_EQ(count_of(events, done), 1u) << done << "\n" << events;
  }
  EXPECT_EQ(count_of(events, "\"stage\":\"pca\""), 4u) << events;
  EXPECT_EQ(count_of(events, "dictionary components: 16 of 400 pixels hold "), 1u) << events;
  EXPECT_EQ(count_of(events, "% of 9077 patterns' variance (4 steps of Oja's rule)"), 1u) << events;

  const PcaBasis& basis = phase().dictionary.current.pca;
  ASSERT_TRUE(basis.key.valid);
  ASSERT_EQ(basis.key.k, 16u);
  const uint32_t k = 16, p = 400, m = 2048;
  const std::vector<float> w = read_back<float>(basis.basis, size_t{k} * p);
  for (uint32_t a = 0; a < k; ++a) {
    for (uint32_t c = 0; c < k; ++c) {
      double dot = 0;
      for (uint32_t i = 0; i < p; ++i) dot += double{w[a * p + i]} * w[c * p + i];
      EXPECT_NEAR(dot, a == c ? 1.0 : 0.0, 1e-4) << a << ", " << c;
    }
  }

  // The logged share is that of the first 2048 coefficient rows.
  const std::vector<float> y = read_back<float>(basis.coefficients, size_t{m} * k);
  double energy = 0;
  for (float v : y) energy += double{v} * v;
  const double percent = 100 * energy / m;
  EXPECT_NEAR(logged_percent(events), percent, 0.051);

  // Against the best k-dimensional subspace of the same simulations.
  const DictionaryBatch b = batch(nullptr, nullptr);
  ASSERT_EQ(simulate_dictionary_chunk(engine().refine, phase().masters[0], b.search, b.t0,
                                      phase().dictionary.current.dictionary, m, 0),
            ErrorCode::None);
  const std::vector<float> x = read_back<float>(engine().refine.sims, size_t{m} * p);
  std::vector<double> gram(size_t{p} * p, 0.0);
  double total = 0;
  for (uint32_t r = 0; r < m; ++r) {
    const float* row = &x[size_t{r} * p];
    for (uint32_t i = 0; i < p; ++i) {
      total += double{row[i]} * row[i];
      for (uint32_t j = 0; j < p; ++j) gram[size_t{i} * p + j] += double{row[i]} * row[j];
    }
  }
  double captured = 0;
  for (uint32_t r = 0; r < m; ++r) {
    for (uint32_t c = 0; c < k; ++c) {
      double s = 0;
      for (uint32_t i = 0; i < p; ++i) s += double{x[size_t{r} * p + i]} * w[c * p + i];
      captured += s * s;
    }
  }
  const double optimum = top_eigenvalue_sum(gram, p, k);
  EXPECT_NEAR(total / m, 1.0, 1e-4);
  EXPECT_NEAR(captured / m * 100, percent, 0.05);
  // Four steps from the random start: the decaying rate leaves the basis
  // short of the optimum (the same steps in doubles on the host reach 84 %
  // of it), far above the 4 % of a random 16 of 400 dimensions.
  EXPECT_GE(captured, 0.7 * optimum) << "captured " << captured / m << " of an optimum " << optimum / m;
}

TEST_F(Pca, KeyDecidesRelearning) {
  set_source(40, 40);
  engine().settings.binning = 2;
  engine().settings.pca_epochs = 1;
  ASSERT_EQ(learn(8), ErrorCode::None) << take_error();
  take_events();
  struct Case {
    const char* what;
    void (*change)(Engine&);
    bool relearns;
  };
  const Case cases[] = {
      {"nothing", [](Engine&) {}, false},
      {"accept_z", [](Engine& e) { e.settings.accept_z = 3; }, false},
      {"batch", [](Engine& e) { e.settings.batch = 17; }, false},
      {"pca_epochs", [](Engine& e) { e.settings.pca_epochs = 2; }, true},
      {"k", [](Engine& e) { e.settings.pca_components = 12; }, true},
      {"binning", [](Engine& e) { e.settings.binning = 4; }, true},
      {"pattern centre", [](Engine& e) { e.geometry.pc_x += 0.01; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(engine());
    ASSERT_EQ(learn(8), ErrorCode::None) << take_error();
    EXPECT_EQ(count_of(take_events(), "dictionary components:"), c.relearns ? 1u : 0u);
  }
  // Another grid relearns; the first grid's basis travels with its entry.
  ASSERT_EQ(learn(6), ErrorCode::None) << take_error();
  EXPECT_EQ(count_of(take_events(), "dictionary components:"), 1u);
  ASSERT_EQ(learn(8), ErrorCode::None) << take_error();
  EXPECT_EQ(count_of(take_events(), "dictionary components:"), 0u);
}

TEST_F(Pca, CancelLeavesTheBasisInvalidAndTheNextLearningStartsAfresh) {
  set_source(20, 20);
  ASSERT_EQ(dictionary_for(engine(), phase(), 10), ErrorCode::None);
  take_events();
  ASSERT_EQ(learn(10), ErrorCode::None) << take_error();
  const std::string first = take_events();
  phase().dictionary.current.pca.key.valid = 0;  // ask for a relearning
  std::thread([] { pm_cancel(handle()); }).join();
  EXPECT_EQ(learn(10), ErrorCode::Cancelled);
  EXPECT_FALSE(phase().dictionary.current.pca.key.valid);
  EXPECT_EQ(count_of(take_events(), "dictionary components:"), 0u);
  engine().cancel.store(false);
  ASSERT_EQ(learn(10), ErrorCode::None) << take_error();
  EXPECT_EQ(take_events(), first);
}

TEST_F(Pca, LimitsComeBeforeAnyDispatch) {
  engine().settings.pca_components = 1024;
  struct Case {
    const char* what;
    uint32_t side, grid;
  };
  // Coefficients of 73,000 entries x 1,024; a basis of 1,024 x 200^2 pixels.
  const Case cases[] = {{"coefficients", 40, 60}, {"basis", 200, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_source(c.side, c.side);
    const DictionaryBatch b = batch(nullptr, nullptr);
    ASSERT_EQ(sync_gpu(session()), ErrorCode::None);
    session().counts = GpuCounts{};
    EXPECT_EQ(pca_basis_for(engine(), phase(), c.grid, b), ErrorCode::DictionaryTooLargeForPca);
    EXPECT_EQ(session().counts.dispatches, 0u);
    EXPECT_FALSE(phase().dictionary.current.pca.key.valid);
  }
}

TEST_F(Pca, NearestEntryIsThePatternsOwnEntry) {
  set_source(20, 20);
  engine().settings.pca_components = 256;
  ASSERT_EQ(learn(10), ErrorCode::None) << take_error();
  // Patterns: standardised simulations of entries spread over the dictionary.
  const DictionaryEntry& entry = phase().dictionary.current;
  const uint32_t n = 37, p = 400;
  const DictionaryBatch probe = batch(nullptr, nullptr);
  ASSERT_EQ(simulate_dictionary_chunk(engine().refine, phase().masters[0], probe.search, probe.t0, entry.dictionary,
                                      n * 9, 0),
            ErrorCode::None);
  const std::vector<float> all = read_back<float>(engine().refine.sims, size_t{n} * 9 * p);
  std::vector<float> exp;
  for (uint32_t e = 0; e < n; ++e) exp.insert(exp.end(), all.begin() + size_t{9 * e} * p, all.begin() + size_t{9 * e + 1} * p);
  exp.insert(exp.end() - p, p, std::numeric_limits<float>::quiet_NaN());  // pattern n - 1 replaced by NaNs
  exp.resize(size_t{n} * p);
  BufferSlot patterns, items;
  ensure_buffer(session(), patterns, exp.size() * 4);
  write_buffer(session(), patterns.index, exp.data(), exp.size() * 4);
  std::vector<float> item_floats(size_t{n} * 4, 0.0f);
  ensure_buffer(session(), items, item_floats.size() * 4);
  write_buffer(session(), items.index, item_floats.data(), item_floats.size() * 4);
  const DictionaryBatch b = batch(&patterns, &items);
  ASSERT_EQ(pca_search(engine(), phase(), n, b), ErrorCode::None);
  const std::vector<uint32_t> best = read_back<uint32_t>(engine().refine.best, size_t{n} * 2);
  uint32_t same = 0;
  for (uint32_t e = 0; e + 1 < n; ++e) same += best[2 * e + 1] == 9 * e;
  EXPECT_EQ(same, n - 1);
  EXPECT_EQ(best[2 * (n - 1) + 1], 0u);  // the NaN pattern keeps entry 0
  release_buffer_slot(session(), patterns);
  release_buffer_slot(session(), items);
}

TEST_F(Pca, FlatMasterGivesFiniteZeroShares) {
  clear_phases(engine());
  if (!add_phase(pm_test::kFlatMaster)) GTEST_SKIP() << "flat master not found: " << pm_test::kFlatMaster;
  set_source(20, 20);
  take_events();
  ASSERT_EQ(learn(10), ErrorCode::None) << take_error();
  EXPECT_EQ(count_of(take_events(), "pixels hold 0.0 % of"), 1u);
}

TEST(PcaCholesky, DegenerateAndJitteredGrams) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> g;
    bool ok;
  };
  const Case cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, true},
      {"rank one: the jitter makes it positive", {1, 1, 1, 1, 1, 1, 1, 1, 1}, true},
      {"trace 0", {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"NaN on the diagonal", {1, 0, 0, 0, nan, 0, 0, 0, 1}, false},
      {"negative definite", {-1, 0, 0, 0, -1, 0, 0, 0, -1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::vector<float>> inv = inverse_cholesky(c.g, 3);
    ASSERT_EQ(inv.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(inv.error(), ErrorCode::PcaBasisDegenerate);
      continue;
    }
    for (float v : inv.value()) EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(inv.value()[1], 0.0f);  // zero above the diagonal
  }
  Result<std::vector<float>> id = inverse_cholesky(cases[0].g, 3);
  EXPECT_EQ(id.value(), cases[0].g);
  // L^-1 of [[4, 2], [2, 5]]: L = [[2, 0], [1, 2]].
  Result<std::vector<float>> two = inverse_cholesky({4, 2, 2, 5}, 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two.value(), (std::vector<float>{0.5f, 0.0f, -0.25f, 0.5f}));
}

}  // namespace
