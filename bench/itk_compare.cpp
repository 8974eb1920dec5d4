// ITK's area opening (itk::AreaOpeningImageFilter, one thread: the filter
// has no threaded part) against the areaopen library on the same float32
// arrays: the benchmark's structured image (4096 x 4096) and volume (256^3),
// made in memory by the generator of gen_inputs with the same seeds. Both
// filter at the same lambda with face connectivity (ITK's FullyConnected
// off: 4 in the image, 6 in the volume; on: 8 and 26), ITK's areas counted
// in pixels (UseImageSpacing off). Prints the medians of the calls' times,
// their ratios and whether the outputs are identical bit for bit; where
// they are not, how many samples differ and where the first lies, and the
// same comparison once more with the array's last sample set to minus
// infinity.
//
//   itk_compare [lambda] [runs] [threads] [--full] [input ...]
//
// inputs: structured_f32_4096, vol256_f32 (default both); threads: the
// library's thread count besides 1 (default: the CPUs); --full: 8- and
// 26-connectivity.
#include <itkAreaOpeningImageFilter.h>
#include <itkImage.h>
#include <itkImportImageFilter.h>
#include <itkMultiThreaderBase.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "areaopen/areaopen.h"
#include "bench/monotonic_clock.h"
#include "bench/synth.h"

namespace {

struct Input {
    std::string name;
    uint64_t w, h, d;  // d = 1: a 2-D image of h rows
    uint64_t seed;
};

template <unsigned D>
std::vector<float> ItkOpen(const std::vector<float>& px, const Input& in, double lambda, bool full, double* seconds)
{
    using Image = itk::Image<float, D>;
    using Import = itk::ImportImageFilter<float, D>;
    auto import = Import::New();
    typename Import::SizeType size;
    size[0] = in.w;
    size[1] = in.h;
    if constexpr (D == 3) size[2] = in.d;
    typename Import::IndexType start;
    start.Fill(0);
    typename Import::RegionType region;
    region.SetIndex(start);
    region.SetSize(size);
    import->SetRegion(region);
    import->SetImportPointer(const_cast<float*>(px.data()), px.size(), false);
    import->Update();
    using Filter = itk::AreaOpeningImageFilter<Image, Image, double>;
    auto filter = Filter::New();
    filter->SetInput(import->GetOutput());
    filter->SetLambda(lambda);
    filter->SetFullyConnected(full);
    filter->SetUseImageSpacing(false);
    filter->SetNumberOfWorkUnits(1);
    const double t0 = MonotonicSeconds();
    filter->Update();
    *seconds = MonotonicSeconds() - t0;
    const float* out = filter->GetOutput()->GetBufferPointer();
    return std::vector<float>(out, out + px.size());
}

std::vector<float> ToolOpen(const std::vector<float>& px, const Input& in, double lambda, bool full, int threads,
                            double* seconds)
{
    std::vector<float> out(px.size());
    areaopen::ImageView view;
    view.data = px.data();
    view.type = areaopen::SampleType::kFloat32;
    areaopen::OutputView result;
    result.data = out.data();
    result.type = areaopen::SampleType::kFloat32;
    if (in.d == 1) {
        view.ndim = result.ndim = 2;
        view.shape[0] = result.shape[0] = in.h;
        view.shape[1] = result.shape[1] = in.w;
        view.strides[0] = result.strides[0] = static_cast<int64_t>(4 * in.w);
        view.strides[1] = result.strides[1] = 4;
    } else {
        view.ndim = result.ndim = 3;
        view.shape[0] = result.shape[0] = in.d;
        view.shape[1] = result.shape[1] = in.h;
        view.shape[2] = result.shape[2] = in.w;
        view.strides[0] = result.strides[0] = static_cast<int64_t>(4 * in.w * in.h);
        view.strides[1] = result.strides[1] = static_cast<int64_t>(4 * in.w);
        view.strides[2] = result.strides[2] = 4;
    }
    areaopen::FilterOptions options;
    options.lambda = lambda;
    options.threads = threads;
    options.connectivity = in.d == 1 ? (full ? 8 : 4) : (full ? 26 : 6);
    const double t0 = MonotonicSeconds();
    const areaopen::Status status = areaopen::AreaFilter(view, result, options);
    *seconds = MonotonicSeconds() - t0;
    if (status != areaopen::Status::kOk) {
        std::fprintf(stderr, "areaopen: %s\n", areaopen::StatusMessage(status));
        std::exit(1);
    }
    return out;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[(v.size() - 1) / 2];
}

// The number of samples whose bits differ, and the index of the first.
uint64_t Differences(const std::vector<float>& a, const std::vector<float>& b, uint64_t* first)
{
    uint64_t n = 0;
    for (uint64_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
            if (n == 0) *first = i;
            ++n;
        }
    return n;
}

std::vector<float> Itk(const std::vector<float>& px, const Input& in, double lambda, bool full, double* seconds)
{
    return in.d == 1 ? ItkOpen<2>(px, in, lambda, full, seconds) : ItkOpen<3>(px, in, lambda, full, seconds);
}

}  // namespace

