const FFT_WG: u32 = 64u;
// fft: batched one-dimensional complex transforms along the lines of a
// buffer. The workgroup size of its line kernels is FFT_WG, which the first
// line declares so that a stage can build a variant of another size.
