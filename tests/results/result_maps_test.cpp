// Result arrays (pm_results) and maps (pm_map) over CellResults filled by
// the tests: the nickel sample scan with its master, and a host pattern set
// with two phases.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "pallomir.h"
#include "phase/orientation.h"
#include "results/ipf_color.h"
#include "results/ipf_key.h"
#include "results/result_maps.h"
#include "scan/scan_source.h"
#include "support/sample_files.h"

namespace pm {
namespace {

// Fills the engine's per-cell arrays by hand, reads them back through pm_results and pm_map, and
// compares the bytes with expected values. The fixture first hands over a pattern set, which sizes
// the arrays, and then its phases; the tests write orientations, phases or scores before they ask
// for a map. Expected IPF pixels come from ipf_color with a key built from the same engine, so the
// colour settings have to be in place before that key is built. Failed calls leave a message in
// the engine, which the tests take and reset.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
using Px = std::array<uint8_t, 4>;

// Copies the message by its length and then sets that length to 0, so a message left by an earlier
// failure cannot satisfy the check after a later one.
std::string take_error(Engine& e) {
  const std::string text(e.error_text, e.error_len);
  e.error_len = 0;
  return text;
}

// Asks for one map and regroups its bytes into pixels of four. The buffer length comes from the
// ncc array, which has one entry per cell, because pm_map takes only the exact length.
std::vector<Px> map_of(Engine& e, uint32_t kind) {
  const uint64_t cells = e.cell_results.ncc.size();
  std::vector<uint8_t> raw(4 * cells);
  // EXPECT is used because ASSERT needs a function that returns void. The buffer starts at zero,
  // so a call that fails without writing gives transparent pixels.
  EXPECT_EQ(pm_map(handle_from(&e), kind, raw.data(), raw.size()), 0) << take_error(e);
  std::vector<Px> px(cells);
  for (uint64_t c = 0; c < cells; ++c) std::memcpy(px[c].data(), &raw[4 * c], 4);
  return px;
}

// Copies 16 bytes, four floats in the order w, x, y, z, so cell 2 starts at float 8. The cell must
// lie inside the array, as nothing here checks it.
void set_quat(CellResults& r, size_t cell, std::array<float, 4> q) {
  std::memcpy(&r.orientation[4 * cell], q.data(), 16);
}

// The pixel expected for a direction in crystal axes, with alpha 255 as for a cell that has a
// phase. The direction is passed on as given, so a caller whose vector is not of unit length
// scales it first.
Px ipf_px(const IpfKey& key, const Vec3& d) {
  const Rgb c = ipf_color(key, d);
  return {channel_byte(c[0]), channel_byte(c[1]), channel_byte(c[2]), 255};
}

// A 2 x 3 host pattern set of 4 x 4 patterns and two phases set up directly:
// 0 m-3m (432), 1 4/mmm (422).
class HostSet : public ::testing::Test {
 protected:
  // Six cells of 4 x 4 one-byte pixels make 96 bytes. The tests depend on the size of the set, not
  // on the pixel value 7.
  void SetUp() override {
    std::vector<uint8_t> patterns(6 * 16, 7);
    ASSERT_EQ(pm_set_patterns(handle_from(&e_), patterns.data(), patterns.size(), 0, 2, 3, 4, 4), 0);
    Phase cubic, tetragonal;
    cubic.laue_class = 11;
    cubic.rotation_group = 11;
    tetragonal.laue_class = 5;
    tetragonal.rotation_group = 5;
    // Cells name phases by their position in this vector, so the order matters: index 0 is the
    // cubic phase and 1 the tetragonal one.
    e_.phases = {cubic, tetragonal};
  }
  CellResults& r() { return e_.cell_results; }
  Engine e_;
};

// pm_results returns a count of values, not of bytes. Six cells give 6 x 4 = 24 values for
// orientations and 6 x 3 = 18 for Euler angles, and six for each other kind, at four bytes a
// value.
TEST_F(HostSet, ArraySizesAndFreshValues) {
  PmEngine* h = handle_from(&e_);
  std::vector<uint8_t> buf(200, 0xA5);
  // Kind, values returned, bytes needed.
  struct Row {
    int32_t kind;
    int64_t values;
    uint64_t bytes;
  } const rows[] = {{0, 24, 96}, {1, 6, 24}, {2, 6, 24}, {3, 6, 24}, {4, 18, 72}, {5, 6, 24}, {6, 6, 24}};
  for (const Row& row : rows) {
    // Refilled for each kind, or bytes written for the previous kind would hide a write past the
    // end of this one.
    std::fill(buf.begin(), buf.end(), 0xA5);
    EXPECT_EQ(pm_results(h, row.kind, buf.data(), row.bytes - 1), -1) << row.kind;
    EXPECT_EQ(take_error(e_), "results: BufferTooSmall");
    EXPECT_EQ(buf[0], 0xA5);
    // A larger buffer than needed: only the needed bytes are written.
    EXPECT_EQ(pm_results(h, row.kind, buf.data(), buf.size()), row.values) << row.kind;
    EXPECT_EQ(buf[row.bytes], 0xA5) << row.kind;
    // Kinds 3 and 6 hold 32-bit indices that start at -1, since 0 would already name an entry. The
    // other kinds start as zero bytes.
    if (row.kind == 3 || row.kind == 6) {
      for (int c = 0; c < 6; ++c) {
        int32_t v;
        std::memcpy(&v, &buf[4 * c], 4);
        EXPECT_EQ(v, -1) << row.kind;
      }
    } else {
      for (uint64_t i = 0; i < row.bytes; ++i) ASSERT_EQ(buf[i], 0) << row.kind << " byte " << i;
    }
  }
  for (int32_t kind : {7, -1, INT32_MIN}) {
    EXPECT_EQ(pm_results(h, kind, buf.data(), buf.size()), -1);
    EXPECT_EQ(take_error(e_), "results: UnknownKind");
    // The kind is checked before the buffer, so a null buffer of length 0 still reports the
    // unknown kind.
    EXPECT_EQ(pm_results(h, kind, nullptr, 0), -1);
    EXPECT_EQ(take_error(e_), "results: UnknownKind");
  }
  // A null buffer where bytes are due.
  EXPECT_EQ(pm_results(h, 1, nullptr, 24), -1);
  EXPECT_EQ(take_error(e_), "results: BufferTooSmall");
}

TEST_F(HostSet, EulerAnglesFollowTheOrientationsOfIndexedCells) {
  const std::array<float, 4> qs[6] = {{1, 0, 0, 0},
                                      {0.5f, 0.5f, -0.5f, 0.5f},
                                      {0, 1, 0, 0},
                                      {0.3f, -0.4f, 0.5f, 0.7f},  // not unit
                                      {-0.6f, 0.0f, 0.8f, 0.0f},  // w < 0
                                      {0.9f, 0.1f, 0.2f, 0.3f}};
  for (size_t c = 0; c < 6; ++c) set_quat(r(), c, qs[c]);
  // Only five cells get a phase. Cell 5 keeps its initial -1, so its angles must be zero although
  // it holds a real orientation.
  for (size_t c = 0; c < 5; ++c) r().phase[c] = static_cast<int32_t>(c % 2);
  std::vector<float> before = r().orientation;
  float angles[18];
  ASSERT_EQ(pm_results(handle_from(&e_), 4, angles, sizeof angles), 18);
  for (size_t c = 0; c < 6; ++c) {
    if (c == 5) {
      EXPECT_EQ(angles[15], 0.0f);
      EXPECT_EQ(angles[16], 0.0f);
      EXPECT_EQ(angles[17], 0.0f);
      continue;
    }
    // The expected angles are computed from the stored values, including the one that is not of
    // unit length and the one with negative w, and are narrowed to float before the exact
    // comparison.
    const Euler e = quaternion_to_euler({qs[c][0], qs[c][1], qs[c][2], qs[c][3]});
    EXPECT_EQ(angles[3 * c], static_cast<float>(e.phi1)) << c;
    EXPECT_EQ(angles[3 * c + 1], static_cast<float>(e.Phi)) << c;
    EXPECT_EQ(angles[3 * c + 2], static_cast<float>(e.phi2)) << c;
  }
  // Computing angles must not write a normalised or sign-flipped quaternion back into the stored
  // array.
  EXPECT_EQ(r().orientation, before);
  // The raw arrays come back as stored.
  float q[24];
  ASSERT_EQ(pm_results(handle_from(&e_), 0, q, sizeof q), 24);
  EXPECT_EQ(std::memcmp(q, before.data(), sizeof q), 0);
}

// A score is scaled by (x - min) / (max - min) over the cells with a phase. In the first case the
// two 9s belong to cells without one, so the range stays 0 to 1 and 0.25 becomes 63.75, rounded to
// 64. In the NaN case the range is 2 to 4, so 3 becomes 127.5, rounded to 128.
TEST_F(HostSet, GreyScales) {
  struct Case {
    const char* what;
    std::array<float, 6> values;
    std::array<int32_t, 6> phase;
    std::array<int, 6> grey;  // -1: transparent
  } const cases[] = {
      {"0, 0.5 and 1", {0, 0.5f, 1, 0.25f, 9, 9}, {0, 1, 0, 1, -1, -1}, {0, 128, 255, 64, -1, -1}},
      {"one value", {0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 5}, {0, 0, 0, 0, 0, -1}, {0, 0, 0, 0, 0, -1}},
      // min + 1 rounds back to min in 32 bits: still black, not NaN white.
      {"one large value", {3e7f, 3e7f, 3e7f, 1, 1, 1}, {0, 0, 0, -1, -1, -1}, {0, 0, 0, -1, -1, -1}},
      {"infinite only", {kInf, kInf, -5, -5, -5, -5}, {0, 1, -1, -1, -1, -1}, {0, 0, -1, -1, -1, -1}},
      {"NaN skipped", {kNaN, 2, 4, kNaN, 3, 0}, {0, 0, 0, 1, 0, -1}, {255, 0, 255, 255, 128, -1}},
      {"NaN only", {kNaN, kNaN, 1, 1, 1, 1}, {0, 1, -1, -1, -1, -1}, {255, 255, -1, -1, -1, -1}},
      // An infinite maximum: finite values fall to 0, the infinity itself is
      // inf / inf, a NaN, so white.
      {"+inf with numbers", {0, 1, kInf, 0, 0, 0}, {0, 0, 0, -1, -1, -1}, {0, 0, 255, -1, -1, -1}},
      {"no indexed cell", {1, 2, 3, 4, 5, 6}, {-1, -1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    for (uint32_t kind : {3u, 4u, 6u}) {
      // Map kinds 3, 4 and 6 share one scaling rule but read different arrays, so each case runs
      // against all three.
      std::vector<float>& arr = kind == 3 ? r().ncc : kind == 4 ? r().nmi : r().z_score;
      std::copy(c.values.begin(), c.values.end(), arr.begin());
      std::copy(c.phase.begin(), c.phase.end(), r().phase.begin());
      const std::vector<Px> px = map_of(e_, kind);
      for (int i = 0; i < 6; ++i) {
        const int g = c.grey[i];
        const Px want = g < 0 ? Px{0, 0, 0, 0}
                              : Px{static_cast<uint8_t>(g), static_cast<uint8_t>(g), static_cast<uint8_t>(g), 255};
        EXPECT_EQ(px[i], want) << c.what << " kind " << kind << " cell " << i;
      }
      // With the other score arrays at zero, a map that read the wrong one would come out black
      // and fail the first case.
      std::fill(arr.begin(), arr.end(), 0.0f);
    }
  }
}

// Palette colours repeat after eight entries: phase 9 has the colour of phase 1, and sweep 10 the
// colour listed for phase 2. Neither map compares the phase index with the number of phases.
TEST_F(HostSet, PhaseAndSweepPalettes) {
  r().phase = {0, 9, -1, 7, 1, 2};
  // Cells 1 and 5 have a phase but no accepted sweep and get the dark grey. Cell 2 has sweep 3 but
  // no phase, so it stays transparent: the phase decides first.
  r().accepted_sweep = {0, -1, 3, 10, 7, -1};
  const std::vector<Px> phase = map_of(e_, 5);
  const std::vector<Px> sweep = map_of(e_, 7);
  const Px none{0, 0, 0, 0};
  EXPECT_EQ(phase, (std::vector<Px>{{59, 130, 246, 255}, {245, 158, 11, 255}, none, {132, 204, 22, 255},
                                    {245, 158, 11, 255}, {16, 185, 129, 255}}));
  EXPECT_EQ(sweep, (std::vector<Px>{{59, 130, 246, 255}, {58, 58, 62, 255}, none, {16, 185, 129, 255},
                                    {132, 204, 22, 255}, {58, 58, 62, 255}}));
}

TEST_F(HostSet, IpfMapsOfEachAxis) {
  const float h = std::sqrt(0.5f);
  set_quat(r(), 0, {1, 0, 0, 0});
  set_quat(r(), 1, {0, 0, 0, 0});      // zero: the axis itself
  set_quat(r(), 2, {h, 0, h, 0});      // 90 degrees about y
  set_quat(r(), 3, {2, 0, 0, 0});      // not unit: normalised after turning
  set_quat(r(), 4, {0.5f, 0.5f, 0.5f, 0.5f});
  // Cell 2 alone uses the cubic phase, which shows that the key is chosen per cell. Cell 5 has no
  // phase and must be transparent for every axis.
  r().phase = {1, 1, 0, 1, 1, -1};
  for (const IpfColors scheme : {IpfColors::Classic, IpfColors::Hue, IpfColors::Perfect, IpfColors::PerfectRotation}) {
    e_.settings.ipf_colors = scheme;
    // Both keys are rebuilt inside the loop because they have to reflect the scheme just set.
    IpfKey keys[2];
    build_ipf_key(keys[0], e_, 0);
    build_ipf_key(keys[1], e_, 1);
    for (uint32_t kind = 0; kind < 3; ++kind) {
      // Map kinds 0, 1 and 2 colour the crystal direction along the sample's X, Y and Z axis.
      const Vec3 axis = kind == 0 ? Vec3{1, 0, 0} : kind == 1 ? Vec3{0, 1, 0} : Vec3{0, 0, 1};
      const std::vector<Px> px = map_of(e_, kind);
      EXPECT_EQ(px[0], ipf_px(keys[1], axis)) << int(scheme) << " " << kind;
      EXPECT_EQ(px[1], ipf_px(keys[1], axis)) << int(scheme) << " " << kind;
      EXPECT_EQ(px[3], ipf_px(keys[1], axis)) << int(scheme) << " " << kind;
      // (w, 0, h, 0) turns x onto -z, y onto y and z onto x.
      const Vec3 turned = kind == 0 ? Vec3{0, 0, -1} : kind == 1 ? Vec3{0, 1, 0} : Vec3{1, 0, 0};
      EXPECT_EQ(px[2], ipf_px(keys[0], turned)) << int(scheme) << " " << kind;
      // The three-fold about [111] turns x onto y, y onto z, z onto x.
      const Vec3 cycled = kind == 0 ? Vec3{0, 1, 0} : kind == 1 ? Vec3{0, 0, 1} : Vec3{1, 0, 0};
      EXPECT_EQ(px[4], ipf_px(keys[1], cycled)) << int(scheme) << " " << kind;
      EXPECT_EQ(px[5], (Px{0, 0, 0, 0}));
    }
  }
}

TEST_F(HostSet, SettingsChangeShowsInTheNextMap) {
  for (size_t c = 0; c < 6; ++c) {
    const float a = 0.3f * static_cast<float>(c);
    // A unit quaternion, since 0.6 and 0.8 squared add up to 1. It turns by 2a, so neighbouring
    // cells differ by 0.6 radians and the cells spread over several colours.
    set_quat(r(), c, {std::cos(a), std::sin(a) * 0.6f, std::sin(a) * 0.8f, 0});
    r().phase[c] = 1;
  }
  const std::vector<Px> classic = map_of(e_, 2);
  // The settings are written straight into the engine with no call to announce it, so a key kept
  // from the previous map would show here.
  e_.settings.ipf_colors = IpfColors::Perfect;
  const std::vector<Px> perfect = map_of(e_, 2);
  e_.settings.ipf_lightness = 0.9;
  e_.settings.ipf_gray = 0.0;
  const std::vector<Px> lighter = map_of(e_, 2);
  EXPECT_NE(classic, perfect);
  EXPECT_NE(perfect, lighter);
  IpfKey key;
  build_ipf_key(key, e_, 1);
  // Being different is not enough: the last map must match a key built from the final settings.
  for (size_t c = 0; c < 6; ++c) {
    const float* q = &r().orientation[4 * c];
    EXPECT_EQ(lighter[c], ipf_px(key, rotate_by({q[0], q[1], q[2], q[3]}, {0, 0, 1}))) << c;
  }
}

// A cell can name a phase that does not exist, either from the start or after the phase list
// shrinks. IPF maps need the phase record, so they compare the index with the current count on
// each call.
TEST_F(HostSet, StalePhasesArePaintedAsNoPhase) {
  r().phase = {0, 1, 1, 0, -1, 9};
  const std::vector<Px> before = map_of(e_, 2);
  for (int c : {0, 1, 2, 3}) EXPECT_EQ(before[c][3], 255);
  EXPECT_EQ(before[5], (Px{0, 0, 0, 0}));  // past the count from the start
  e_.phases.resize(1);  // fewer phases than the cells name
  std::vector<Px> px = map_of(e_, 0);
  EXPECT_EQ(px[0][3], 255);
  EXPECT_EQ(px[1], (Px{0, 0, 0, 0}));
  // Clearing the phases leaves the cells' phase indices alone, which is why the phase palette can
  // still colour cell 1 afterwards.
  pm_clear_phases(handle_from(&e_));
  for (uint32_t kind = 0; kind < 3; ++kind) {
    for (const Px& p : map_of(e_, kind)) EXPECT_EQ(p, (Px{0, 0, 0, 0})) << kind;
  }
  // The palette of phase indices needs no phase record.
  EXPECT_EQ(map_of(e_, 5)[1], (Px{245, 158, 11, 255}));
}

// NaN and infinite orientations give defined pixels in every scheme (the
// sanitizer pass catches a NaN turned into an integer).
TEST_F(HostSet, NonFiniteOrientationsGiveDefinedPixels) {
  set_quat(r(), 0, {kNaN, 0, 0, 0});
  set_quat(r(), 1, {kNaN, kNaN, kNaN, kNaN});
  set_quat(r(), 2, {kInf, 0, 0, 0});
  set_quat(r(), 3, {0.5f, kInf, -kInf, 0});
  // The squares of 1e30 and, in the next cell, 1e-30 leave the range of a 32-bit float, although
  // they fit in a double.
  set_quat(r(), 4, {1e30f, 1e30f, 0, 0});
  set_quat(r(), 5, {0, 0, 0, 1e-30f});
  r().phase = {0, 1, 0, 1, 0, 1};
  for (const IpfColors scheme : {IpfColors::Classic, IpfColors::Hue, IpfColors::Perfect, IpfColors::PerfectRotation}) {
    e_.settings.ipf_colors = scheme;
    for (uint32_t kind = 0; kind < 3; ++kind) {
      // Only the alpha is fixed. The colour of such a cell is left open, but it still counts as
      // having a phase.
      for (const Px& p : map_of(e_, kind)) EXPECT_EQ(p[3], 255);
    }
  }
  float euler[18];
  EXPECT_EQ(pm_results(handle_from(&e_), 4, euler, sizeof euler), 18);
}

// Six cells need exactly 24 bytes. Unlike pm_results, which accepts a larger buffer, pm_map
// refuses 25 bytes as well as 23.
TEST_F(HostSet, MapFailuresWriteNothing) {
  PmEngine* h = handle_from(&e_);
  std::vector<uint8_t> buf(40, 0x5A);
  // The length is checked before the kind.
  EXPECT_EQ(pm_map(h, 9, buf.data(), 25), -1);
  EXPECT_EQ(take_error(e_), "map: BadLength");
  EXPECT_EQ(pm_map(h, 0, buf.data(), 23), -1);
  EXPECT_EQ(take_error(e_), "map: BadLength");
  EXPECT_EQ(pm_map(h, 0, nullptr, 24), -1);
  EXPECT_EQ(take_error(e_), "map: BadLength");
  EXPECT_EQ(pm_map(h, 8, buf.data(), 24), -1);
  EXPECT_EQ(take_error(e_), "map: UnknownKind");
  for (uint8_t b : buf) ASSERT_EQ(b, 0x5A);
}

// An engine without patterns has zero cells, which is a result of length 0 and not an error. For
// pm_map the exact length is then 0, so four bytes are refused, while pm_results accepts the spare
// room and leaves it alone.
TEST(ResultsWithoutSource, EveryCallReturnsZero) {
  Engine e;
  PmEngine* h = handle_from(&e);
  uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int32_t kind = 0; kind <= 6; ++kind) {
    EXPECT_EQ(pm_results(h, kind, buf, sizeof buf), 0);
    EXPECT_EQ(pm_results(h, kind, nullptr, 0), 0);
  }
  for (uint32_t kind = 0; kind <= 7; ++kind) {
    EXPECT_EQ(pm_map(h, kind, nullptr, 0), 0);
    EXPECT_EQ(pm_map(h, kind, buf, 4), -1);
    EXPECT_EQ(take_error(e), "map: BadLength");
  }
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[7], 8);
}

// The nickel sample scan with the nickel master: its 3 x 3 cells as two
// grains, a few unindexed, every map kind.
TEST(NickelScan, EveryMapKind) {
  PM_SAMPLE(scan, "kikuchipy_h5ebsd/patterns.h5");
  PM_SAMPLE(master, "emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5");
  Engine e;
  PmEngine* h = handle_from(&e);
  ASSERT_EQ(pm_open_scan(h, scan.data(), scan.size()), 0) << take_error(e);
  // The 0 is the index of the added phase; a second phase would return 1.
  ASSERT_EQ(pm_add_phase(h, master.data(), master.size()), 0) << take_error(e);
  ASSERT_EQ(e.phases[0].laue_class, 11);
  CellResults& r = e.cell_results;
  ASSERT_EQ(r.ncc.size(), 9u);

  // Fresh results: nothing indexed, every map transparent.
  for (uint32_t kind = 0; kind <= 7; ++kind) {
    for (const Px& p : map_of(e, kind)) EXPECT_EQ(p, (Px{0, 0, 0, 0})) << kind;
  }

  // Grain A on the left two columns, grain B on the right; cell 4 unindexed.
  const std::array<float, 4> a{0.8f, 0.2f, 0.3f, 0.4690416f}, b{0.3f, -0.6f, 0.2f, 0.7141428f};
  for (size_t c = 0; c < 9; ++c) {
    set_quat(r, c, c % 3 == 2 ? b : a);
    // The phase alone marks cell 4 as unindexed. It still gets an orientation and scores, which
    // must not show in any map.
    r.phase[c] = c == 4 ? -1 : 0;
    r.ncc[c] = 0.1f * static_cast<float>(c);
    r.nmi[c] = c == 0 ? kNaN : 1.0f;
    r.z_score[c] = c == 8 ? -kInf : 5.0f;
    r.accepted_sweep[c] = c == 7 ? -1 : static_cast<int32_t>(c % 2);
  }
  IpfKey key;
  build_ipf_key(key, e, 0);
  for (uint32_t kind = 0; kind < 3; ++kind) {
    const Vec3 axis = kind == 0 ? Vec3{1, 0, 0} : kind == 1 ? Vec3{0, 1, 0} : Vec3{0, 0, 1};
    const std::vector<Px> px = map_of(e, kind);
    for (size_t c = 0; c < 9; ++c) {
      if (c == 4) {
        EXPECT_EQ(px[c], (Px{0, 0, 0, 0}));
        continue;
      }
      const std::array<float, 4>& q = c % 3 == 2 ? b : a;
      Vec3 d = rotate_by({q[0], q[1], q[2], q[3]}, axis);
      // The squares of grain A's components add up to 0.99, so the turned axis need not have unit
      // length and is scaled before the colour is looked up.
      const double n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
      d = {d.x / n, d.y / n, d.z / n};
      const Px want = ipf_px(key, d);
      // One step of tolerance, as rounding on the two paths can put a channel on either side of a
      // byte boundary.
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(px[c][i], want[i], 1) << kind << " cell " << c;
      EXPECT_EQ(px[c][3], 255);
      // Cells of a grain hold identical quaternions, so they must agree exactly, here with the
      // grain's first cell: 0 for A and 2 for B.
      EXPECT_EQ(px[c], px[c % 3 == 2 ? 2 : 0]) << "one grain, one colour";
    }
    EXPECT_NE(px[0], px[2]) << "two grains";
  }
  // NCC runs 0 .. 0.8 over the indexed cells (cell 4 excluded).
  const std::vector<Px> ncc = map_of(e, 3);
  EXPECT_EQ(ncc[0], (Px{0, 0, 0, 255}));
  EXPECT_EQ(ncc[8], (Px{255, 255, 255, 255}));
  // 0.2 / 0.8 = 0.25, and 0.25 x 255 = 63.75 rounds to 64.
  EXPECT_EQ(ncc[2][0], 64);
  // NMI: one value and a NaN.
  const std::vector<Px> nmi = map_of(e, 4);
  EXPECT_EQ(nmi[0], (Px{255, 255, 255, 255}));
  // With the NaN left out, the minimum and maximum are both 1, and a range of zero is drawn black.
  EXPECT_EQ(nmi[1], (Px{0, 0, 0, 255}));
  // z score: a minimum of -inf makes every x - min infinite over an
  // infinite range, a NaN: white.
  const std::vector<Px> z = map_of(e, 6);
  EXPECT_EQ(z[1], (Px{255, 255, 255, 255}));
  // Here the difference itself, -inf minus -inf, is already a NaN.
  EXPECT_EQ(z[8], (Px{255, 255, 255, 255}));
  const std::vector<Px> phase = map_of(e, 5);
  EXPECT_EQ(phase[0], (Px{59, 130, 246, 255}));
  EXPECT_EQ(phase[4], (Px{0, 0, 0, 0}));
  const std::vector<Px> sweep = map_of(e, 7);
  EXPECT_EQ(sweep[1], (Px{245, 158, 11, 255}));
  // Cell 7 is indexed but has no accepted sweep, so it is dark grey, not transparent like cell 4.
  EXPECT_EQ(sweep[7], (Px{58, 58, 62, 255}));
}

}  // namespace
}  // namespace pm
