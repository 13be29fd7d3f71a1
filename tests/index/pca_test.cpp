// The PCA basis: learning on the nickel master (events, orthonormal rows,
// captured variance against the optimum), the key that decides relearning,
// cancelling, the limits checked before any work, the Cholesky's failures,
// and matching a batch by coefficients.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/random.h"
#include "gpu/buffers.h"
#include "gpu/dispatch.h"
#include "gpu/pipelines.h"
#include "gpu/shaders.h"
#include "gpu/submit.h"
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

// Rows of w (k x p) made orthonormal in place by Gram-Schmidt, in doubles:
// the same span as the Cholesky rotation of the learning.
void orthonormalize_rows(std::vector<double>& w, uint32_t k, uint32_t p) {
  for (uint32_t c = 0; c < k; ++c) {
    double* v = &w[size_t{c} * p];
    for (uint32_t d = 0; d < c; ++d) {
      const double* u = &w[size_t{d} * p];
      double dot = 0;
      for (uint32_t i = 0; i < p; ++i) dot += u[i] * v[i];
      for (uint32_t i = 0; i < p; ++i) v[i] -= dot * u[i];
    }
    double l = 0;
    for (uint32_t i = 0; i < p; ++i) l += v[i] * v[i];
    l = std::sqrt(l);
    for (uint32_t i = 0; i < p; ++i) v[i] /= l;
  }
}

// Sum of the m largest eigenvalues of the symmetric n x n matrix a, by
// orthogonal iteration (the sum of the Rayleigh quotients converges fast).
double top_eigenvalue_sum(const std::vector<double>& matrix, uint32_t n, uint32_t m) {
  const double* a = matrix.data();
  std::vector<double> qs(size_t{m} * n), zs(size_t{m} * n);
  for (size_t i = 0; i < qs.size(); ++i) qs[i] = std::sin(0.37 * i + 1.3 * (i % 7));
  double sum = 0;
  for (int it = 0; it < 80; ++it) {
    double* q = qs.data();
    double* z = zs.data();
    sum = 0;
    for (uint32_t c = 0; c < m; ++c) {
      for (uint32_t r = 0; r < n; ++r) {
        const double* row = a + size_t{r} * n;
        const double* v = q + size_t{c} * n;
        double s = 0;
        for (uint32_t j = 0; j < n; ++j) s += row[j] * v[j];
        z[size_t{c} * n + r] = s;
        sum += s * v[r];
      }
    }
    orthonormalize_rows(zs, m, n);
    qs.swap(zs);
  }
  return sum;  // of the Rayleigh quotients of the last orthonormal set
}

class Pca : public DictionaryTest {
 protected:
  void SetUp() override {
    DictionaryTest::SetUp();
    PM_SAMPLE(master, pm_test::kNickelMaster);
    ASSERT_TRUE(add_phase(master)) << take_error();
    engine().settings.pca_components = 16;
    engine().settings.pca_epochs = 2;
  }
  Phase& phase() { return engine().phases[0]; }
  ErrorCode learn(uint32_t grid) {
    const DictionaryBatch b = batch(nullptr, nullptr);
    return pca_basis_for(engine(), phase(), grid, b);
  }
};

// Energy of the m rows of x (m x p) in the span of the k orthonormal rows w.
template <class T>
double captured_energy(const std::vector<float>& x, uint32_t m, const std::vector<T>& w, uint32_t k, uint32_t p) {
  double captured = 0;
  for (uint32_t r = 0; r < m; ++r) {
    for (uint32_t c = 0; c < k; ++c) {
      double s = 0;
      for (uint32_t i = 0; i < p; ++i) s += double{x[size_t{r} * p + i]} * double(w[size_t{c} * p + i]);
      captured += s * s;
    }
  }
  return captured;
}

