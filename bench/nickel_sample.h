// The nickel sample the spherical benches index: the real nickel master and
// the sample scan's geometry (its mean pattern centre, tilt 70 degrees).
#pragma once

#include <string>

#include "pallomir.h"

inline std::string nickel_master_path() {
  return std::string(PALLOMIR_TESTDATA) + "/emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5";
}

inline void set_nickel_sample_geometry(PmEngine* handle) {
  PmGeometry g;
  pm_get_geometry(handle, &g);
  g.pc_x = 0.425;
  g.pc_y = 0.213;
  g.pc_z = 0.501;
  g.tilt = 70;
  pm_set_geometry(handle, &g);
}
