// Spherical-harmonic plans: everything spherical indexing needs that depends
// only on a bandwidth B (the Gauss-Legendre grid, the weighted Legendre
// table, the pair table, the Wigner-d table at pi/2 and the FFT twiddles),
// and per phase the master's coefficients with its symmetry about z imposed,
// those of its square and the two SO(3) coefficient volumes.
//
// Coefficient arrays hold m >= 0 only, pairs (l, m) indexed m-major:
// pair(m, l) = m·B − m(m − 1)/2 + (l − m).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/error.h"
#include "gpu/session.h"

namespace pm {

struct Engine;
struct EventQueue;

inline constexpr uint32_t kMaxShPlans = 6;
inline constexpr uint32_t kShMinBandwidth = 8;
inline constexpr uint32_t kShMaxBandwidth = 256;
inline constexpr uint32_t kTwiddleCount = 1024;

using ComplexD = std::complex<double>;
using ComplexF = std::complex<float>;

inline uint32_t sh_pair_count(uint32_t B) { return B * (B + 1) / 2; }
inline uint32_t sh_pair(uint32_t m, uint32_t l, uint32_t B) { return m * B - m * (m - 1) / 2 + (l - m); }
// p: the smallest power of two that is at least 16 and at least 2B − 1.
uint32_t sh_ring_count(uint32_t B);

// Host tables of one operation: Gauss-Legendre nodes (north to south),
// weights and the orthonormal latitude factors at [pair · rings + r].
struct LegendreTables {
  std::vector<double> nodes;
  std::vector<double> weights;
  std::vector<double> plm;
  uint32_t bandwidth = 0;
  uint32_t rings = 0;
  uint32_t longitudes = 0;
};

Result<LegendreTables> legendre_tables(uint32_t B, uint32_t rings, uint32_t longitudes);
void free_legendre_tables(LegendreTables& tables);

// f_lm of samples given ring by ring (rings × longitudes doubles, longitude
// k at 2πk/L), in double precision. OutOfMemory.
ErrorCode sh_forward_transform(const LegendreTables& tables, const double* samples, std::vector<ComplexD>& out);

// The Wigner small-d values at π/2, D[a][b][l] at [(a + b·B)·B + l], zero
// where l < max(a, b). OutOfMemory.
Result<std::vector<double>> wigner_half_pi(uint32_t B);

// The spectrum's line slots of mu: blocks of four, block u holding
// mu = 2u, 2u + 1, -(2u + 2), -(2u + 1); so3_slot_count slots hold every
// |mu| <= mu_max.
inline uint32_t so3_slot(int32_t mu) {
  const uint32_t a = static_cast<uint32_t>(mu < 0 ? -mu : mu);
  if (mu >= 0) return 4 * (a / 2) + a % 2;
  return a % 2 == 0 ? 2 * a - 2 : 2 * a + 1;
}
inline uint32_t so3_slot_count(uint32_t mu_max) { return 4 * (mu_max / 2 + 1); }

// The SO(3) coefficient volume of f with the given fold: the value of order
// mu·fold (|mu| <= mu_max) at degree l and k is at complex index
// (((s / 2)·B + l)·B + k)·2 + s % 2 for the line slot s = so3_slot(mu), so
// slots 2t and 2t + 1 sit side by side; slots of no such mu are zero, making
// B·so3_slot_count(mu_max)·B values. OutOfMemory.
Result<std::vector<ComplexF>> so3_coefficient_volume(uint32_t B, const std::vector<ComplexD>& f,
                                                     const std::vector<double>& wigner, uint32_t fold);

// Detected symmetry of a coefficient set about the z axis.
struct ShSymmetry {
  uint32_t order = 1;  // 1, 2, 3, 4 or 6
  bool mirror = false;     // z -> -z
  bool inversion = false;
};
ShSymmetry detect_sh_symmetry(const std::vector<ComplexD>& f, uint32_t B);
// Zeroes the coefficients the symmetry forbids.
void impose_sh_symmetry(std::vector<ComplexD>& f, uint32_t B, const ShSymmetry& symmetry);

// Where the matching core keeps the geometry a denominator table was built
// for; empty when an entry is built.
struct DenominatorKey {
  float c0[3] = {}, c1[3] = {}, c2[3] = {}, t[3] = {};
  float mask[3] = {};
  uint32_t height = 0, width = 0;
  bool built = false;
};

struct PhaseHarmonics {
  std::vector<ComplexD> f;         // master coefficients, symmetry imposed
  std::vector<ComplexD> f_square;  // coefficients of the master's square
  uint32_t bandwidth = 0;
  uint32_t order = 0;
  uint8_t mirror = 0;
  uint8_t inversion = 0;
  BufferSlot volume_f;
  BufferSlot volume_f2;
  BufferSlot denominators;
  uint32_t fold = 1;
  uint32_t nc = 0, mc = 0, mu_max = 0;
  uint32_t l_step = 1;
  DenominatorKey denominator_key;
  uint32_t generation = 0;
  uint8_t variant = 0;
  uint8_t valid = 0;
};

struct ShPlan {
  BufferSlot rings;     // p × (cos θ, weight)
  BufferSlot legendre;  // p/2 × pairs weighted latitude factors
  BufferSlot pairs;     // (m << 16) | l per pair
  BufferSlot wigner;    // D[a][b][l] at [(((a / 2)·B + l)·B + b)·2 + a % 2]
  BufferSlot twiddles;  // 1024 × (cos, sin) of −2πt/1024
  std::vector<double> wigner_host;  // D[a][b][l] at [(a + b·B)·B + l]
  uint32_t bandwidth = 0;
  uint32_t p = 0;
  uint32_t pair_count = 0;
  std::vector<PhaseHarmonics> phases;
  uint64_t stamp = 0;
};

struct ShPlanCache {
  std::vector<ShPlan*> plans;  // at most kMaxShPlans
  uint64_t uses = 0;
  ShPlan* current = nullptr;
  uint32_t wg_fft = 64;  // FFT workgroup size in use
};

// What a phase's entry is built from: the filtered host copy of its master
// for the variant asked for (two sheets of side × side) and its generation.
struct MasterSource {
  const float* sheets = nullptr;
  uint32_t side = 0;
  uint32_t generation = 0;
};

// Finds or builds the plan of bandwidth B and brings entry i up to date with
// masters[i] for every phase i. The plan becomes the current one and wg_fft
// the FFT workgroup size in use. OutOfMemory leaves the cache consistent.
Result<ShPlan*> sh_plan_update(ShPlanCache& cache, GpuSession& session, EventQueue& events, uint32_t B,
                               uint8_t variant, uint32_t wg_fft, const MasterSource* masters, size_t count);

// sh_plan_update over the engine's phases after bringing their filtered
// masters of `variant` up to date (the errors of prepare_masters come first,
// before anything else changes).
Result<ShPlan*> sh_plan_for(Engine& engine, uint32_t B, uint8_t variant);

// Builds one entry from a master (everything but generation and variant) and
// queues its log line. On failure the entry is left empty.
ErrorCode build_phase_harmonics(const ShPlan& plan, GpuSession& session, EventQueue& events,
                                uint32_t phase_index, const float* sheets, uint32_t side, PhaseHarmonics& entry);

Result<ShPlan*> build_sh_plan(GpuSession& session, uint32_t B);
void free_phase_harmonics(ShPlan& plan, GpuSession& session, size_t phase_index);
void destroy_sh_plan(ShPlan* plan, GpuSession& session);
// Frees every plan's entries (the phases are being cleared).
void clear_sh_plan_entries(ShPlanCache& cache, GpuSession& session);
// Destroys every plan.
void destroy_sh_plans(ShPlanCache& cache, GpuSession& session);

// Rotation order and flags of a phase from the most recently used plan that
// holds a valid entry for it; all 0 without one.
ShSymmetry sh_phase_symmetry(const ShPlanCache& cache, size_t phase_index, bool* found);

}  // namespace pm