TEST_F(Pca, LearnsAnOrthonormalBasisNearTheOptimum) {
  // The share of the optimum that four steps reach depends on how fast the
  // simulations' spectrum falls: near-white at the default smoothing of 0.3
  // detector pixels (16 of 400 components hold 14 % at best), smooth at 1.
  // Either way the learning must match the same steps replayed in doubles
  // from the same random start.
  struct Case {
    double master_smooth;
    double floor;  // least share of the optimum
  };
  const Case cases[] = {{0.3, 0.7}, {1.0, 0.95}};
  set_source(20, 20);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.master_smooth);
    engine().settings.master_smooth = tc.master_smooth;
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
    const uint32_t k = 16, p = 400, m = 2048, chunk = 4096;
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
    EXPECT_NEAR(logged_percent(events), 100 * energy / m, 0.051);

    // The two chunks the learning used, as simulated.
    const DictionaryBatch b = batch(nullptr, nullptr);
    std::vector<float> x;
    for (uint32_t f : {0u, chunk}) {
      ASSERT_EQ(simulate_dictionary_chunk(engine().refine, phase().masters[0], b.search, b.t0,
                                          phase().dictionary.current.dictionary, chunk, f),
                ErrorCode::None);
      const std::vector<float> part = read_back<float>(engine().refine.sims, size_t{chunk} * p);
      x.insert(x.end(), part.begin(), part.end());
    }

    // The best k-dimensional subspace of the first m simulations.
    std::vector<double> gram(size_t{p} * p, 0.0);
    double total = 0;
    for (uint32_t r = 0; r < m; ++r) {
      const float* row = &x[size_t{r} * p];
      for (uint32_t i = 0; i < p; ++i) {
        total += double{row[i]} * row[i];
        double* g = &gram[size_t{i} * p];
        for (uint32_t j = i; j < p; ++j) g[j] += double{row[i]} * row[j];
      }
    }
    for (uint32_t i = 0; i < p; ++i) {
      for (uint32_t j = 0; j < i; ++j) gram[size_t{i} * p + j] = gram[size_t{j} * p + i];
    }
    const double optimum = top_eigenvalue_sum(gram, p, k);
    EXPECT_NEAR(total / m, 1.0, 1e-4);

    // The same four steps in doubles: two epochs of the chunks at 0 and 4096.
    RandomGenerator rng = RandomGenerator::from_state(0xd1505bc9e697b547, 0x1df866e4a3a9897f, 0xf2ba79995a3dbd21,
                                                      0xa83ac51ae594d07b);
    std::vector<double> model(size_t{k} * p);
    for (double& v : model) v = static_cast<float>(rng.normal());
    orthonormalize_rows(model, k, p);
    uint32_t t = 0;
    for (int epoch = 0; epoch < 2; ++epoch) {
      for (uint32_t f : {0u, chunk}) {
        std::vector<double> next = model;
        const double eta = 16.0 * k / (1.0 + t / 8.0) / chunk;
        for (uint32_t r = 0; r < chunk; ++r) {
          const float* row = &x[size_t{f + r} * p];
          for (uint32_t c = 0; c < k; ++c) {
            double yc = 0;
            for (uint32_t i = 0; i < p; ++i) yc += row[i] * model[size_t{c} * p + i];
            for (uint32_t i = 0; i < p; ++i) next[size_t{c} * p + i] += eta * yc * row[i];
          }
        }
        model.swap(next);
        orthonormalize_rows(model, k, p);
        ++t;
      }
    }
    const double learned = captured_energy(x, m, w, k, p) / optimum;
    const double replayed = captured_energy(x, m, model, k, p) / optimum;
    std::printf("master_smooth %.1f: %.1f %% of the optimum (%.1f %% replayed in doubles); the optimum holds %.1f %%\n",
                tc.master_smooth, 100 * learned, 100 * replayed, 100 * optimum / m);
    EXPECT_NEAR(learned, replayed, 0.01);
    EXPECT_GE(learned, tc.floor);
  }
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

