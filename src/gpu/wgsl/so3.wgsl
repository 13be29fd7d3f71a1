const FFT_WG: u32 = 64u;
//!include prefix.wgsl
//!include-body fft.wgsl

// so3: correlation of spherical spectra over the rotation group, with the
// peak search over the correlation volume. The lines above carry the fft
// kernels, sized by the FFT_WG of the first line.
