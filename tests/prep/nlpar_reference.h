// A plain reference of the neighbour averaging in doubles, over the whole
// map at once, and the two-grain pattern sets the averaging tests use.
// Kept free of library types so the interface tests can use it too.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace nlpar_ref {

struct MapPatterns {
  uint32_t rows = 0, cols = 0, h = 0, w = 0;
  std::vector<float> values;  // rows × cols patterns of h × w
  const float* pattern(uint64_t cell) const { return values.data() + cell * h * w; }
};

// Two grains split by a slanted boundary, each a smooth band pattern of its
// own, plus seeded Gaussian noise of deviation `noise`.
inline MapPatterns two_grains(uint32_t rows, uint32_t cols, uint32_t h, uint32_t w, double noise, uint64_t seed) {
  MapPatterns m{rows, cols, h, w, std::vector<float>(uint64_t{rows} * cols * h * w)};
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0, 1);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      const bool second = 2 * c + r > cols;
      float* out = m.values.data() + (uint64_t{r} * cols + c) * h * w;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          const double band = second ? std::sin(0.7 * x + 0.3 * y) : std::cos(0.4 * y - 0.5 * x);
          out[y * w + x] = static_cast<float>(100 + 40 * band + noise * normal(rng));
        }
      }
    }
  }
  return m;
}

// Offsets as (dy, dx); shares are kept by the offset of the stored pattern.
using Offset = std::pair<int, int>;
using Shares = std::map<Offset, double>;

struct Result {
  std::vector<std::vector<double>> averaged;  // per map cell
  std::vector<Shares> shares;                 // per map cell, final
  std::vector<double> sigma2;                 // per map cell
};

// Averages every cell of the map with radius R, I passes and lambda. A
// distance that is not finite weighs 0 and is skipped by the noise estimate.
inline Result average(const MapPatterns& m, int R, int I, double lambda) {
  const int rows = static_cast<int>(m.rows), cols = static_cast<int>(m.cols);
  const uint64_t cells = m.values.size() / (uint64_t{m.h} * m.w);
  const uint64_t px = uint64_t{m.h} * m.w;
  auto inside = [&](int r, int c) { return r >= 0 && c >= 0 && r < rows && c < cols; };
  auto distance = [&](const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0;
    for (uint64_t p = 0; p < px; ++p) s += (a[p] - b[p]) * (a[p] - b[p]);
    return s / static_cast<double>(px);
  };
  Result out;
  std::vector<std::vector<double>> x(cells);
  for (uint64_t c = 0; c < cells; ++c) x[c].assign(m.pattern(c), m.pattern(c) + px);
  std::vector<Shares> shares(cells, Shares{{{0, 0}, 1.0}});
  out.sigma2.assign(cells, 0);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      bool found = false;
      double least = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if ((dy == 0 && dx == 0) || !inside(r + dy, c + dx)) continue;
          const double d = distance(x[r * cols + c], x[(r + dy) * cols + c + dx]);
          if (!std::isfinite(d)) continue;
          if (!found || d < least) least = d;
          found = true;
        }
      }
      out.sigma2[r * cols + c] = 0.5 * std::max(least, 0.0);
    }
  }
  for (int pass = 0; pass < I; ++pass) {
    std::vector<std::vector<double>> next(cells, std::vector<double>(px, 0));
    std::vector<Shares> next_shares(cells);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const int cell = r * cols + c;
        std::vector<std::pair<Offset, double>> wts;
        double total = 1;
        for (int dy = -R; dy <= R; ++dy) {
          for (int dx = -R; dx <= R; ++dx) {
            if (dy == 0 && dx == 0) continue;
            if (!inside(r + dy, c + dx)) continue;
            const int j = (r + dy) * cols + c + dx;
            const double d = distance(x[cell], x[j]);
            double w = 0;
            if (std::isfinite(d)) {
              // Noise of the difference from the shares of both averages.
              double e = 0;
              Shares diff = shares[cell];
              for (const auto& [u, s] : shares[j]) diff[{u.first + dy, u.second + dx}] -= s;
              for (const auto& [u, s] : diff) {
                if (inside(r + u.first, c + u.second)) e += s * s * out.sigma2[(r + u.first) * cols + c + u.second];
              }
              if (d <= e) {
                w = 1;
              } else if (e > 0) {
                w = std::exp(-std::sqrt(px / 2.0) * (d / e - 1) / (lambda * lambda));
              }
            }
            wts.push_back({{dy, dx}, w});
            total += w;
          }
        }
        wts.push_back({{0, 0}, 1.0});
        for (auto& [o, w] : wts) {
          w /= total;
          if (w == 0) continue;
          const int j = (r + o.first) * cols + c + o.second;
          for (uint64_t p = 0; p < px; ++p) next[cell][p] += w * x[j][p];
          for (const auto& [u, s] : shares[j]) next_shares[cell][{u.first + o.first, u.second + o.second}] += w * s;
        }
      }
    }
    x = std::move(next);
    shares = std::move(next_shares);
  }
  out.averaged = std::move(x);
  out.shares = std::move(shares);
  return out;
}

}  // namespace nlpar_ref