TEST_F(Pca, NearestTiesTakeTheSmallerEntry) {
  // A hand-made basis of the first pixels and coefficients that are zero
  // but for equal best rows. An invocation scores blocks of 16 entries, in
  // two halves of 1,024 entries, and a workgroup takes 2,048: ties within a
  // block, across invocations, across the halves, across tiles and on both
  // sides of a tile's end. Six components take the kernel that reads rows
  // by single floats, eight the one that reads them by four.
  set_source(20, 20);
  ASSERT_EQ(dictionary_for(engine(), phase(), 20), ErrorCode::None);
  DictionaryEntry& entry = phase().dictionary.current;
  struct Case {
    std::vector<uint32_t> equal;  // entries holding the pattern's own unit vector
    uint32_t want;
  };
  const Case cases[] = {{{300, 301, 7}, 7}, {{513, 258}, 258},          {{1030, 1029}, 1029}, {{1028, 4}, 4},
                        {{2100, 2049, 100}, 100}, {{2048, 2047}, 2047}, {{2400, 5}, 5},     {{1024, 1023}, 1023}};
  const uint32_t p = 400, entries = static_cast<uint32_t>(entry.count());
  ASSERT_GT(entries, 2400u);
  for (const uint32_t k : {6u, 8u}) {
    SCOPED_TRACE(std::to_string(k) + " components");
    std::vector<float> coefficients(size_t{entries} * k, 0.0f), w(size_t{k} * p, 0.0f);
    for (uint32_t c = 0; c < k; ++c) {
      w[size_t{c} * p + c] = 1;
      for (uint32_t d : cases[c].equal) coefficients[size_t{d} * k + c] = 0.5f;
    }
    PcaBasis& basis = entry.pca;
    ensure_buffer(session(), basis.basis, w.size() * 4);
    write_buffer(session(), basis.basis.index, w.data(), w.size() * 4);
    ensure_buffer(session(), basis.coefficients, coefficients.size() * 4);
    write_buffer(session(), basis.coefficients.index, coefficients.data(), coefficients.size() * 4);
    basis.key.valid = 1;
    basis.key.k = k;
    // Twenty patterns over two tiles of sixteen: pattern e points along e mod k.
    const uint32_t n = 20;
    std::vector<float> exp(size_t{n} * p, 0.0f), item_floats(size_t{n} * 4, 0.0f);
    for (uint32_t e = 0; e < n; ++e) exp[size_t{e} * p + e % k] = 1;
    BufferSlot patterns, items;
    ensure_buffer(session(), patterns, exp.size() * 4);
    write_buffer(session(), patterns.index, exp.data(), exp.size() * 4);
    ensure_buffer(session(), items, item_floats.size() * 4);
    write_buffer(session(), items.index, item_floats.data(), item_floats.size() * 4);
    const DictionaryBatch b = batch(&patterns, &items);
    ASSERT_EQ(pca_search(engine(), phase(), n, b), ErrorCode::None);
    const std::vector<uint32_t> best = read_back<uint32_t>(engine().refine.best, size_t{n} * 2);
    for (uint32_t e = 0; e < n; ++e) {
      EXPECT_EQ(best[2 * e + 1], cases[e % k].want) << "pattern " << e;
      float score;
      std::memcpy(&score, &best[2 * e], 4);
      EXPECT_EQ(score, 0.5f) << "pattern " << e;
    }
    release_buffer_slot(session(), patterns);
    release_buffer_slot(session(), items);
  }
}

TEST_F(Pca, FlatMasterGivesFiniteZeroShares) {
  clear_phases(engine());
  PM_SAMPLE(master, pm_test::kFlatMaster);
  ASSERT_TRUE(add_phase(master)) << take_error();
  set_source(20, 20);
  take_events();
  ASSERT_EQ(learn(10), ErrorCode::None) << take_error();
  EXPECT_EQ(count_of(take_events(), "pixels hold 0.0 % of"), 1u);
}

