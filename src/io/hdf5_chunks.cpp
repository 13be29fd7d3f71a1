// Chunked datasets: the chunk table (version-1 B-tree or implicit index) and
// the batched, file-ordered reading of rows out of chunks.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "io/hdf5.h"
#include "io/hdf5_bytes.h"

namespace pm {
namespace {

constexpr size_t kNodeBatch = 2048;
constexpr uint64_t kNodeEntriesRead = 64;
constexpr uint64_t kBatchStoredBytes = 64ull << 20;
constexpr uint32_t kAllMasked = 0xFFFFFFFFu;

struct NodeRead {
  uint64_t pos;
  uint64_t len;
  std::vector<uint8_t> bytes;
};

// Reads every node's bytes, nearby nodes merged into one read.
ErrorCode read_nodes(Hdf5File& h5, std::vector<NodeRead>& nodes) {
  std::vector<size_t> order(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return nodes[a].pos < nodes[b].pos; });
  std::vector<uint8_t> span;
  for (size_t i = 0; i < order.size();) {
    uint64_t start = nodes[order[i]].pos, end = start + nodes[order[i]].len;
    size_t j = i + 1;
    while (j < order.size() && nodes[order[j]].pos <= end + 16384) {
      end = std::max(end, nodes[order[j]].pos + nodes[order[j]].len);
      ++j;
    }
    span.resize(end - start);
    PM_TRY(read_cached(*h5.file, start, span.data(), span.size()));
    for (size_t k = i; k < j; ++k) {
      NodeRead& n = nodes[order[k]];
      n.bytes.assign(span.begin() + (n.pos - start), span.begin() + (n.pos - start + n.len));
    }
    i = j;
  }
  return ErrorCode::None;
}

ErrorCode walk_chunk_tree(Hdf5File& h5, Hdf5Dataset& ds, uint64_t total) {
  const unsigned rank = ds.rank;
  const uint64_t key = 8 + 8ull * (rank + 1);
  const uint64_t entry = key + h5.offset_size;
  const uint64_t header = 8 + 2ull * h5.offset_size;
  const uint64_t fsize = h5.file->size;
  uint64_t stride[kHdf5MaxRank];
  stride[rank - 1] = 1;
  for (int d = static_cast<int>(rank) - 2; d >= 0; --d) stride[d] = stride[d + 1] * ds.chunks_per_dim[d + 1];

  const uint64_t entry_cap = fsize / entry + 1;
  std::unordered_set<uint64_t> seen;
  std::vector<uint64_t> level{ds.address};
  int expect = -1;
  while (!level.empty()) {
    std::vector<uint64_t> next;
    int level_no = -1;
    for (size_t b = 0; b < level.size(); b += kNodeBatch) {
      size_t e = std::min(level.size(), b + kNodeBatch);
      std::vector<NodeRead> nodes;
      nodes.reserve(e - b);
      for (size_t i = b; i < e; ++i) {
        uint64_t pos = 0;
        PM_TRY(file_pos(h5, level[i], pos));
        if (pos >= fsize || !seen.insert(pos).second) return ErrorCode::BadHdf5;
        uint64_t len = std::min(header + key + kNodeEntriesRead * entry, fsize - pos);
        nodes.push_back({pos, len, {}});
      }
      PM_TRY(read_nodes(h5, nodes));
      for (NodeRead& n : nodes) {
        if (n.bytes.size() < 8 || std::memcmp(n.bytes.data(), "TREE", 4) != 0 || n.bytes[4] != 1)
          return ErrorCode::BadHdf5;
        int lv = n.bytes[5];
        if ((expect >= 0 && lv != expect) || (level_no >= 0 && lv != level_no)) return ErrorCode::BadHdf5;
        level_no = lv;
        uint64_t used = load_le(n.bytes.data() + 6, 2);
        uint64_t need = header + key + used * entry;
        if (need > n.bytes.size()) {
          // A node larger than the usual 64 entries: read it whole.
          if (need > fsize - n.pos) return ErrorCode::BadHdf5;
          n.bytes.resize(need);
          PM_TRY(read_cached(*h5.file, n.pos, n.bytes.data(), need));
        }
        for (uint64_t i = 0; i < used; ++i) {
          ByteCursor c(n.bytes.data() + header + i * entry, entry);
          uint32_t stored = 0, mask = 0;
          c.u32(stored);
          c.u32(mask);
          uint64_t index = 0;
          bool inside = true;
          for (unsigned d = 0; d < rank; ++d) {
            uint64_t off = 0;
            c.uint(8, off);
            if (off >= ds.dims[d] || off % ds.chunk_dims[d] != 0) inside = false;
            index += off / ds.chunk_dims[d] * stride[d];
          }
          c.skip(8);
          uint64_t child = 0;
          c.address(h5, child);
          // Every entry of a sound tree takes bytes of its own in the file:
          // more entries than that means nodes overlap or repeat.
          if (lv > 0) {
            if (next.size() >= entry_cap) return ErrorCode::BadHdf5;
            next.push_back(child);
            continue;
          }
          if (!inside || index >= total || ds.chunk_table.size() >= entry_cap) return ErrorCode::BadHdf5;
          ds.chunk_table.push_back({index, child, stored, mask});
        }
      }
    }
    if (level_no == 0) break;
    expect = level_no - 1;
    level.swap(next);
  }
  // Ascending by grid index; where a chunk is listed twice the later entry wins.
  std::stable_sort(ds.chunk_table.begin(), ds.chunk_table.end(),
                   [](const Hdf5Chunk& a, const Hdf5Chunk& b) { return a.index < b.index; });
  std::vector<Hdf5Chunk> unique;
  for (const Hdf5Chunk& c : ds.chunk_table) {
    if (!unique.empty() && unique.back().index == c.index)
      unique.back() = c;
    else
      unique.push_back(c);
  }
  ds.chunk_table.swap(unique);
  // Chunks of a sound file never share bytes: stored sizes adding up to more
  // than the file would let one chunk row ask for any multiple of it.
  uint64_t stored_total = 0;
  for (const Hdf5Chunk& c : ds.chunk_table)
    if (!add_ok(stored_total, c.stored_size, stored_total) || stored_total > fsize)
      return ErrorCode::BadHdf5;
  return ErrorCode::None;
}

ErrorCode chunk_bytes(const Hdf5Dataset& ds, uint64_t& out) {
  out = ds.type.size;
  for (unsigned d = 0; d < ds.rank; ++d)
    if (!mul_ok(out, ds.chunk_dims[d], out)) return ErrorCode::BadHdf5;
  return ErrorCode::None;
}

ErrorCode grid_total(const Hdf5Dataset& ds, uint64_t& total) {
  total = 1;
  for (unsigned d = 0; d < ds.rank; ++d)
    if (!mul_ok(total, ds.chunks_per_dim[d], total)) return ErrorCode::BadHdf5;
  return ErrorCode::None;
}

ErrorCode build_chunk_table(Hdf5File& h5, Hdf5Dataset& ds) {
  if (ds.chunk_table_built) return ErrorCode::None;
  ds.chunk_table.clear();
  for (unsigned d = 0; d < ds.rank; ++d) {
    uint64_t cd = ds.chunk_dims[d] ? ds.chunk_dims[d] : 1;
    ds.chunks_per_dim[d] = ds.dims[d] / cd + (ds.dims[d] % cd != 0);
  }
  uint64_t total = 0, cb = 0;
  PM_TRY(grid_total(ds, total));
  PM_TRY(chunk_bytes(ds, cb));
  if (total > 0 && ds.address != kHdf5Undefined) {
    if (ds.storage == Hdf5Storage::Implicit) {
      // Every chunk of an implicit index lies in the file, one after the other.
      uint64_t pos = 0, all = 0;
      PM_TRY(file_pos(h5, ds.address, pos));
      if (!mul_ok(total, cb, all) || pos > h5.file->size || all > h5.file->size - pos)
        return ErrorCode::BadHdf5;
    } else {
      ErrorCode e = walk_chunk_tree(h5, ds, total);
      if (e != ErrorCode::None) {
        ds.chunk_table.clear();
        return e;
      }
    }
  }
  ds.chunk_table_built = true;
  return ErrorCode::None;
}

struct Piece {
  uint64_t index;  // in the chunk grid
  uint64_t pos;    // absolute
  uint64_t stored;
  uint32_t mask;
  uint64_t scratch;  // offset of its stored bytes in the batch scratch
};

// Copies the requested rows [r0, r1) of the list out of one unfiltered chunk.
void copy_rows(const Hdf5Dataset& ds, const uint8_t* chunk, uint64_t index, const uint64_t* rows,
               size_t r0, size_t r1, uint8_t* out, uint64_t row_bytes) {
  const unsigned rank = ds.rank;
  const uint64_t es = ds.type.size;
  uint64_t origin[kHdf5MaxRank], extent[kHdf5MaxRank];
  uint64_t rest = index;
  for (int d = static_cast<int>(rank) - 1; d >= 0; --d) {
    uint64_t c = rest % ds.chunks_per_dim[d];
    rest /= ds.chunks_per_dim[d];
    origin[d] = c * ds.chunk_dims[d];
    extent[d] = std::min(ds.chunk_dims[d], ds.dims[d] - origin[d]);
  }
  // Strides in elements: in the chunk (over chunk dims) and in a row (over dims).
  uint64_t cstride[kHdf5MaxRank], ostride[kHdf5MaxRank];
  cstride[rank - 1] = ostride[rank - 1] = 1;
  for (int d = static_cast<int>(rank) - 2; d >= 0; --d) {
    cstride[d] = cstride[d + 1] * ds.chunk_dims[d + 1];
    ostride[d] = ostride[d + 1] * ds.dims[d + 1];
  }
  bool whole_rows = true;
  for (unsigned d = 1; d < rank; ++d) whole_rows = whole_rows && ds.chunk_dims[d] == ds.dims[d];

  for (size_t k = r0; k < r1; ++k) {
    uint64_t local = rows[k] - origin[0];
    const uint8_t* src_row = chunk + local * cstride[0] * es;
    uint8_t* dst_row = out + k * row_bytes;
    if (rank == 1 || whole_rows) {
      std::memcpy(dst_row, src_row, row_bytes);
      continue;
    }
    // Walk the clipped box over dims 1 .. rank-2, copying runs along the last.
    uint64_t x[kHdf5MaxRank] = {};
    const uint64_t run = extent[rank - 1] * es;
    while (true) {
      uint64_t src = 0, dst = origin[rank - 1];
      for (unsigned d = 1; d + 1 < rank; ++d) {
        src += x[d] * cstride[d];
        dst += (origin[d] + x[d]) * ostride[d];
      }
      std::memcpy(dst_row + dst * es, src_row + src * es, run);
      int d = static_cast<int>(rank) - 2;
      while (d >= 1 && ++x[d] == extent[d]) x[d--] = 0;
      if (d < 1) break;
    }
  }
}

}  // namespace

