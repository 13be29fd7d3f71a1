/* pallomir: indexing of electron backscatter diffraction patterns on the GPU.
 *
 * Plain C interface. Every export except pm_create, pm_create_error,
 * pm_version and pm_shader takes the engine handle first. A failing export
 * records "<operation>: <ErrorName>" (read it with pm_error) and returns -1
 * in its result type. Output buffers belong to the caller and come with
 * their capacity in bytes; no output text is NUL-terminated unless said. */
#ifndef PALLOMIR_H
#define PALLOMIR_H

#include <stddef.h>
#include <stdint.h>

#if defined(PALLOMIR_BUILDING)
#define PM_API __attribute__((visibility("default")))
#else
#define PM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PmEngine PmEngine;

/* ---- engine ---------------------------------------------------------- */

/* Creates an engine on a WebGPU device. `path` names the WebGPU
 * implementation: a file ending in "libwgpu_native.so", the directory that
 * holds it, or "" (or NULL) for the dynamic loader's search path. Returns
 * NULL on failure; pm_create_error then tells why. */
PM_API PmEngine* pm_create(const char* path);

/* Why the last pm_create failed ("GPU init failed: <ErrorName>" or
 * "engine init failed: OutOfMemory"; empty after a success). Copies
 * min(cap, length) bytes into buf and returns that count; no NUL. The text
 * stays until the next pm_create. */
PM_API uint64_t pm_create_error(char* buf, uint64_t cap);

/* Releases the engine and everything it owns. NULL is accepted. */
PM_API void pm_destroy(PmEngine* engine);

/* The library version, a static NUL-terminated text ("0.1.0"). */
PM_API const char* pm_version(void);

/* Asks the running operation to stop; callable from any thread. */
PM_API void pm_cancel(PmEngine* engine);

/* The adapter the engine runs on: "<device> (<description>, backend <n>)".
 * Copies min(cap, length) bytes into buf and returns that count; no NUL. */
PM_API uint64_t pm_adapter(PmEngine* engine, char* buf, uint64_t cap);

/* ---- errors ---------------------------------------------------------- */

/* The last failure, "<operation>: <ErrorName>", or when there is none the
 * device's pending error message. Copies min(cap, length) bytes into buf,
 * returns that count (no NUL) and empties the text: it is handed out once,
 * and what did not fit is lost. Never fails. */
PM_API uint64_t pm_error(PmEngine* engine, char* buf, uint64_t cap);

/* ---- GPU tools --------------------------------------------------------- */

/* Hands out module `index` (0 fft, 1 prep, 2 sphere, 3 so3, 4 detector,
 * 5 mastersph, 6 pca, 7 nlpar) of the WGSL catalogue. Needs no engine.
 * Returns the length of the module text in bytes, or 0 for an index outside
 * 0..7 (nothing is written then). The name is written as min(name_cap - 1,
 * name length) bytes plus a NUL (nothing when name_cap is 0). The text is
 * copied, without a NUL, only when `text` is given and text_cap holds all of
 * it; otherwise only its length is returned. */
PM_API uint64_t pm_shader(int32_t index, char* name, uint64_t name_cap, char* text, uint64_t text_cap);

/* Compiles `text` (text_len bytes of WGSL) and builds a compute pipeline for
 * its entry point `entry` (entry_len bytes) on the engine's device; the
 * pipeline stays with the device. Returns 0 on success. On failure copies
 * min(err_cap, length) bytes of the compiler's first message (or "failed")
 * into `err`, without a NUL, and returns the number copied, but at least 1;
 * the message is not reported again by pm_error, and no engine error is
 * recorded. */
PM_API uint64_t pm_compile_wgsl(PmEngine* engine, const char* text, uint64_t text_len, const char* entry,
                                uint64_t entry_len, char* err, uint64_t err_cap);

/* Switches per-dispatch GPU timing on (on != 0) or off. Returns 1, or 0 when
 * timing is asked for and the device has no timestamp queries. */
PM_API int32_t pm_profile(PmEngine* engine, int32_t on);

