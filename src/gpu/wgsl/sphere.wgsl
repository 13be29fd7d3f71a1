//!include prefix.wgsl

// sphere: spherical transform of patterns (back projection onto the
// sphere and the associated Legendre tables).
