//!include prefix.wgsl

// nlpar: non-local pattern averaging over map neighbours.