/* Writes the GPU timing report, a total line then one line per pipeline
 * (slowest first): "<ms, 9 wide, 3 decimals> ms <dispatches, 6 wide>" and
 * "  <label>". Copies the first min(cap, length) bytes, without a NUL, and
 * returns the number copied. The timing table is emptied in every case. */
PM_API uint64_t pm_profile_report(PmEngine* engine, char* buf, uint64_t cap);

/* Copies the four GPU counters (dispatches recorded, flushes, readbacks
 * scheduled, sync points) into counts[0..3] and sets them to 0. Returns 0;
 * with a null `counts` nothing is copied or reset. */
PM_API int32_t pm_gpu_counts(PmEngine* engine, uint32_t* counts);

/* ---- scans ----------------------------------------------------------- */

/* What pm_scan_info reports about the current pattern source (48 bytes, this
 * layout). Every field is 0 when no source is installed. */
typedef struct PmScanInfo {
  uint32_t rows;                  /* map rows */
  uint32_t cols;                  /* map columns */
  uint32_t pattern_height;        /* pixels */
  uint32_t pattern_width;         /* pixels */
  uint32_t pixel_type;            /* 0 uint8, 1 uint16, 2 float32 */
  uint32_t has_static_background; /* 1 when the scan file stores one */
  uint32_t has_pattern_centre;    /* 1 when the source states a pattern centre */
  uint32_t format;                /* scan format code, 100 for patterns in memory */
  double voltage;                 /* kV, 0 when not stated */
  double size;                    /* bytes of the first file, or of the patterns in memory */
} PmScanInfo;

/* Opens a scan from up to eight paths separated by newlines in text (text_len
 * bytes, not NUL-terminated); the format is told from the first path. The
 * previous source is replaced only when the new scan is fully built. Returns
 * 0, or -1. */
PM_API int32_t pm_open_scan(PmEngine* engine, const char* text, uint64_t text_len);

/* Installs rows × cols patterns of height × width samples of pixel_type held
 * in data as the pattern source; data are copied. byte_len must be exactly
 * rows × cols × height × width × bytes per sample. Returns 0, or -1. */
PM_API int32_t pm_set_patterns(PmEngine* engine, const void* data, uint64_t byte_len,
                               uint32_t pixel_type, uint32_t rows, uint32_t cols,
                               uint32_t height, uint32_t width);

/* Closes the pattern source, if any. */
PM_API void pm_close_scan(PmEngine* engine);

/* Fills *out with what the current source states (all zero with none). */
PM_API void pm_scan_info(PmEngine* engine, PmScanInfo* out);

/* Copies min(cap, length) bytes of the current source's format label into
 * buf and returns the number copied ("memory" for patterns in memory, nothing
 * with no source). */
PM_API uint64_t pm_scan_format(PmEngine* engine, char* buf, uint64_t cap);

/* ---- events ---------------------------------------------------------- */

/* Moves the queued event lines (each one compact JSON object followed by
 * "\n", oldest first) into buf: as many whole lines as fit in cap bytes.
 * Returns the number of bytes moved; 0 when the queue is empty or its first
 * line is longer than cap (the line then stays queued). Never fails. */
PM_API uint64_t pm_events(PmEngine* engine, char* buf, uint64_t cap);

/* ---- settings -------------------------------------------------------- */

/* Applies a JSON object holding any subset of the settings keys, all or
 * nothing: len bytes of text, no NUL needed. Returns 0, or -1 with the
 * settings unchanged and "configure: <ErrorName>" recorded. */
PM_API int32_t pm_configure(PmEngine* engine, const char* text, uint64_t len);

/* Writes the whole settings object (every key in order, compact) and
 * copies min(cap, length) bytes of it into buf; returns the full length,
 * so cap 0 asks for the size. No NUL is written. Returns 0 when the text
 * cannot be built for lack of memory. */
PM_API uint64_t pm_settings(PmEngine* engine, char* buf, uint64_t cap);

/* ---- detector geometry ----------------------------------------------- */

