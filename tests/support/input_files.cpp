#include "tests/support/input_files.h"

#include <cstdio>

#include <gtest/gtest.h>

std::string PgmBytes(const TestImage& img)
{
    std::string s = "P5\n" + std::to_string(img.w) + " " + std::to_string(img.d) + "\n255\n";
    s.append(reinterpret_cast<const char*>(img.px.data()), img.px.size());
    return s;
}

std::string P2Bytes(const TestImage& img)
{
    std::string s = "P2\n" + std::to_string(img.w) + " " + std::to_string(img.d) + "\n255\n";
    for (uint8_t v : img.px) s += std::to_string(v) + "\n";
    return s;
}

std::string AvsFile(const std::vector<std::string>& lines, const std::string& samples)
{
    std::string s = "# AVS field file\n";
    for (const std::string& l : lines) s += l + "\n";
    return s + "\f\f" + samples;
}

std::vector<std::string> AvsLines(int ndim, int d1, int d2, int d3, const std::string& type)
{
    return {"ndim = " + std::to_string(ndim), "dim1 = " + std::to_string(d1), "dim2 = " + std::to_string(d2),
            "dim3 = " + std::to_string(d3), "nspace = " + std::to_string(ndim), "veclen = 1", "data = " + type,
            "field = uniform"};
}

std::vector<std::string> With(std::vector<std::string> lines, const std::string& extra)
{
    lines.push_back(extra);
    return lines;
}

AvsHeaderWrite WriteAvsHeader(const AvsHeader& h)
{
    AvsHeaderWrite w;
    FILE* file = std::tmpfile();
    if (file == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return w;
    }
    testing::internal::CaptureStdout();
    w.result = avs_write_header(file, &h);
    w.out = testing::internal::GetCapturedStdout();
    std::fflush(file);
    std::rewind(file);
    int c;
    while ((c = std::fgetc(file)) != EOF) w.bytes += static_cast<char>(c);
    std::fclose(file);
    return w;
}
