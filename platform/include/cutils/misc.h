// Miscellaneous cutils helpers.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Reads the whole file into a malloc'ed buffer (one spare zero byte at the end) and stores its
// size in *sz. Returns the buffer, or NULL when the file can't be read. The caller frees it.
void *load_file(const char *fn, unsigned *sz);

#ifdef __cplusplus
}
#endif
