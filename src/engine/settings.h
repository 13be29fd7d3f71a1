// The Settings record: every tunable value of the library, 92 keys in one
// flat record. Its default member values are the defaults; its only outside
// form is the JSON object of settings_json.h, whose key order is the
// declaration order below. The Engine's Settings satisfy every range and
// cross-key rule of kSettingKeys at all times (check_settings).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/error.h"

namespace pm {

// Enumerated settings, stored as their one-byte ordinals.
enum class FullResolution : uint8_t { None, Scores, Refine, All };
enum class StaticBackgroundMode : uint8_t { None, Average, File };
enum class DynamicBackgroundMode : uint8_t { None, Subtract, Divide };
enum class PcVote : uint8_t { Ballots, Mean };
enum class PhaseBy : uint8_t { Nmi, Ncc };
enum class IpfColors : uint8_t { Classic, Hue, Perfect, PerfectRotation };
enum class IndexMethod : uint8_t { Spherical, Dictionary, Pca };  // also MatchOptions' method numbers
enum class SweepMethod : uint8_t { Same, Spherical, Dictionary, Pca };

struct Settings {
  uint32_t map_rows = 0;
  uint32_t map_cols = 0;
  uint32_t pattern_height = 0;
  uint32_t pattern_width = 0;
  int32_t scan_x_sign = -1;
  int32_t scan_y_sign = -1;
  uint32_t roi_x = 0;
  uint32_t roi_y = 0;
  uint32_t roi_w = 0;
  uint32_t roi_h = 0;
  uint32_t toy_seed = 1;
  uint32_t toy_rows = 48;
  uint32_t toy_cols = 64;
  uint32_t toy_grains = 24;
  double toy_spread_deg = 0;
  double toy_blank = 0;
  uint32_t toy_height = 60;
  uint32_t toy_width = 60;
  double toy_contrast = 1;
  double toy_background_sigma = 0;
  double toy_counts = 20;
  uint32_t toy_noise_seed = 0;
  double binning = 1;
  FullResolution full_resolution = FullResolution::None;
  bool nlpar = false;
  uint32_t nlpar_radius = 3;
  uint32_t nlpar_iterations = 1;
  double nlpar_lambda = 0.7;
  StaticBackgroundMode static_background = StaticBackgroundMode::Average;
  uint32_t static_patterns = 1024;
  DynamicBackgroundMode dynamic_background = DynamicBackgroundMode::Subtract;
  double dynamic_sigma = 0.15;
  bool clahe = false;
  uint32_t clahe_grid = 4;
  uint32_t clahe_bins = 64;
  double clahe_clip = 40;
  bool bandpass = false;
  double bp_fine = 1;
  double bp_coarse = 8;
  bool mask = true;
  double mask_radius = 1;
  double pixel_angle_deg = 0;
  double master_smooth = 0.3;
  uint32_t bandwidth = 64;
  uint32_t fit_bandwidth = 64;
  uint32_t fit_grid = 5;
  uint32_t pc_steps = 9;
  double pc_span = 0.1;
  uint32_t pc_steps_z = 5;
  double pc_span_z = 0.06;
  PcVote pc_vote = PcVote::Ballots;
  uint32_t pc_top_k = 12;
  double pc_gate = 0.85;
  double pc_kde_sigma = 0.015;
  double pc_inlier_radius = 0.04;
  uint32_t pc_nms = 0;
  double pc_z_min = 0.1;
  uint32_t pc_levels = 3;
  double pc_shrink = 0.35;
  uint32_t pose_grid = 15;
  uint32_t pose_iters = 30;
  bool pose_x = true;
  bool pose_y = true;
  bool pose_z = true;
  bool pose_tilt = true;
  bool pose_swing = true;
  bool pose_twist = true;
  bool pose_scale = false;
  bool refine = true;
  uint32_t refine_iters = 8;
  double refine_step = 2;
  PhaseBy phase_by = PhaseBy::Nmi;
  uint32_t nmi_bins = 16;
  IpfColors ipf_colors = IpfColors::Classic;
  double ipf_lightness = 0.25;
  double ipf_gray = 0.25;
  IndexMethod method = IndexMethod::Spherical;
  uint32_t dict_grid = 30;
  uint32_t batch = 256;
  uint32_t tile_mb = 256;
  uint32_t refine_pixels = 64;
  uint32_t wg_fft = 64;
  uint32_t wg_refine = 64;
  uint32_t sweeps = 1;
  uint32_t sweep_bandwidth = 32;
  uint32_t sweep_dict_grid = 20;
  SweepMethod sweep_method = SweepMethod::Same;
  uint32_t pca_components = 256;
  uint32_t pca_epochs = 2;
  double accept_nmi = 0;
  double accept_z = 15;
  double accept_step_deg = 0.2;
};

// The one constant default record.
inline constexpr Settings kDefaultSettings{};

enum class SettingType : uint8_t { Double, U32, I32, Bool, Enum };

// The values a key accepts. Bounds are inclusive unless marked exclusive;
// a double with any bound also refuses NaN.
struct SettingRange {
  enum class Kind : uint8_t { Any, Bounds, Sign, WorkgroupSize } kind = Kind::Any;
  double lo = 0;
  double hi = 0;
  bool lo_exclusive = false;
  bool hi_exclusive = false;
};

struct SettingKey {
  std::string_view name;
  SettingType type;
  size_t offset;  // of the member in Settings
  SettingRange range;
  std::span<const std::string_view> enum_names;  // Enum only, by ordinal
};

inline constexpr size_t kSettingCount = 92;

// Every key in declaration order.
extern const std::array<SettingKey, kSettingCount> kSettingKeys;

// The key of that exact (case-sensitive) name, or null.
const SettingKey* find_setting(std::string_view name);

// The names of an enumeration's values, by ordinal.
std::span<const std::string_view> full_resolution_names();
std::span<const std::string_view> static_background_names();
std::span<const std::string_view> dynamic_background_names();
std::span<const std::string_view> pc_vote_names();
std::span<const std::string_view> phase_by_names();
std::span<const std::string_view> ipf_colors_names();
std::span<const std::string_view> index_method_names();
std::span<const std::string_view> sweep_method_names();

// BadSetting when any key is outside its accepted values or a cross-key
// rule fails (bp_fine < bp_coarse; nlpar_radius x nlpar_iterations <= 8).
ErrorCode check_settings(const Settings& settings);

// True when every key of the two records holds the same bits.
bool settings_identical(const Settings& a, const Settings& b);

}  // namespace pm
