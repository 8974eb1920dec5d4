#include "io/output_file.h"

#include <sys/stat.h>

bool FinishOutput(FILE* file, const char* path, bool ok)
{
    struct stat st;
    const bool regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    ok = std::fflush(file) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    if (!ok && regular) std::remove(path);
    return ok;
}
