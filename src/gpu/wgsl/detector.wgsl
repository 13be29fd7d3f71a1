const SUMS_WG: u32 = 64u;
//!include prefix.wgsl

// detector: projection of the master sphere onto the detector, scoring and
// orientation refinement. Its sums kernel is sized by the SUMS_WG of the
// first line.
