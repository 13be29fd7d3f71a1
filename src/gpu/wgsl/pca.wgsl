//!include prefix.wgsl

// pca: the PCA basis of an orientation dictionary and projections onto it.
