/*
 * Holds the host side of the chance level: which cells are sampled, how scores become a median and
 * a spread, and which key tells whether stored values still apply. A computation picks its cells
 * with chance_sample and hands each phase's scores to chance_statistics. The key combines the
 * masked settings, the geometry and the master generations, so stored values go stale when an
 * unmasked setting, the geometry or a master changes.
 */
#include "index/chance_level.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/settings_json.h"
#include "engine/wyhash.h"
#include "gpu/buffers.h"

namespace pm {

void release_chance_level(GpuSession& session, ChanceLevel& chance) {
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  std::vector<float>().swap(chance.median);
  std::vector<float>().swap(chance.spread);
  chance.key = 0;
  release_buffer_slot(session, chance.scores);
}

void chance_sample(std::span<const uint64_t> list, uint64_t* out) {
  const uint64_t length = list.size();
  const uint64_t n = chance_sample_size(length);
  for (uint64_t k = 0; k < n; ++k) {
    // (2k + 1)·L can pass 64 bits: split L by 2n first.
    const uint64_t odd = 2 * k + 1, q = length / (2 * n), r = length % (2 * n);
    // For L = 1000 and n = 256, q is 1 and r is 488: k = 0 picks index 1, and k = 255 picks 511 +
    // 487 = 998. Both odd and r stay below 512, so their product cannot overflow.
    out[k] = list[odd * q + odd * r / (2 * n)];
  }
}

namespace {

// Ascending, NaN last: a total order, whatever the scores hold.
void sort_scores(std::span<float> values) {
  // NaN breaks the strict ordering std::sort requires, so NaN values are moved behind the numbers
  // and left out of the sort.
  auto numbers_end = std::partition(values.begin(), values.end(), [](float v) { return !std::isnan(v); });
  std::sort(values.begin(), numbers_end);
}

}  // namespace

ChanceStats chance_statistics(std::span<float> scores) {
  const size_t middle = scores.size() / 2;  // 4n of 8n: the upper middle value
  sort_scores(scores);
  ChanceStats stats;
  stats.median = scores[middle];
  // The scores are replaced by their deviations from the median, so the caller's values are gone
  // afterwards. Deviations are not in order, hence the second sort.
  for (float& v : scores) v = std::fabs(v - stats.median);
  sort_scores(scores);
  // The factor makes the median absolute deviation match the standard deviation of normally
  // distributed scores.
  const float spread = 1.4826f * scores[middle];
  stats.spread = spread >= 1e-6f ? spread : 1e-6f;  // NaN too
  return stats;
}

// A setting not reset here stays in the key. One that affects the patterns, the simulations or
// their scores must not be added, or stale values would be taken as valid.
Settings chance_key_settings(const Settings& settings) {
  Settings s = settings;
  s.accept_nmi = 0;
  s.accept_z = 0;
  s.accept_step_deg = 0;
  s.ipf_colors = IpfColors::Classic;
  s.ipf_lightness = 0;
  s.ipf_gray = 0;
  s.refine = false;
  s.refine_iters = 0;
  s.refine_step = 0;
  s.refine_pixels = 0;
  s.pc_steps = 0;
  s.pc_span = 0;
  s.pc_steps_z = 0;
  s.pc_span_z = 0;
  s.pc_vote = PcVote::Ballots;
  s.pc_top_k = 0;
  s.pc_gate = 0;
  s.pc_kde_sigma = 0;
  s.pc_inlier_radius = 0;
  s.pc_nms = 0;
  s.pc_z_min = 0;
  s.pc_levels = 0;
  s.pc_shrink = 0;
  s.pose_grid = 0;
  s.pose_iters = 0;
  s.pose_x = false;
  s.pose_y = false;
  s.pose_z = false;
  s.pose_tilt = false;
  s.pose_swing = false;
  s.pose_twist = false;
  s.pose_scale = false;
  s.toy_seed = 0;
  s.toy_rows = 0;
  s.toy_cols = 0;
  s.toy_grains = 0;
  s.toy_spread_deg = 0;
  s.toy_blank = 0;
  s.toy_height = 0;
  s.toy_width = 0;
  s.toy_contrast = 1.0;
  s.toy_background_sigma = 0;
  s.toy_counts = 0;
  s.toy_noise_seed = 0;
  s.fit_grid = 0;
  s.fit_bandwidth = 0;
  s.pca_components = 0;
  s.pca_epochs = 0;
  s.bandwidth = 0;
  s.dict_grid = 0;
  s.method = IndexMethod::Spherical;
  s.sweeps = 0;
  s.sweep_bandwidth = 0;
  s.sweep_dict_grid = 0;
  s.sweep_method = SweepMethod::Same;
  s.batch = 0;
  s.tile_mb = 0;
  s.wg_fft = 0;
  s.wg_refine = 0;
  return s;
}

Result<uint64_t> chance_key(const Settings& settings, const Geometry& geometry,
                            std::span<const std::array<uint32_t, 2>> master_generations) {
  Result<std::string> text = settings_to_json(chance_key_settings(settings));
  if (!text.ok()) return text.error();
  std::string bytes;
  try {
    bytes = std::move(text.value());
    const size_t head = bytes.size();
    // Each phase adds 8 bytes, two 32-bit generations: two phases add 16.
    bytes.resize(head + sizeof(PmGeometry) + 8 * master_generations.size());
    PmGeometry record;
    geometry_to_record(geometry, record);
    std::memcpy(&bytes[head], &record, sizeof record);
    char* at = &bytes[head + sizeof record];
    for (const std::array<uint32_t, 2>& g : master_generations) {
      for (const uint32_t v : g) {  // little-endian, variant 0 first
        for (int b = 0; b < 4; ++b) *at++ = static_cast<char>((v >> (8 * b)) & 0xff);
      }
    }
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  } catch (const std::length_error&) {
    return ErrorCode::OutOfMemory;
  }
  return wyhash(bytes.data(), bytes.size(), master_generations.size()) | 1;
}

}  // namespace pm