int main(int argc, char** argv)
{
    double lambda = 100;
    int runs = 3;
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    bool full = false;
    std::vector<std::string> wanted;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--full") {
            full = true;
        } else if (positional == 0 && std::isdigit(static_cast<unsigned char>(a[0]))) {
            lambda = std::atof(a.c_str());
            ++positional;
        } else if (positional == 1 && std::isdigit(static_cast<unsigned char>(a[0]))) {
            runs = std::atoi(a.c_str());
            ++positional;
        } else if (positional == 2 && std::isdigit(static_cast<unsigned char>(a[0]))) {
            threads = std::atoi(a.c_str());
            ++positional;
        } else {
            wanted.push_back(a);
        }
    }
    if (runs < 1) runs = 1;
    if (wanted.empty()) wanted = {"structured_f32_4096", "vol256_f32"};
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(1);

    const Input inputs[] = {{"structured_f32_4096", 4096, 4096, 1, 1}, {"vol256_f32", 256, 256, 256, 3}};
    std::printf("lambda %g, %s connectivity, medians of %d runs, ITK %s, areaopen at 1 and %d threads\n", lambda,
                full ? "full" : "face", runs, ITK_VERSION_STRING, threads);
    std::printf("%-22s %9s %9s %9s %8s %8s %s\n", "input", "itk_s", "tool_1_s", "tool_N_s", "itk/1", "itk/N",
                "identical");
    int status = 0;
    for (const Input& in : inputs) {
        if (std::find(wanted.begin(), wanted.end(), in.name) == wanted.end()) continue;
        std::vector<float> px(in.w * in.h * in.d);
        // gen_inputs makes a 2-D image as rows of one-row planes.
        if (in.d == 1)
            SynthStructuredF32(in.w, 1, in.h, in.seed, px.data());
        else
            SynthStructuredF32(in.w, in.h, in.d, in.seed, px.data());
        std::vector<double> itk_s, one_s, many_s;
        std::vector<float> reference, one, many;
        for (int r = 0; r < runs; ++r) {
            double s;
            reference = Itk(px, in, lambda, full, &s);
            itk_s.push_back(s);
            one = ToolOpen(px, in, lambda, full, 1, &s);
            one_s.push_back(s);
            many = ToolOpen(px, in, lambda, full, threads, &s);
            many_s.push_back(s);
        }
        uint64_t first = 0, first_many = 0;
        const uint64_t differ = Differences(reference, one, &first);
        const uint64_t differ_many = Differences(reference, many, &first_many);
        const double ti = Median(itk_s), t1 = Median(one_s), tn = Median(many_s);
        std::printf("%-22s %9.3f %9.3f %9.3f %8.1f %8.1f %s\n", in.name.c_str(), ti, t1, tn, ti / t1, ti / tn,
                    differ == 0 && differ_many == 0 ? "yes" : "NO");
        if (Differences(one, many, &first_many) != 0) {
            std::printf("  the library's outputs at 1 and %d threads differ\n", threads);
            status = 1;
        }
        if (differ != 0) {
            const uint64_t n = px.size();
            std::printf("  %llu samples differ; the first at index %llu (x %llu, y %llu, z %llu) of %llu\n",
                        static_cast<unsigned long long>(differ), static_cast<unsigned long long>(first),
                        static_cast<unsigned long long>(first % in.w),
                        static_cast<unsigned long long>((first / in.w) % in.h),
                        static_cast<unsigned long long>(first / (in.w * in.h)), static_cast<unsigned long long>(n));
            // ITK sorts all samples but the last one: with the last sample
            // the lowest, its place in the sorted order is right.
            std::vector<float> low = px;
            low.back() = -std::numeric_limits<float>::infinity();
            double s;
            const std::vector<float> a = Itk(low, in, lambda, full, &s);
            const std::vector<float> b = ToolOpen(low, in, lambda, full, threads, &s);
            uint64_t at = 0;
            const uint64_t again = Differences(a, b, &at);
            std::printf("  with the last sample set to -inf: %s (%llu samples differ)\n", again == 0 ? "identical" : "NOT identical",
                        static_cast<unsigned long long>(again));
            if (again != 0) status = 1;
        }
    }
    return status;
}
