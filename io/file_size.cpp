/*
 * Measures how many bytes of a regular file lie beyond the stream's current position.
 */
#include "io/file_size.h"

#include <sys/stat.h>

int64_t BytesLeft(FILE* file)
{
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const long at = std::ftell(file);
    if (at < 0) return -1;
    return st.st_size > at ? static_cast<int64_t>(st.st_size - at) : 0;
}
