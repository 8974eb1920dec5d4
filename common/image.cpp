#include "common/image.h"

#include <cstdlib>

void ReleaseImage(Image* image)
{
    std::free(image->samples);
    std::free(image->samples16);
    std::free(image->samples_any);
    image->samples_any = nullptr;
    image->samples = nullptr;
    image->samples16 = nullptr;
}