/* Eleven doubles in the host's byte order, field i at byte offset 8 x i. */
typedef struct PmGeometry {
  double pc_x;          /* pattern centre x, fraction of the pattern width (default 0.5) */
  double pc_y;          /* pattern centre y, fraction of the pattern height (0.5) */
  double pc_z;          /* detector distance, fraction of the pattern height (0.5) */
  double tilt;          /* sample tilt, degrees (70) */
  double elevation;     /* camera elevation, degrees (0) */
  double rotation_x;    /* detector rotation vector, axis times angle, radians (0, 0, 0) */
  double rotation_y;
  double rotation_z;
  double pixel_size;    /* detector pixel size, micrometres; 0 = not set (0) */
  double step_x;        /* scan step x, micrometres (1) */
  double step_y;        /* scan step y, micrometres (1) */
} PmGeometry;

/* Copies the 88-byte record into the engine, bit for bit, unvalidated.
 * A null record is ignored. Never fails. */
PM_API void pm_set_geometry(PmEngine* engine, const PmGeometry* geometry);

/* Copies the engine's geometry into the 88-byte record out (ignored when
 * null). Never fails. */
PM_API void pm_get_geometry(PmEngine* engine, PmGeometry* out);

/* ---- phases ---------------------------------------------------------- */

/* What pm_phase_info reports about one phase (104 bytes, this layout). */
typedef struct PmPhaseInfo {
  uint32_t side;            /* edge of the master sheets, pixels */
  uint32_t point_group;     /* 1..32, 0 = none */
  uint32_t space_group;     /* 1..230, 0 = none */
  uint32_t laue_class;      /* 1..11 */
  uint32_t rotation_order;  /* about z, from the master's spectrum: 1, 2, 3, 4, 6; 0 = not yet */
  uint32_t mirror;          /* 0 or 1, from the same detection */
  uint32_t inversion;       /* 0 or 1, from the same detection */
  uint32_t reserved;        /* always 0 */
  double voltage;           /* kV, 0 when the file does not state it */
  char name[64];            /* first 63 bytes of the name, zero-filled */
} PmPhaseInfo;

/* Loads a master pattern (an EMsoft HDF5 master file or an .npz archive)
 * from path (path_len bytes, not NUL-terminated) into a new phase. Returns
 * its index, or -1. */
PM_API int32_t pm_add_phase(PmEngine* engine, const char* path, uint64_t path_len);

/* The number of phases. */
PM_API uint32_t pm_phase_count(PmEngine* engine);

/* Fills *out for phase index; 0, or -1 (NoSuchPhase) leaving *out untouched. */
PM_API int32_t pm_phase_info(PmEngine* engine, uint32_t phase, PmPhaseInfo* out);

/* Removes every phase. */
PM_API void pm_clear_phases(PmEngine* engine);

/* Disorientation angle in radians, [0, pi], of two orientations (w, x, y, z)
 * under the phase's rotation group (the identity alone for an index past the
 * count). Never fails. */
PM_API double pm_disorientation(PmEngine* engine, uint32_t phase, const float q1[4],
                                const float q2[4]);

/* Reduces q (w, x, y, z; read and overwritten) into the fundamental zone of
 * the phase's rotation group and writes its Bunge angles (radians) into
 * euler[3]. Never fails. */
PM_API void pm_reduce(PmEngine* engine, uint32_t phase, float q[4], double euler[3]);

/* ---- results --------------------------------------------------------- */

/* Copies one per-cell result array, cells in map order (row x cols +
 * column), into out: kind 0 orientation quaternions w, x, y, z (4 floats a
 * cell), 1 NCC, 2 NMI (floats), 3 phase index (int32, -1 = none), 4 Bunge
 * Euler angles phi1, Phi, phi2 in radians (3 floats; 0, 0, 0 for a cell
 * without a phase), 5 z score (float), 6 accepted sweep (int32, -1 = not
 * accepted). out_bytes must be at least the bytes needed; only those are
 * written. Returns the number of 4-byte values written (0 with no source),
 * or -1: UnknownKind, BufferTooSmall (also a null out when bytes are due). */
PM_API int64_t pm_results(PmEngine* engine, int32_t kind, void* out, uint64_t out_bytes);

