// CPU references for the preprocessing tests, in doubles from the
// definitions: Gaussians renormalised over the pixels inside the image,
// contrast stretch, masked normalisation, and CLAHE (in floats, as the GPU
// computes it).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace pm_test {

using Image = std::vector<double>;

// Blur of n images of h × w by a Gaussian of sigma carried to `radius` pixels
// each way; every output pixel divides by the weight of the taps inside.
inline Image gaussian_blur(const Image& in, uint32_t n, uint32_t h, uint32_t w, double sigma, int radius) {
  std::vector<double> g(2 * radius + 1);
  for (int d = -radius; d <= radius; ++d) g[d + radius] = std::exp(-d * d / (2 * sigma * sigma));
  Image rows(in.size()), out(in.size());
  for (uint64_t line = 0; line < uint64_t{n} * h; ++line) {
    for (int c = 0; c < static_cast<int>(w); ++c) {
      double s = 0, wt = 0;
      for (int d = std::max(-radius, -c); d <= std::min(radius, static_cast<int>(w) - 1 - c); ++d) {
        s += g[d + radius] * in[line * w + c + d];
        wt += g[d + radius];
      }
      rows[line * w + c] = s / wt;
    }
  }
  for (uint32_t b = 0; b < n; ++b) {
    for (int r = 0; r < static_cast<int>(h); ++r) {
      for (uint32_t c = 0; c < w; ++c) {
        double s = 0, wt = 0;
        for (int d = std::max(-radius, -r); d <= std::min(radius, static_cast<int>(h) - 1 - r); ++d) {
          s += g[d + radius] * rows[(uint64_t{b} * h + r + d) * w + c];
          wt += g[d + radius];
        }
        out[(uint64_t{b} * h + r) * w + c] = s / wt;
      }
    }
  }
  return out;
}

inline Image gaussian_cut_3(const Image& in, uint32_t n, uint32_t h, uint32_t w, double sigma) {
  return gaussian_blur(in, n, h, w, sigma, std::max(static_cast<int>(std::ceil(3 * sigma)), 1));
}

inline Image gaussian_6(const Image& in, uint32_t n, uint32_t h, uint32_t w, double sigma) {
  return gaussian_blur(in, n, h, w, sigma, static_cast<int>(std::ceil(6 * sigma)));
}

inline void stretch(Image& img, uint32_t n, uint64_t px) {
  for (uint32_t b = 0; b < n; ++b) {
    auto first = img.begin() + b * px, last = first + px;
    const double lo = *std::min_element(first, last), hi = *std::max_element(first, last);
    const double k = 1 / std::max(hi - lo, 1e-20);
    for (auto it = first; it != last; ++it) *it = (*it - lo) * k;
  }
}

struct Mask {
  double row = 0, col = 0, radius2 = 0;
  bool inside(uint32_t r, uint32_t c) const {
    return radius2 <= 0 || (r - row) * (r - row) + (c - col) * (c - col) <= radius2;
  }
};

// Zero mean and unit norm under the mask, zero outside.
inline void normalize(Image& img, uint32_t n, uint32_t h, uint32_t w, const Mask& mask) {
  const uint64_t px = uint64_t{h} * w;
  for (uint32_t b = 0; b < n; ++b) {
    double sum = 0, count = 0;
    for (uint64_t i = 0; i < px; ++i)
      if (mask.inside(i / w, i % w)) sum += img[b * px + i], count += 1;
    const double mean = sum / std::max(count, 1.0);
    double ss = 0;
    for (uint64_t i = 0; i < px; ++i) {
      double& v = img[b * px + i];
      v = mask.inside(i / w, i % w) ? v - mean : 0;
      ss += v * v;
    }
    const double k = 1 / std::sqrt(std::max(ss, 1e-30));
    for (uint64_t i = 0; i < px; ++i) img[b * px + i] *= k;
  }
}

