/*
 * Decides whether 32-bit indices may be used, with the macro read at compile time.
 */
#include "engine/index_width.h"

#ifdef AREAOPEN_FORCE_WIDE_INDEX
bool CompactIndexFits(uint64_t) { return false; }
bool WideIndexForced() { return true; }
#else
bool CompactIndexFits(uint64_t count) { return count <= MAX_COMPACT_INDEX; }
bool WideIndexForced() { return false; }
#endif
