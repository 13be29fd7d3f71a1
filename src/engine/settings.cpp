/*
 * Describes the members of Settings in one constant table and does its lookups, checks and
 * comparisons by walking that table. The KEY macro derives a member's name, type, offset and
 * enumeration names from its declaration, so an entry states only its range by hand.
 * check_settings and settings_identical then read the record as raw bytes at those offsets, with
 * the type deciding how many bytes count. The two rules that tie keys together sit in
 * check_settings, after the walk over single keys.
 */
#include "engine/settings.h"

#include <cmath>
#include <cstring>
#include <type_traits>

namespace pm {
namespace {

// Names stand in ordinal order, because the stored byte is the index into its list: "refine" is 2,
// as FullResolution::Refine is. Reordering a list changes what a name means, and its length is the
// limit check_settings applies.
constexpr std::string_view kFullResolution[] = {"none", "scores", "refine", "all"};
constexpr std::string_view kStaticBackground[] = {"none", "average", "file"};
constexpr std::string_view kDynamicBackground[] = {"none", "subtract", "divide"};
constexpr std::string_view kPcVote[] = {"ballots", "mean"};
constexpr std::string_view kPhaseBy[] = {"nmi", "ncc"};
constexpr std::string_view kIpfColors[] = {"classic", "hue", "perfect", "perfect_rotation"};
constexpr std::string_view kIndexMethod[] = {"spherical", "dictionary", "pca"};
// "same" takes ordinal 0, so the rest are one higher than in kIndexMethod: "pca" is 3 here and 2
// there. A plain cast between the two enumerations would pick the wrong method.
constexpr std::string_view kSweepMethod[] = {"same", "spherical", "dictionary", "pca"};

template <class T>
constexpr SettingType type_of() {
  if constexpr (std::is_same_v<T, double>) return SettingType::Double;
  else if constexpr (std::is_same_v<T, uint32_t>) return SettingType::U32;
  else if constexpr (std::is_same_v<T, int32_t>) return SettingType::I32;
  else if constexpr (std::is_same_v<T, bool>) return SettingType::Bool;
  else {
    // A member of another type, such as float or uint64_t, stops the build here. One byte is
    // required because enumeration values are read and written through a single unsigned char.
    static_assert(std::is_enum_v<T> && sizeof(T) == 1);
    return SettingType::Enum;
  }
}

// Gives an empty span for types that are not listed. An enumeration left out here would still
// compile, but check_settings would refuse its value whatever it is, since no ordinal is below a
// size of 0.
template <class T>
constexpr std::span<const std::string_view> names_of() {
  if constexpr (std::is_same_v<T, FullResolution>) return kFullResolution;
  else if constexpr (std::is_same_v<T, StaticBackgroundMode>) return kStaticBackground;
  else if constexpr (std::is_same_v<T, DynamicBackgroundMode>) return kDynamicBackground;
  else if constexpr (std::is_same_v<T, PcVote>) return kPcVote;
  else if constexpr (std::is_same_v<T, PhaseBy>) return kPhaseBy;
  else if constexpr (std::is_same_v<T, IpfColors>) return kIpfColors;
  else if constexpr (std::is_same_v<T, IndexMethod>) return kIndexMethod;
  else if constexpr (std::is_same_v<T, SweepMethod>) return kSweepMethod;
  else return {};
}

using RK = SettingRange::Kind;
// Leaves a double unchecked, even for NaN and infinity. Enumeration keys use it too, as their
// limit comes from the number of names.
constexpr SettingRange any() { return {}; }
constexpr SettingRange between(double lo, double hi) { return {RK::Bounds, lo, hi, false, false}; }
// The upper bound is an inclusive infinity, so an infinite double passes here and in above.
constexpr SettingRange at_least(double lo) { return {RK::Bounds, lo, INFINITY, false, false}; }
constexpr SettingRange above(double lo) { return {RK::Bounds, lo, INFINITY, true, false}; }
constexpr SettingRange above_to(double lo, double hi) { return {RK::Bounds, lo, hi, true, false}; }
constexpr SettingRange sign() { return {RK::Sign}; }
constexpr SettingRange workgroup() { return {RK::WorkgroupSize}; }

// The key's name is the member's own spelling, so renaming a member renames its JSON key. A new
// member needs an entry at its declaration position and a higher kSettingCount: surplus entries do
// not compile, while missing ones leave zeroed entries with an empty name at the end.
#define KEY(member, range)                                                   \
  SettingKey {                                                               \
    #member, type_of<decltype(Settings::member)>(), offsetof(Settings, member), range, \
        names_of<decltype(Settings::member)>()                               \
  }

}  // namespace

// The cross-key rules (bp_fine < bp_coarse, nlpar_radius x nlpar_iterations
// <= 8) are checked by check_settings on top of these ranges.
constinit const std::array<SettingKey, kSettingCount> kSettingKeys = {{
    KEY(map_rows, any()),
    KEY(map_cols, any()),
    KEY(pattern_height, any()),
    KEY(pattern_width, any()),
    KEY(scan_x_sign, sign()),
    KEY(scan_y_sign, sign()),
    KEY(roi_x, any()),
    KEY(roi_y, any()),
    KEY(roi_w, any()),
    KEY(roi_h, any()),
    KEY(toy_seed, any()),
    KEY(toy_rows, between(1, 4096)),
    KEY(toy_cols, between(1, 4096)),
    KEY(toy_grains, at_least(1)),
    KEY(toy_spread_deg, at_least(0)),
    KEY(toy_blank, between(0, 1)),
    KEY(toy_height, between(8, 1024)),
    KEY(toy_width, between(8, 1024)),
    KEY(toy_contrast, above_to(0, 1)),
    KEY(toy_background_sigma, at_least(0)),
    KEY(toy_counts, between(0, 1000000)),
    KEY(toy_noise_seed, any()),
    KEY(binning, between(1, 64)),
    KEY(full_resolution, any()),
    KEY(nlpar, any()),
    KEY(nlpar_radius, at_least(1)),
    KEY(nlpar_iterations, at_least(1)),
    KEY(nlpar_lambda, above(0)),
    KEY(static_background, any()),
    KEY(static_patterns, at_least(1)),
    KEY(dynamic_background, any()),
    KEY(dynamic_sigma, above(0)),
    KEY(clahe, any()),
    KEY(clahe_grid, between(1, 16)),
    KEY(clahe_bins, between(2, 256)),
    KEY(clahe_clip, above(0)),
    KEY(bandpass, any()),
    KEY(bp_fine, at_least(0)),
    KEY(bp_coarse, any()),
    KEY(mask, any()),
    KEY(mask_radius, above(0)),
    KEY(pixel_angle_deg, at_least(0)),
    KEY(master_smooth, at_least(0)),
    KEY(bandwidth, between(8, 256)),
    KEY(fit_bandwidth, between(8, 256)),
    KEY(fit_grid, between(1, 31)),
    KEY(pc_steps, between(1, 65)),
    KEY(pc_span, any()),
    KEY(pc_steps_z, between(1, 65)),
    KEY(pc_span_z, any()),
    KEY(pc_vote, any()),
    KEY(pc_top_k, between(1, 256)),
    KEY(pc_gate, between(0, 1)),
    KEY(pc_kde_sigma, above_to(0, 1)),
    KEY(pc_inlier_radius, above(0)),
    KEY(pc_nms, between(0, 9)),
    KEY(pc_z_min, at_least(0)),
    KEY(pc_levels, between(1, 8)),
    KEY(pc_shrink, any()),
    KEY(pose_grid, between(1, 63)),
    KEY(pose_iters, any()),
    KEY(pose_x, any()),
    KEY(pose_y, any()),
    KEY(pose_z, any()),
    KEY(pose_tilt, any()),
    KEY(pose_swing, any()),
    KEY(pose_twist, any()),
    KEY(pose_scale, any()),
    KEY(refine, any()),
    KEY(refine_iters, any()),
    KEY(refine_step, any()),
    KEY(phase_by, any()),
    KEY(nmi_bins, between(2, 32)),
    KEY(ipf_colors, any()),
    KEY(ipf_lightness, between(0, 1)),
    KEY(ipf_gray, between(0, 1)),
    KEY(method, any()),
    KEY(dict_grid, between(2, 200)),
    KEY(batch, between(1, 4096)),
    KEY(tile_mb, between(8, 8192)),
    KEY(refine_pixels, between(8, 65536)),
    KEY(wg_fft, workgroup()),
    KEY(wg_refine, workgroup()),
    KEY(sweeps, between(1, 6)),
    KEY(sweep_bandwidth, between(8, 256)),
    KEY(sweep_dict_grid, between(2, 200)),
    KEY(sweep_method, any()),
    KEY(pca_components, between(4, 1024)),
    KEY(pca_epochs, between(1, 16)),
    KEY(accept_nmi, between(0, 1)),
    KEY(accept_z, any()),
    KEY(accept_step_deg, above(0)),
}};

#undef KEY

// Scans linearly and returns a pointer into the constant table, valid for the whole run.
const SettingKey* find_setting(std::string_view name) {
  for (const SettingKey& key : kSettingKeys) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

std::span<const std::string_view> full_resolution_names() { return kFullResolution; }
std::span<const std::string_view> static_background_names() { return kStaticBackground; }
std::span<const std::string_view> dynamic_background_names() { return kDynamicBackground; }
std::span<const std::string_view> pc_vote_names() { return kPcVote; }
std::span<const std::string_view> phase_by_names() { return kPhaseBy; }
std::span<const std::string_view> ipf_colors_names() { return kIpfColors; }
std::span<const std::string_view> index_method_names() { return kIndexMethod; }
std::span<const std::string_view> sweep_method_names() { return kSweepMethod; }

namespace {

// The key's value as a double (exact for every integer type here).
double numeric_value(const Settings& s, const SettingKey& key) {
  const auto* base = reinterpret_cast<const unsigned char*>(&s) + key.offset;
  switch (key.type) {
    case SettingType::Double: {
      double v;
      std::memcpy(&v, base, sizeof v);
      return v;
    }
    case SettingType::U32: {
      uint32_t v;
      std::memcpy(&v, base, sizeof v);
      return v;
    }
    case SettingType::I32: {
      int32_t v;
      std::memcpy(&v, base, sizeof v);
      return v;
    }
    case SettingType::Bool:
    case SettingType::Enum:
      return *base;
  }
  return 0;
}

// Widths of the stored values, which keep padding between members out of settings_identical.
size_t value_size(SettingType type) {
  switch (type) {
    case SettingType::Double: return 8;
    case SettingType::U32:
    case SettingType::I32: return 4;
    case SettingType::Bool:
    case SettingType::Enum: return 1;
  }
  return 0;
}

bool in_range(double v, const SettingRange& r) {
  switch (r.kind) {
    case RK::Any: return true;
    case RK::Sign: return v == -1 || v == 1;
    case RK::WorkgroupSize: return v == 16 || v == 32 || v == 64 || v == 128 || v == 256;
    case RK::Bounds: {
      if (std::isnan(v)) return false;
      // For toy_contrast, above_to(0, 1), 0 fails because the lower bound is exclusive and 1
      // passes because the upper one is inclusive.
      bool lo_ok = r.lo_exclusive ? v > r.lo : v >= r.lo;
      bool hi_ok = r.hi_exclusive ? v < r.hi : v <= r.hi;
      return lo_ok && hi_ok;
    }
  }
  return false;
}

}  // namespace

// Stops at the first failure and does not tell which key caused it. nlpar_radius 3 with
// nlpar_iterations 2 gives 6 and passes; 3 with 3 gives 9 and is refused, although both values are
// within their own ranges.
ErrorCode check_settings(const Settings& s) {
  for (const SettingKey& key : kSettingKeys) {
    // Enumerations are limited by their names rather than by a range: phase_by has two, so bytes 0
    // and 1 pass and 2 is refused.
    if (key.type == SettingType::Enum) {
      const auto* base = reinterpret_cast<const unsigned char*>(&s) + key.offset;
      if (*base >= key.enum_names.size()) return ErrorCode::BadSetting;
      continue;
    }
    if (!in_range(numeric_value(s, key), key.range)) return ErrorCode::BadSetting;
  }
  // Written as a negated less-than so that NaN in bp_coarse, which its own range lets through, is
  // refused along with equal values.
  if (!(s.bp_fine < s.bp_coarse)) return ErrorCode::BadSetting;
  // 64-bit product: two large factors must not wrap into the range.
  if (uint64_t{s.nlpar_radius} * uint64_t{s.nlpar_iterations} > 8) return ErrorCode::BadSetting;
  return ErrorCode::None;
}

// Compares bits, not numbers: 0.0 and -0.0 count as different, and two NaNs with equal bits as the
// same.
bool settings_identical(const Settings& a, const Settings& b) {
  for (const SettingKey& key : kSettingKeys) {
    const auto* pa = reinterpret_cast<const unsigned char*>(&a) + key.offset;
    const auto* pb = reinterpret_cast<const unsigned char*>(&b) + key.offset;
    if (std::memcmp(pa, pb, value_size(key.type)) != 0) return false;
  }
  return true;
}

}  // namespace pm
