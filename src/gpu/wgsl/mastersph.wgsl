//!include prefix.wgsl

// mastersph: preparation of the master sphere (blur, symmetrisation and
// gradient).
