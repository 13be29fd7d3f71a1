// The indexing records that cross the C interface: the run's status and one
// sweep's matching options, little-endian, in the caller's memory.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct PmIndexStatus {
  uint32_t sweep;         // current sweep, 0-based
  uint32_t sweeps;        // the setting
  uint32_t bandwidth;     // of the current sweep
  uint32_t dict_grid;     // of the current sweep
  uint64_t position;      // in the pending list
  uint64_t length;        // of the pending list
  uint64_t cells_at_begin;
  uint64_t accepted;
  uint32_t method;  // of the current sweep: 0 spherical, 1 dictionary, 2 pca
  uint32_t reserved;  // always 0
} PmIndexStatus;

typedef struct PmMatchOptions {
  uint32_t bandwidth;
  uint32_t dict_grid;
  uint32_t method;
} PmMatchOptions;

}  // extern "C"

static_assert(sizeof(PmIndexStatus) == 56);
static_assert(offsetof(PmIndexStatus, sweep) == 0);
static_assert(offsetof(PmIndexStatus, sweeps) == 4);
static_assert(offsetof(PmIndexStatus, bandwidth) == 8);
static_assert(offsetof(PmIndexStatus, dict_grid) == 12);
static_assert(offsetof(PmIndexStatus, position) == 16);
static_assert(offsetof(PmIndexStatus, length) == 24);
static_assert(offsetof(PmIndexStatus, cells_at_begin) == 32);
static_assert(offsetof(PmIndexStatus, accepted) == 40);
static_assert(offsetof(PmIndexStatus, method) == 48);
static_assert(offsetof(PmIndexStatus, reserved) == 52);
static_assert(sizeof(PmMatchOptions) == 12);
static_assert(offsetof(PmMatchOptions, bandwidth) == 0);
static_assert(offsetof(PmMatchOptions, dict_grid) == 4);
static_assert(offsetof(PmMatchOptions, method) == 8);
