// Read-only HDF5 reader, written against the published file format and
// linking no HDF5 library. It covers what scan and master-pattern files use:
// superblocks 0 to 3, object headers 1 and 2, old-style groups (symbol
// tables) and compact groups (link messages, hard links only), compact,
// contiguous and chunked data (version-1 B-tree, single-chunk and implicit
// chunk indexes) with the deflate, shuffle, Fletcher-32 and LZF filters.
// Anything else fails with UnsupportedHdf5 and, where the feature can be
// named, a detail text left in Hdf5File::detail.
//
// Every file is treated as hostile: offsets, lengths, counts and dimensions
// are bounds- and overflow-checked, loops in groups, B-trees and header
// continuations end with BadHdf5, and a malformed file gives an error code.
//
// Typical use:
//   Hdf5File h5;
//   PM_TRY(hdf5_open(cached, h5));
//   auto obj = hdf5_resolve_path(h5, "EMData/EBSDmaster/mLPNH");   // Result<uint64_t>
//   if (!obj.ok()) return obj.error();
//   if (obj.value() == kHdf5Undefined) { /* no such object */ }
//   Hdf5Dataset ds;
//   PM_TRY(hdf5_read_dataset_header(h5, obj.value(), ds));
//   // ds.rank, ds.dims[0..rank), ds.type.{size,kind,big_endian}
//   std::vector<float> values(hdf5_element_count(ds));
//   PM_TRY(hdf5_read_f32(h5, ds, values.data(), values.size()));
//   hdf5_free_dataset(ds);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "io/cached_file.h"

namespace pm {

// An undefined file address (all ones, whatever the size of offsets). Also
// what the lookups return for "no such object".
inline constexpr uint64_t kHdf5Undefined = ~uint64_t{0};
inline constexpr size_t kHdf5MaxRank = 8;

struct Hdf5File {
  CachedFile* file = nullptr;  // referenced, not owned
  uint64_t base = 0;           // added to every address read from the file
  uint64_t root = kHdf5Undefined;  // object header of the root group, relative to base
  std::string_view detail;     // the unsupported feature met last ("" = none)
  // Header messages and group entries that lookups may still walk (all ones =
  // no limit). Set by hdf5_open from the file size: objects that share one
  // large message block or group tree would otherwise make every lookup in
  // each of them walk it again, so that a small file takes hours.
  uint64_t work_left = kHdf5Undefined;
  uint8_t offset_size = 8;
  uint8_t length_size = 8;
};

// One message of an object header: position of its data (absolute), type, size.
struct Hdf5Message {
  uint64_t pos = 0;
  uint16_t type = 0;
  uint16_t size = 0;
};

enum Hdf5MessageType : uint16_t {
  kMsgDataspace = 1,
  kMsgLinkInfo = 2,
  kMsgDatatype = 3,
  kMsgLink = 6,
  kMsgLayout = 8,
  kMsgFilters = 11,
  kMsgContinuation = 16,
  kMsgSymbolTable = 17,
};

enum class Hdf5Kind : uint8_t {
  Unsigned = 0,
  Signed = 1,
  Float = 2,
  FixedString = 3,
  VarString = 4,
  Other = 5,
};

struct Hdf5Datatype {
  uint32_t size = 0;  // element bytes
  Hdf5Kind kind = Hdf5Kind::Other;
  bool big_endian = false;
  uint8_t string_pad = 0;  // strings: 0 NUL-terminated, 1 NUL-padded, 2 space-padded
};

enum class Hdf5Storage : uint8_t {
  Compact = 0,
  Contiguous = 1,
  BTree = 2,
  SingleChunk = 3,
  Implicit = 4,
};

inline constexpr uint16_t kFilterDeflate = 1;
inline constexpr uint16_t kFilterShuffle = 2;
inline constexpr uint16_t kFilterFletcher32 = 3;
inline constexpr uint16_t kFilterLzf = 32000;

struct Hdf5Filter {
  uint16_t id = 0;
  uint32_t param = 0;  // shuffle: element size from its first client value; else 0
};

// One written chunk of a B-tree-indexed dataset, by its row-major index in
// the chunk grid.
struct Hdf5Chunk {
  uint64_t index = 0;
  uint64_t address = kHdf5Undefined;  // relative to base
  uint32_t stored_size = 0;
  uint32_t mask = 0;
};

// A parsed dataset header. Owned by its reader; release with hdf5_free_dataset.
struct Hdf5Dataset {
  uint64_t dims[kHdf5MaxRank] = {1, 1, 1, 1, 1, 1, 1, 1};
  Hdf5Storage storage = Hdf5Storage::Contiguous;
  // compact: file position of the data; contiguous: data address (undefined =
  // never written); single chunk: the chunk; B-tree: root node; implicit: first chunk.
  uint64_t address = kHdf5Undefined;
  // compact, contiguous: data bytes; single chunk: filtered size (0 = unfiltered size).
  uint64_t size = 0;
  uint32_t single_mask = 0;
  uint64_t chunk_dims[kHdf5MaxRank] = {1, 1, 1, 1, 1, 1, 1, 1};