/* Paints one RGBA pixel per cell, in cell order, into out, whose length
 * out_bytes must be exactly 4 x cells: kind 0, 1, 2 the IPF colour of the
 * sample X, Y, Z axis under the ipf_* settings; 3 NCC, 4 NMI, 6 z score as
 * grey scales over the indexed cells' range; 5 the phase and 7 the accepted
 * sweep in the map palette (58, 58, 62 when never accepted). Cells without
 * a phase are 0, 0, 0, 0, and so are cells of a phase no longer there in the
 * IPF kinds. Returns 0, or -1: BadLength (also a null out when bytes are
 * due), UnknownKind, OutOfMemory; nothing is written on failure. */
PM_API int32_t pm_map(PmEngine* engine, uint32_t kind, void* out, uint64_t out_bytes);

/* What pm_ipf_key reports beside the image (24 bytes, six floats). */
typedef struct PmIpfKeyBox {
  float xmin; /* drawn box in the stereographic plane */
  float ymin;
  float xmax;
  float ymax;
  float lo;   /* azimuth wedge in degrees, NaN unless the key shows a wedge */
  float hi;
} PmIpfKeyBox;

/* Draws the IPF colour key of a phase under the ipf_* settings: size x
 * size RGBA pixels, row 0 at the top, of the upper hemisphere (or the
 * lower one when lower != 0) in stereographic projection; pixels outside the
 * key's region are 0, 0, 0, 0. out_bytes must be exactly size x size x 4.
 * Fills *box. Returns 0, or -1: NoSuchPhase, BadLength (size below 2, a
 * length that does not match, a null out or box); nothing is written on
 * failure. A lower hemisphere the key does not cover gives a transparent
 * image and a zero box. */
PM_API int32_t pm_ipf_key(PmEngine* engine, uint32_t phase, uint32_t size, int32_t lower, void* out,
                          uint64_t out_bytes, PmIpfKeyBox* box);

/* Builds the full text of a result file of the current scan: kind 0 is an
 * EDAX/TSL .ang text, kind 1 an Oxford .ctf text. Every map cell gets one
 * row, row-major; cells without a phase get the format's placeholder row.
 * Returns the text length in bytes whether or not it was copied; the text
 * (no NUL) is copied into out only when out is not NULL and cap >= that
 * length, so a NULL out asks for the size. Returns -1 on failure (NoScan,
 * UnknownKind, WriteFailed, OutOfMemory) and copies nothing. The text is
 * built afresh on every call. */
PM_API int64_t pm_export(PmEngine* engine, uint32_t kind, char* out, uint64_t cap);
/* ---- simulation and synthetic scans ------------------------------------ */

/* Simulates, for each i < n, the pattern of orientation orientations[4i..4i+3]
 * (w, x, y, z, used as given) of phase at map cell cells[i], from the phase's
 * filtered master, at the binned size (or the stored size when full_res is
 * non-zero and binning is not 1). out_len must be n × height × width floats.
 * Returns 0, or -1 (NoSuchPhase, NoScan, PatternTooSmall, BadLength for a
 * length that does not match or a null pointer with n > 0, or a GPU error);
 * n = 0 returns 0. */
PM_API int32_t pm_simulate(PmEngine* engine, uint32_t phase, const uint64_t* cells, const float* orientations,
                           uint64_t n, uint32_t full_res, float* out, uint64_t out_len);

/* Makes a toy scan of toy_rows × toy_cols cells from the settings and the
 * phases, installs it as the pattern source and writes each cell's true
 * orientation (4 floats w, x, y, z), phase (-1 for a blank cell) and grain
 * into the three outputs of n = toy_rows × toy_cols entries each. Returns 0,
 * or -1 (NoPhases, BadLength, BadShape, OutOfMemory, Cancelled, GPU errors).
 * A failure after the toy set was installed leaves it (all zero) as the
 * source; the outputs are written before rendering. */
PM_API int32_t pm_synthesize(PmEngine* engine, float* orientations, int32_t* phases, int32_t* grains, uint64_t n);

/* ---- indexing -------------------------------------------------------- */

