// Area opening of a small image through the installed library.
#include <areaopen/areaopen.h>

#include <cstdint>
#include <cstdio>

int main()
{
    // A 4 x 6 image: a bright block of 4 pixels and a bright speck of 1.
    uint8_t pixels[4][6] = {{10, 10, 10, 10, 10, 10},
                            {10, 90, 90, 10, 10, 10},
                            {10, 90, 90, 10, 70, 10},
                            {10, 10, 10, 10, 10, 10}};
    uint8_t result[4][6];
    areaopen::ImageView in{pixels, areaopen::SampleType::kUint8, 2, {4, 6}, {6, 1}};
    areaopen::OutputView out{result, areaopen::SampleType::kUint8, 2, {4, 6}, {6, 1}};
    areaopen::FilterOptions options;
    options.lambda = 2;  // structures of fewer than 2 pixels go
    options.threads = 2;
    const areaopen::Status status = areaopen::AreaFilter(in, out, options);
    if (status != areaopen::Status::kOk) {
        std::fprintf(stderr, "areaopen: %s\n", areaopen::StatusMessage(status));
        return 1;
    }
    for (const auto& row : result) {
        for (const uint8_t v : row) std::printf(" %3d", v);
        std::printf("\n");
    }
    return 0;
}