  // Chunk grid, built on the first chunked read.
  bool chunk_table_built = false;
  std::vector<Hdf5Chunk> chunk_table;  // B-tree: written chunks, ascending index
  uint64_t chunks_per_dim[kHdf5MaxRank] = {1, 1, 1, 1, 1, 1, 1, 1};

  // Single chunk: the unfiltered chunk, kept between reads.
  uint64_t cached_address = kHdf5Undefined;
  std::vector<uint8_t> cached_chunk;

  // Chunked reads: stored bytes of a batch (at most 64 MiB plus one chunk
  // row), one unfiltered chunk and the filters' work space, kept between
  // reads so that reading a scan batch by batch does not allocate anew.
  struct ReadBuffers {
    std::vector<uint8_t> stored, plain, work_a, work_b;
  } buffers;

  Hdf5Datatype type;
  Hdf5Filter filters[4];
  uint8_t rank = 0;  // 0 = scalar
  uint8_t filter_count = 0;
};

// ---- file structure -------------------------------------------------------

// Finds the superblock (at 0, 512, 1024, 2048, ...) and reads it.
// NotHdf5; UnsupportedHdf5 (no detail) for a superblock version above 3 or
// offsets other than 4 or 8 bytes; read errors.
[[nodiscard]] ErrorCode hdf5_open(CachedFile& file, Hdf5File& out);

// Every message of the object header at address (relative to base),
// continuation blocks followed in place. UnsupportedHdf5 "object header version".
[[nodiscard]] ErrorCode hdf5_object_messages(Hdf5File& h5, uint64_t address,
                                             std::vector<Hdf5Message>& out);

// The object header address of the group's child called name, or
// kHdf5Undefined when there is none. Soft and external links are skipped.
// UnsupportedHdf5 "dense group ..." when the links sit in a fractal heap.
Result<uint64_t> hdf5_find_link(Hdf5File& h5, uint64_t group, std::string_view name);

// Follows a '/'-separated path from the root (empty components skipped; an
// empty path is the root). kHdf5Undefined when a component is missing.
Result<uint64_t> hdf5_resolve_path(Hdf5File& h5, std::string_view path);

// Appends the names of every child of an old-style group (its symbol-table
// B-tree and the local heap's data segment address) to names.
[[nodiscard]] ErrorCode hdf5_list_group_names(Hdf5File& h5, uint64_t btree, uint64_t heap_data,
                                              std::vector<std::string>& names);

// The names of a group's children in message order: hard links of link
// messages, then every name of a symbol table where one is listed.
[[nodiscard]] ErrorCode hdf5_list_children(Hdf5File& h5, uint64_t group,
                                           std::vector<std::string>& names);

// The same with each child's object header address beside its name.
[[nodiscard]] ErrorCode hdf5_list_children(Hdf5File& h5, uint64_t group,
                                           std::vector<std::string>& names,
                                           std::vector<uint64_t>& addresses);

// Whether the object holds a link info, link or symbol table message.
Result<bool> hdf5_is_group(Hdf5File& h5, uint64_t object);

// ---- datatypes and elements -----------------------------------------------

// Parses a datatype message (its data bytes).
[[nodiscard]] ErrorCode hdf5_parse_datatype(const uint8_t* data, size_t size, Hdf5Datatype& out);

// One element as a double: integers of 1, 2, 4, 8 bytes, floats of 4 or 8;
// UnsupportedType for anything else.
[[nodiscard]] ErrorCode hdf5_element_to_f64(const Hdf5Datatype& type, const uint8_t* bytes,
                                            double& out);

// ---- datasets --------------------------------------------------------------

// Parses the dataset header at address. NotADataset for an object without a
// layout message; UnsupportedHdf5 with its detail; BadHdf5.
[[nodiscard]] ErrorCode hdf5_read_dataset_header(Hdf5File& h5, uint64_t address, Hdf5Dataset& out);

// Frees the chunk table and cached chunk and resets to the empty dataset.
void hdf5_free_dataset(Hdf5Dataset& ds);

// Elements in the dataset (1 for a scalar); 0 when the product overflows.
uint64_t hdf5_element_count(const Hdf5Dataset& ds);

// Bytes of one row (one index of the first dimension), or BadHdf5 on overflow.
Result<uint64_t> hdf5_row_bytes(const Hdf5Dataset& ds);

// Rows first .. first+count-1, raw element bytes in file byte order.
// OutOfRange, BadLength (out_len must equal count x row bytes), read and filter errors.
[[nodiscard]] ErrorCode hdf5_read_rows(Hdf5File& h5, Hdf5Dataset& ds, uint64_t first,
                                       uint64_t count, void* out, uint64_t out_len);

// The listed rows (strictly ascending) one after the other into out.
[[nodiscard]] ErrorCode hdf5_read_row_list(Hdf5File& h5, Hdf5Dataset& ds, const uint64_t* rows,
                                           size_t n, void* out, uint64_t out_len);

// The chunk reader behind both for B-tree and implicit chunk indexes.
[[nodiscard]] ErrorCode hdf5_read_chunked_rows(Hdf5File& h5, Hdf5Dataset& ds,
                                               const uint64_t* rows, size_t n, void* out,
                                               uint64_t out_len);

// Undoes the dataset's filters (last to first, skipping those whose bit is
// set in mask); the result must be exactly expected bytes.
[[nodiscard]] ErrorCode hdf5_unfilter(const Hdf5Dataset& ds, const uint8_t* stored,
                                      size_t stored_len, uint64_t expected, uint32_t mask,
                                      std::vector<uint8_t>& out);
// Whether the filters could turn stored_len bytes into expected bytes at all
// (deflate and LZF expand by a bounded ratio): None, or the error undoing
// them would end in. Checked before expected bytes are allocated.
[[nodiscard]] ErrorCode hdf5_unfilter_bound(const Hdf5Dataset& ds, uint64_t stored_len,
                                            uint64_t expected, uint32_t mask);
// The same into dst (expected bytes), with two work buffers the caller keeps
// between chunks so that a run of chunks allocates once.
[[nodiscard]] ErrorCode hdf5_unfilter_to(const Hdf5Dataset& ds, const uint8_t* stored,
                                         size_t stored_len, uint64_t expected, uint32_t mask,
                                         uint8_t* dst, std::vector<uint8_t>& work_a,
                                         std::vector<uint8_t>& work_b);

// ---- values ----------------------------------------------------------------

// Whether a scratch buffer of this many bytes is one the file can account
// for: up to 64 MiB always, beyond that at most 2048 bytes per file byte.
// Reads of unwritten chunks give zeros without end, so the value readers
// refuse larger scratch with OutOfMemory rather than let a small file ask
// for any amount of memory.
bool hdf5_plausible_bytes(const Hdf5File& h5, uint64_t bytes);

// The first min(elements, max) elements converted to doubles; returns how
// many were written (0 for an empty dataset, nothing read).
Result<uint64_t> hdf5_read_f64(Hdf5File& h5, uint64_t object, double* out, uint64_t max);
// The same for a dataset header already parsed, and as 32-bit floats.
Result<uint64_t> hdf5_read_f64(Hdf5File& h5, Hdf5Dataset& ds, double* out, uint64_t max);
Result<uint64_t> hdf5_read_f32(Hdf5File& h5, Hdf5Dataset& ds, float* out, uint64_t max);

// The first element as a double; Empty when the dataset holds none.
Result<double> hdf5_read_scalar(Hdf5File& h5, uint64_t object);

// The first element of the group's child name, or NaN when it is absent or
// cannot be read as a number. Never fails.
double hdf5_scalar_at(Hdf5File& h5, uint64_t group, std::string_view name);

// The mean of the first min(elements, 16777216) values of the group's child
// name, NaN when absent, empty or unreadable. Never fails.
double hdf5_dataset_mean(Hdf5File& h5, uint64_t group, std::string_view name);

// The first element of a string dataset (fixed-length, or variable-length in
// the global heap), cut at its padding. UnsupportedType when not a string.
[[nodiscard]] ErrorCode hdf5_read_string(Hdf5File& h5, uint64_t object, std::string& out);

}  // namespace pm
