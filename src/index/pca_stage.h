// The Engine's buffers of the PCA method, the uniform record of the `pca`
// module and the stage's operations: learning a dictionary's basis by
// Oja's rule, orthonormalising it through a Cholesky factor of its Gram
// matrix, projecting patterns onto it and scoring a batch by coefficients.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/error.h"
#include "gpu/session.h"

namespace pm {

struct Engine;
struct Phase;
struct DictionaryBatch;

struct PcaStage {
  GpuSession* session = nullptr;
  BufferSlot y;        // coefficients of a chunk or of a batch
  BufferSlot scratch;  // scratch basis, k x p floats
  BufferSlot gram;     // k x k floats
  BufferSlot inverse;  // inverse Cholesky factor, k x k floats
  uint32_t steps = 0;  // Oja steps of the learning in progress
  BufferSlot wins;     // nearest: each pattern's winner per tile of entries
};

// The uniform record of the pca module (48 bytes).
struct PcaP {
  uint32_t n = 0;       // rows of X (patterns)
  uint32_t p = 0;       // pixels per pattern
  uint32_t k = 0;       // components
  uint32_t grid_x = 0;  // the folded x count
  uint32_t row0 = 0;    // project: first output row; nearest: first entry bound
  uint32_t n_dict = 0;  // nearest: entries bound
  uint32_t pad0 = 0;
  uint32_t pad1 = 0;
  float eta[4] = {0, 0, 0, 0};  // accumulate: eta.x = learning rate / n
};
static_assert(sizeof(PcaP) == 48);

void release_pca_stage(GpuSession& session, PcaStage& stage);

// The inverse of the lower Cholesky factor of the k x k matrix g (row-major),
// with a diagonal jitter grown from trace 1e-6 / k by tens until the factor
// exists: k x k floats at [i k + c], zero above the diagonal.
// PcaBasisDegenerate when the jitter would exceed the trace, or the trace is
// not finite or not above 0.
Result<std::vector<float>> inverse_cholesky(const std::vector<float>& g, uint32_t k);

// Makes the scratch basis's k rows of p floats orthonormal into `target`.
// OutOfMemory, the errors of sync_gpu, PcaBasisDegenerate.
ErrorCode orthonormalize_pca_basis(PcaStage& stage, BufferSlot& target, uint32_t k, uint32_t p);

// Records "pca/project": Y[row0 + i] = W X[i] for the n rows of x.
void pca_project(PcaStage& stage, const PcaP& params, const BufferSlot& x, const BufferSlot& w, const BufferSlot& y);

// Records "pca/accumulate", one step of Oja's rule from the n rows of x and
// their coefficients y: out = W + eta[0] Y^T X.
void pca_accumulate(PcaStage& stage, const PcaP& params, const BufferSlot& x, const BufferSlot& w,
                    const BufferSlot& y, const BufferSlot& out);

// Makes the grid-n dictionary current and its basis valid for the batch's
// search geometry, learning it when its key differs. The errors of
// dictionary_for, DictionaryTooLargeForPca, OutOfMemory, Cancelled,
// PcaBasisDegenerate, those of sync_gpu.
ErrorCode pca_basis_for(Engine& engine, Phase& phase, uint32_t grid, const DictionaryBatch& batch);

// The method "pca" for one phase and a batch of n cells (the basis made
// valid by pca_basis_for): nearest entry by coefficients, then seeded poses.
ErrorCode pca_search(Engine& engine, Phase& phase, uint32_t n, const DictionaryBatch& batch);

}  // namespace pm