// Contrast-limited adaptive histogram equalisation of stretched images, in
// floats: tiles² histograms over the image padded by reflection at the top
// and left, clipped and redistributed, then mapped through the four nearest
// tiles. `near_boundary` marks pixels whose level position lies within 1e-6
// of a level boundary, where float rounding may pick either level (0, which
// the stretch gives exactly, is not excused).
inline std::vector<float> clahe(const std::vector<float>& in, uint32_t n, uint32_t h, uint32_t w, uint32_t tiles,
                                uint32_t bins, float clip, std::vector<bool>* near_boundary) {
  const uint32_t pad_h = (tiles - h % tiles) % tiles, pad_w = (tiles - w % tiles) % tiles;
  const uint32_t ph = h + pad_h, pw = w + pad_w, th = ph / tiles, tw = pw / tiles;
  auto reflect = [](int i, int m, int pad) {
    if (m <= 1) return 0;
    int x = std::abs(i - pad);
    if (x >= m) x = 2 * m - 2 - x;
    return std::clamp(x, 0, m - 1);
  };
  const uint64_t px = uint64_t{h} * w;
  std::vector<float> out(in.size());
  if (near_boundary) near_boundary->assign(in.size(), false);
  for (uint32_t b = 0; b < n; ++b) {
    std::vector<std::vector<float>> cdf(tiles * tiles, std::vector<float>(bins));
    std::vector<std::vector<uint32_t>> hist(tiles * tiles, std::vector<uint32_t>(bins));
    for (uint32_t y = 0; y < ph; ++y) {
      for (uint32_t x = 0; x < pw; ++x) {
        const float v = std::clamp(in[b * px + reflect(y, h, pad_h) * w + reflect(x, w, pad_w)], 0.0f, 1.0f);
        const uint32_t level = static_cast<uint32_t>(std::clamp(v * (bins - 1), 0.0f, float(bins - 1)));
        hist[(y / th) * tiles + x / tw][level] += 1;
      }
    }
    const float voxels = static_cast<float>(th * tw);
    const float limit = std::max(clip * voxels / bins, 1.0f);
    for (uint32_t t = 0; t < tiles * tiles; ++t) {
      float kept = 0;
      for (uint32_t c : hist[t]) kept += std::min(float(c), limit);
      const float cut = voxels - kept;
      const float rest = std::trunc(cut - bins * std::floor(cut / bins));
      const float share = (cut - rest) / bins;
      float sum = 0;
      for (uint32_t i = 0; i < bins; ++i) {
        sum += std::min(float(hist[t][i]), limit) + share + (float(i) < rest ? 1.0f : 0.0f);
        cdf[t][i] = std::clamp(sum / voxels, 0.0f, 1.0f);
      }
    }
    for (uint32_t r = 0; r < h; ++r) {
      for (uint32_t c = 0; c < w; ++c) {
        const uint64_t i = b * px + uint64_t{r} * w + c;
        const float v = std::clamp(in[i], 0.0f, 1.0f);
        const float gy = (r + 0.5f) / h * (tiles - 1), gx = (c + 0.5f) / w * (tiles - 1);
        const uint32_t y0 = uint32_t(std::floor(gy)), x0 = uint32_t(std::floor(gx));
        const uint32_t y1 = std::min(y0 + 1, tiles - 1), x1 = std::min(x0 + 1, tiles - 1);
        const float fy = gy - y0, fx = gx - x0;
        const float bf = v * (bins - 1);
        const float b0f = std::clamp(std::floor(bf), 0.0f, float(bins - 2));
        const uint32_t b0 = uint32_t(b0f);
        const float fb = bf - b0f;
        auto map = [&](uint32_t tile) { return cdf[tile][b0] + (cdf[tile][b0 + 1] - cdf[tile][b0]) * fb; };
        const float top = map(y0 * tiles + x0) + (map(y0 * tiles + x1) - map(y0 * tiles + x0)) * fx;
        const float bottom = map(y1 * tiles + x0) + (map(y1 * tiles + x1) - map(y1 * tiles + x0)) * fx;
        out[i] = top + (bottom - top) * fy;
        if (near_boundary) (*near_boundary)[i] = v != 0 && std::fabs(bf - std::round(bf)) < 1e-6f * (bins - 1) + 1e-6f;
      }
    }
  }
  return out;
}

inline double max_abs_diff(const std::vector<float>& a, const Image& b) {
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// Root mean square of a − b relative to the root mean square of b.
inline double relative_rms(const std::vector<float>& a, const Image& b) {
  double d = 0, s = 0;
  for (size_t i = 0; i < a.size(); ++i) d += (a[i] - b[i]) * (a[i] - b[i]), s += b[i] * b[i];
  return std::sqrt(d / s);
}

}  // namespace pm_test
