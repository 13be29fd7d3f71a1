/* The example host's result files: the .ang and .ctf texts of the indexed
 * scan, its IPF-Z map and each phase's IPF colour key as PNG images. */
#ifndef PALLOMIR_EXAMPLES_RESULT_FILES_H
#define PALLOMIR_EXAMPLES_RESULT_FILES_H

#include "pallomir.h"

/* Finds "--out=DIR" among argv[1..], removes it (shifting the rest down and
 * lowering *argc) and returns DIR, or NULL when it is not given. */
const char* take_out_dir(int* argc, char** argv);

/* The file stem of a scan path: its last component without the extension. */
void scan_stem(const char* path, char* out, size_t cap);

/* Writes into dir (created when missing) <stem>.ang, <stem>.ctf,
 * <stem>_ipf_z.png and one <phase>_ipf_key.png per phase, printing each
 * path. Returns 0, or 1 after printing what failed. */
int write_result_files(PmEngine* engine, const char* dir, const char* stem);

#endif
