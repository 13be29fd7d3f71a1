// Synthetic scans with known answers: a toy map of grains around random
// centres, each with a random orientation and phase, spread within a grain,
// some cells blank, every pattern simulated from its phase's master, mixed
// with a smooth background and turned into Poisson counts. Every draw comes
// from seeded generators, so the same settings and phases give the same scan.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/error.h"
#include "engine/random.h"

namespace pm {

struct Engine;

// A Poisson deviate of mean lambda: 0 without a draw for lambda <= 0 (or
// NaN), the multiplication method below 10, transformed rejection with
// squeeze from 10 on.
double poisson_deviate(RandomGenerator& rng, double lambda);

// The background profile of height × width pixels with mean 1: a Gaussian of
// deviation sigma × width about the pattern's centre, flat for sigma 0.
// Distances are measured from the nearest pixel when the plain exponentials
// would all underflow, which leaves the same profile.
std::vector<double> background_profile(uint32_t height, uint32_t width, double sigma);

// Makes the toy scan of the engine's settings, installs it as the pattern
// source and writes each cell's orientation (4 floats), phase (-1 blank) and
// grain into the outputs of n entries. NoPhases, BadLength (n, a null
// output), BadShape, OutOfMemory and the errors of the first installation
// leave the previous source open; later failures leave the zero-filled toy
// set installed.
ErrorCode synthesize_scan(Engine& engine, float* orientations, int32_t* phases, int32_t* grains, uint64_t n);

}  // namespace pm