ErrorCode hdf5_read_chunked_rows(Hdf5File& h5, Hdf5Dataset& ds, const uint64_t* rows, size_t n,
                                 void* out, uint64_t out_len) {
  if (ds.rank == 0) return ErrorCode::OutOfRange;
  Result<uint64_t> rb = hdf5_row_bytes(ds);
  if (!rb.ok()) return rb.error();
  uint64_t row_bytes = rb.value(), want = 0;
  if (!mul_ok(row_bytes, n, want) || want != out_len) return ErrorCode::BadLength;
  PM_TRY(build_chunk_table(h5, ds));
  uint64_t total = 0, cb = 0;
  PM_TRY(grid_total(ds, total));
  PM_TRY(chunk_bytes(ds, cb));
  if (total == 0 || ds.address == kHdf5Undefined || n == 0 || row_bytes == 0) {
    if (out_len) std::memset(out, 0, out_len);
    return ErrorCode::None;
  }
  const uint64_t per_row = total / ds.chunks_per_dim[0];
  const bool implicit = ds.storage == Hdf5Storage::Implicit;
  bool whole_rows = true;  // each chunk spans whole rows: one chunk per chunk row
  for (unsigned d = 1; d < ds.rank; ++d) whole_rows = whole_rows && ds.chunk_dims[d] == ds.dims[d];
  uint64_t base_pos = 0;
  PM_TRY(file_pos(h5, ds.address, base_pos));
  uint8_t* dst = static_cast<uint8_t*>(out);
  const uint64_t fsize = h5.file->size;

  std::vector<Piece> pieces;
  std::vector<Extent> extents;
  std::vector<uint8_t>& scratch = ds.buffers.stored;
  std::vector<uint8_t>& plain = ds.buffers.plain;
  std::vector<uint8_t>& work_a = ds.buffers.work_a;
  std::vector<uint8_t>& work_b = ds.buffers.work_b;
  // Per chunk row of the batch: its first and end position in rows, and the
  // number of its chunks that were written.
  struct Group {
    size_t first, end;
    uint64_t written;
  };
  std::vector<Group> groups;
  size_t i = 0;
  while (i < n) {
    pieces.clear();
    groups.clear();
    uint64_t batch_bytes = 0;
    while (i < n) {
      uint64_t cr = rows[i] / ds.chunk_dims[0];
      size_t j = i;
      while (j < n && rows[j] / ds.chunk_dims[0] == cr) ++j;
      size_t first_piece = pieces.size();
      uint64_t bytes = 0;
      if (implicit) {
        for (uint64_t k = 0; k < per_row; ++k) {
          uint64_t idx = cr * per_row + k;
          pieces.push_back({idx, base_pos + idx * cb, cb, kAllMasked, 0});
          bytes += cb;
        }
      } else {
        auto lo = std::lower_bound(ds.chunk_table.begin(), ds.chunk_table.end(), cr * per_row,
                                   [](const Hdf5Chunk& c, uint64_t v) { return c.index < v; });
        for (auto it = lo; it != ds.chunk_table.end() && it->index < (cr + 1) * per_row; ++it) {
          if (it->address == kHdf5Undefined) continue;
          uint64_t pos = 0;
          PM_TRY(file_pos(h5, it->address, pos));
          pieces.push_back({it->index, pos, it->stored_size, it->mask, 0});
          bytes += it->stored_size;
        }
      }
      if (!groups.empty() && batch_bytes + bytes > kBatchStoredBytes) {
        pieces.resize(first_piece);
        break;
      }
      batch_bytes += bytes;
      groups.push_back({i, j, pieces.size() - first_piece});
      i = j;
    }
    const size_t batch_first = groups.front().first, batch_end = groups.back().end;

    bool all_raw = true;
    for (Piece& p : pieces) {
      bool raw = ds.filter_count == 0 || p.mask == kAllMasked;
      if (raw && p.stored != cb) return ErrorCode::BadHdf5;
      if (p.pos > fsize || p.stored > fsize - p.pos) return ErrorCode::EndOfFile;
      all_raw = all_raw && raw;
    }

    // Unfiltered whole-row chunks, all written: the rows are read straight
    // into the output when they lie in ascending file order.
    if (all_raw && whole_rows && pieces.size() == groups.size()) {
      extents.clear();
      bool ascending = true;
      for (size_t g = 0; g < groups.size() && ascending; ++g) {
        const Piece& p = pieces[g];
        uint64_t origin = p.index * ds.chunk_dims[0];
        for (size_t k = groups[g].first; k < groups[g].end; ++k) {
          Extent e{p.pos + (rows[k] - origin) * row_bytes, row_bytes};
          if (!extents.empty() && e.offset < extents.back().offset + extents.back().length) {
            ascending = false;
            break;
          }
          // Touching rows merge; rows with gaps stay apart, so no gap bytes
          // are read into a scratch buffer and copied again.
          if (!extents.empty() && e.offset == extents.back().offset + extents.back().length)
            extents.back().length += e.length;
          else
            extents.push_back(e);
        }
      }
      if (ascending) {
        PM_TRY(read_extents(*h5.file, extents.data(), extents.size(), dst + batch_first * row_bytes,
                            (batch_end - batch_first) * row_bytes));
        continue;
      }
    }

    // Rows of chunk rows with unwritten chunks start as zeros.
    for (const Group& g : groups)
      if (g.written < per_row) std::memset(dst + g.first * row_bytes, 0, (g.end - g.first) * row_bytes);

    // Stored bytes in file order, one coalesced read for the batch.
    std::vector<size_t> order(pieces.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return pieces[a].pos < pieces[b].pos; });
    extents.clear();
    uint64_t off = 0;
    for (size_t k : order) {
      pieces[k].scratch = off;
      off += pieces[k].stored;
      extents.push_back({pieces[k].pos, pieces[k].stored});
    }
    scratch.resize(off);
    PM_TRY(read_extents_coalesced(*h5.file, extents.data(), extents.size(), scratch.data(), off));

    size_t g = 0;
    for (const Piece& p : pieces) {
      uint64_t cr = p.index / per_row;
      while (rows[groups[g].first] / ds.chunk_dims[0] != cr) ++g;
      const uint8_t* data = scratch.data() + p.scratch;
      const Group& gr = groups[g];
      if (ds.filter_count != 0 && p.mask != kAllMasked) {
        // A chunk too small to yield the chunk bytes fails before they are allocated.
        PM_TRY(hdf5_unfilter_bound(ds, p.stored, cb, p.mask));
        // A whole-row chunk inside the dataset whose every row is asked for,
        // in order, is decoded straight into its place in the output.
        uint64_t origin = cr * ds.chunk_dims[0];
        if (whole_rows && origin + ds.chunk_dims[0] <= ds.dims[0] &&
            gr.end - gr.first == ds.chunk_dims[0] && rows[gr.first] == origin &&
            rows[gr.end - 1] == origin + ds.chunk_dims[0] - 1) {
          PM_TRY(hdf5_unfilter_to(ds, data, p.stored, cb, p.mask, dst + gr.first * row_bytes,
                                  work_a, work_b));
          continue;
        }
        plain.resize(cb);
        PM_TRY(hdf5_unfilter_to(ds, data, p.stored, cb, p.mask, plain.data(), work_a, work_b));
        data = plain.data();
      }
      copy_rows(ds, data, p.index, rows, gr.first, gr.end, dst, row_bytes);
    }
  }
  return ErrorCode::None;
}

}  // namespace pm