/* The state of the indexing run, filled by pm_index_status (56 bytes). */
typedef struct PmIndexStatus {
  uint32_t sweep;          /* current sweep, 0-based */
  uint32_t sweeps;         /* the setting */
  uint32_t bandwidth;      /* of the current sweep */
  uint32_t dict_grid;      /* of the current sweep */
  uint64_t position;       /* in the pending list */
  uint64_t length;         /* of the pending list */
  uint64_t cells_at_begin;
  uint64_t accepted;       /* cells accepted in this run, all sweeps */
  uint32_t method;         /* of the current sweep: 0 spherical, 1 dictionary, 2 pca */
  uint32_t reserved;       /* always 0 */
} PmIndexStatus;

/* The matching options of one sweep, filled by pm_sweep (12 bytes). */
typedef struct PmMatchOptions {
  uint32_t bandwidth;
  uint32_t dict_grid;
  uint32_t method; /* 0 spherical, 1 dictionary, 2 pca */
} PmMatchOptions;

/* Makes the NMI chance level valid for the current phases, settings,
 * geometry and masters, then writes phase's median and spread into out[2].
 * Returns 0, or -1 (NoPhases, NoScan, NoSuchPhase after computing, BadLength
 * for a null out, GPU errors). */
PM_API int32_t pm_chance(PmEngine* engine, uint32_t phase, float* out);

/* Matches the n cells against every phase with the settings' bandwidth,
 * dict_grid and method; out receives n × phases records of 8 floats (w, x, y,
 * z, NCC, NMI, last refinement step in radians, z score), record p·n + i
 * being cell i against phase p. out_len counts floats and must be
 * n × phases × 8. Returns 0, or -1 (BadLength first, then NoPhases, NoScan,
 * OutOfRange for a cell past the map, BadSetting, DictionaryTooLargeForPca,
 * PcaBasisDegenerate, Cancelled when PCA learning finds the cancel flag set,
 * GPU errors). */
PM_API int32_t pm_index_cells(PmEngine* engine, const uint64_t* cells, uint64_t n, float* out, uint64_t out_len);

/* As pm_index_cells with the given options: method <= 2, bandwidth 8..256,
 * dict_grid 2..200, else BadSetting (checked after the length). */
PM_API int32_t pm_index_cells_by(PmEngine* engine, const uint64_t* cells, uint64_t n, uint32_t method,
                                 uint32_t bandwidth, uint32_t dict_grid, float* out, uint64_t out_len);

/* Starts indexing the region of interest: lists its cells and resets the
 * run. Returns 0, or -1 (NoPhases, NoScan, OutOfMemory). */
PM_API int32_t pm_index_begin(PmEngine* engine);

/* Matches the next batch of the run and stores its results. Returns the
 * cells left in the pending list (0 when the run is finished, cancelled or
 * not begun), or -1 on an error (the same batch is retried next time). */
PM_API int64_t pm_index_step(PmEngine* engine);

/* Fills out with the run's state. Cannot fail. */
PM_API void pm_index_status(PmEngine* engine, PmIndexStatus* out);

/* Fills out with the options of sweep index (indices at or past sweeps - 1
 * give the settings' own). Cannot fail. */
PM_API void pm_sweep(PmEngine* engine, uint32_t index, PmMatchOptions* out);
/* ---- pattern queries ---------------------------------------------------- */

/* Reads the pattern of one map cell at the binned size (the stored size when
 * full_res is non-zero and binning is not 1): mode 0 raw, 1 prepared as the
 * matching compares it, 2 averaged with its neighbours when nlpar is on and
 * nothing else. out_len must be height × width floats. Returns 0, or -1
 * (UnknownKind for a mode above 2, NoScan, PatternTooSmall, BadLength for a
 * length that does not match or a null output, OutOfRange, or the errors of
 * preparation and of the GPU). */
PM_API int32_t pm_pattern(PmEngine* engine, uint64_t cell, uint32_t mode, uint32_t full_res, float* out,
                          uint64_t out_len);

/* The averaging view of the last pm_pattern that averaged: writes the noise
 * summary (mean noise deviation of a stored pattern, the fraction of it left,
 * the mean own share) into summary[3] when given, and the shares of the
 * stored patterns in that cell's average, side × side row by row (NaN where
 * no neighbour), when window is given and capacity >= side². Returns the
 * side, 0 (writing nothing) when the last pm_pattern did not average. */
