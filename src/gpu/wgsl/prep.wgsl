//!include prefix.wgsl

// prep: pattern preprocessing (background, contrast stretch, CLAHE,
// normalisation) and the separable blurs.