TEST_F(Pca, KernelsAtBlockEdgesMatchTheHost) {
  // project, accumulate, gram and rotate work on blocks of rows and
  // columns (4, 8 or 16): sizes that are not multiples of them must neither
  // read nor write past their ends. Pixel and component counts that are
  // multiples of four take the kernels that read rows by four.
  struct Case {
    uint32_t n, k, p;
  };
  const Case cases[] = {{5, 6, 13}, {8, 4, 16}, {2, 1, 3}, {9, 7, 401}, {17, 33, 70}, {17, 36, 76}, {3, 20, 44}, {6, 5, 24}};
  GpuSession& s = session();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " rows, " + std::to_string(c.k) + " components, " + std::to_string(c.p) +
                 " pixels");
    std::vector<float> x(size_t{c.n} * c.p), w(size_t{c.k} * c.p);
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(0.7 * i + 0.3));
    // Random rows: well conditioned, so the orthonormal rows are well defined.
    RandomGenerator rng = RandomGenerator::from_state(1, 2, 3, 4);
    for (float& v : w) v = static_cast<float>(rng.normal());
    // A guard float past every output: the kernels must leave it alone.
    const float guard = 12345.0f;
    BufferSlot xs, ws, ys, outs;
    ensure_buffer(s, xs, x.size() * 4);
    ensure_buffer(s, ws, w.size() * 4);
    ensure_buffer(s, ys, (size_t{c.n} * c.k + 1) * 4);
    ensure_buffer(s, outs, (w.size() + 1) * 4);
    write_buffer(s, xs.index, x.data(), x.size() * 4);
    write_buffer(s, ws.index, w.data(), w.size() * 4);
    std::vector<float> guards(w.size() + 1, guard);
    write_buffer(s, ys.index, guards.data(), (size_t{c.n} * c.k + 1) * 4);
    write_buffer(s, outs.index, guards.data(), guards.size() * 4);

    PcaP params;
    params.n = c.n;
    params.p = c.p;
    params.k = c.k;
    pca_project(engine().pca, params, xs, ws, ys);
    const std::vector<float> y = read_back<float>(ys, size_t{c.n} * c.k + 1);
    for (uint32_t r = 0; r < c.n; ++r) {
      for (uint32_t m = 0; m < c.k; ++m) {
        double want = 0;
        for (uint32_t i = 0; i < c.p; ++i) want += double{x[size_t{r} * c.p + i]} * w[size_t{m} * c.p + i];
        EXPECT_NEAR(y[size_t{r} * c.k + m], want, 1e-4 * c.p) << "Y " << r << ", " << m;
      }
    }
    EXPECT_EQ(y.back(), guard);

    params.eta[0] = 0.25f;
    pca_accumulate(engine().pca, params, xs, ws, ys, outs);
    const std::vector<float> out = read_back<float>(outs, w.size() + 1);
    for (uint32_t m = 0; m < c.k; ++m) {
      for (uint32_t i = 0; i < c.p; ++i) {
        double want = w[size_t{m} * c.p + i];
        for (uint32_t r = 0; r < c.n; ++r) want += 0.25 * y[size_t{r} * c.k + m] * x[size_t{r} * c.p + i];
        EXPECT_NEAR(out[size_t{m} * c.p + i], want, 1e-4 * c.p) << "W " << m << ", " << i;
      }
    }
    EXPECT_EQ(out.back(), guard);

    // gram and rotate: the scratch rows made orthonormal into the target.
    PcaStage& stage = engine().pca;
    ensure_buffer(s, stage.scratch, w.size() * 4);
    write_buffer(s, stage.scratch.index, w.data(), w.size() * 4);
    write_buffer(s, outs.index, guards.data(), guards.size() * 4);
    ASSERT_EQ(orthonormalize_pca_basis(stage, outs, c.k, c.p), ErrorCode::None);
    const std::vector<float> q = read_back<float>(outs, w.size() + 1);
    std::vector<double> model(w.begin(), w.end());
    orthonormalize_rows(model, c.k, c.p);
    for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(q[i], model[i], 1e-4) << "row " << i / c.p;
    EXPECT_EQ(q.back(), guard);
    for (BufferSlot* slot : {&xs, &ws, &ys, &outs}) release_buffer_slot(s, *slot);
  }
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