PM_API uint32_t pm_nlpar_view(PmEngine* engine, float* summary, float* window, uint64_t capacity);

/* Writes height + width × 2^32 of the binned patterns (stored ones when
 * full_res is non-zero and binning is not 1) into *out. Returns 0, or -1
 * (NoScan, PatternTooSmall, BadLength for a null output). */
PM_API int32_t pm_pattern_shape(PmEngine* engine, uint32_t full_res, uint64_t* out);

/* Mean and deviation of the stored samples of each cell's pattern, into
 * out[2i] and out[2i + 1]; out_len must be 2n. Returns 0, or -1 (BadLength
 * for a length that does not match, a 2n that overflows or null buffers
 * with n > 0, NoScan, OutOfRange, read errors). */
PM_API int32_t pm_pattern_stats(PmEngine* engine, const uint64_t* cells, uint64_t n, float* out,
                                uint64_t out_len);

/* Degrees one stored pixel subtends at the pattern centre (pixel_angle_deg
 * when set); 0 without a pattern source. Never fails. */
PM_API double pm_pixel_angle(PmEngine* engine);

/* About n cells spread evenly over the map, ascending; copied into out when
 * given and capacity holds them all. Returns the count, or -1 (NoScan). */
PM_API int64_t pm_lattice(PmEngine* engine, uint32_t n, uint64_t* out, uint64_t capacity);

/* The phase's filtered master as preparation made it for the patterns:
 * the northern sheet then the southern, side × side each, row-major;
 * out_len must be 2 side² floats. Returns 0, or -1 (NoSuchPhase, BadLength
 * for a length that does not match or a null output, the errors of the
 * master preparation). */
PM_API int32_t pm_master_image(PmEngine* engine, uint32_t phase, float* out, uint64_t out_len);


/* Tuning the four GPU settings (batch, refine_pixels, wg_refine, wg_fft) by
 * the host's own clock: pm_tune_begin once, then time each pm_tune_trial and
 * hand the elapsed seconds to pm_tune_report until it returns 0. Outside a
 * trial the settings hold the best values found so far.
 *
 * pm_tune_begin takes the samples of the first and last sweep from the
 * region of interest. Returns 0, or -1 (NoPhases, NoScan, OutOfMemory),
 * recorded under "tune". */
PM_API int32_t pm_tune_begin(PmEngine* engine);

/* Indexes the sample with the configuration under test; results are
 * discarded. Returns 0, or -1 (NotTuning, Cancelled, OutOfMemory or a
 * matching error), recorded under "tune"; the best values are restored on
 * every path. */
PM_API int32_t pm_tune_trial(PmEngine* engine);

/* Hands over the elapsed seconds of the last trial (negative when it failed).
 * Returns 1 while tuning goes on, 0 when it has ended or was not running.
 * Records no error. */
PM_API int32_t pm_tune_report(PmEngine* engine, double seconds);

/* ---- detector calibration -------------------------------------------- */

/* The outcome of pm_fit_pc (80 bytes). */
typedef struct PmPcFitResult {
  double pc_x, pc_y, pc_z;                      /* found */
  double pc_x_before, pc_y_before, pc_z_before; /* at the start */
  double score;       /* mean score of the last pass's peak cell */
  double start_score; /* mean score of the first pass's centre cell */
  uint32_t samples;   /* fit samples N */
  uint32_t evaluated; /* candidates evaluated, repeats included */
  uint32_t levels;    /* pc_levels */
  uint32_t at_border; /* 1 when the last pass peaked on its grid's border */
} PmPcFitResult;

/* Searches the pattern centre over shrinking candidate grids around the
 * current one, writes it into the geometry and fills out. Returns 0, or -1
 * (BadLength for a null out, NoPhases, NoScan, PatternTooSmall, BadSetting
 * for a non-finite span, shrink or start, SearchTooLarge, Cancelled,
 * OutOfMemory, GPU errors), nothing written. */
