#include "common/image.h"

#include <cstdlib>

void ReleaseImage(Image* image)
{
    std::free(image->samples);
    std::free(image->samples16);
    image->samples = nullptr;
    image->samples16 = nullptr;
}