PM_API int32_t pm_fit_pc(PmEngine* engine, PmPcFitResult* out);

/* The outcome of pm_fit_pose (152 bytes). */
typedef struct PmPoseFitResult {
  double pc_x, pc_y, pc_z;                      /* after the fit */
  double rotation_x, rotation_y, rotation_z;    /* detector rotation vector after, radians */
  double pc_x_before, pc_y_before, pc_z_before; /* at the start */
  double rotation_x_before, rotation_y_before, rotation_z_before;
  double ncc;                /* mean NCC of the used samples at the final pose */
  double ncc_before;         /* mean NCC at the start pose */
  double orientation_change; /* mean turn of the used samples' orientations, radians */
  uint32_t iterations;       /* iterations begun */
  int32_t accepted;          /* steps accepted */
  uint32_t samples;          /* samples used */
  uint32_t converged;        /* 1 when the fit converged */
  double pixel_size;         /* detector pixel size after, micrometres */
  double pixel_size_before;
} PmPoseFitResult;

/* Refines the detector pose (pattern centre, detector rotation and, with
 * pose_scale, the pixel size) together with the orientations of a block of
 * fit samples by a Levenberg-Marquardt ascent of their mean NCC, writes the
 * pose into the geometry and the samples into the fit samples, and fills
 * out. Each accepted step queues a "pose" event. Returns 0, or -1 (BadLength
 * for a null out, NoScan, NoPhases, PatternTooSmall, Cancelled when
 * pm_cancel is called during the fit, OutOfMemory, GPU errors) with out, the
 * geometry and the fit samples unchanged. */
PM_API int32_t pm_fit_pose(PmEngine* engine, PmPoseFitResult* out);

/* Copies the fit samples of the last successful calibration fit: n cell
 * indices, n phases, 4·n orientation floats (w, x, y, z) and n scores.
 * Returns n; copies only when capacity >= n and every buffer is given.
 * Cannot fail. */
PM_API uint32_t pm_fit_patterns(PmEngine* engine, uint64_t* cells, uint32_t* phases, float* orientations,
                                float* ncc, uint64_t capacity);

/* The level passes of the last pattern-centre search. Each level export
 * returns 0xFFFFFFFF for a level at or past the count and writes nothing.
 * Dimensions are {nz, ny, nx}; axes are the x, then y, then z candidate
 * values; cells are in the order (iz·ny + iy)·nx + ix. */
PM_API uint32_t pm_pc_level_count(PmEngine* engine);

/* Writes dims and pair {peak cell, recentred} (each when given) and returns
 * the level's cell count K. Copies the axes, the K mean scores and each
 * sample's best cell and best score only when every capacity suffices
 * (axes_cap >= nx + ny + nz, means_cap >= K, per_sample_cap >= samples) and
 * every one of those four buffers is given. */
PM_API uint32_t pm_pc_level(PmEngine* engine, uint32_t level, uint32_t* dims, int32_t* pair, double* axes,
                            uint64_t axes_cap, float* means, uint64_t means_cap, uint32_t* best_cells,
                            float* best_scores, uint64_t per_sample_cap);

/* Returns samples × K and copies the sample-major score matrix when scores
 * is given and capacity suffices. */
PM_API uint32_t pm_pc_level_scores(PmEngine* engine, uint32_t level, float* scores, uint64_t capacity);

/* Writes out[5] = {peak x, y, z in fractional grid cells, ballots, inliers}
 * (when given) and returns the ballot density's length (K with ballots, 0
 * with the mean vote); copies the density when given and capacity suffices. */
PM_API uint32_t pm_pc_level_ballots(PmEngine* engine, uint32_t level, float* density, uint64_t capacity,
                                    double* out);

/* The score grid of the last successful search: writes dims (when given),
 * returns its cell count (0 before any), copies the axes and the mean scores
 * when both buffers are given and both capacities suffice. */
PM_API uint32_t pm_pc_scores(PmEngine* engine, uint32_t* dims, double* axes, uint64_t axes_cap, float* scores,
                             uint64_t scores_cap);

#ifdef __cplusplus
}
#endif

#endif /* PALLOMIR_H */
