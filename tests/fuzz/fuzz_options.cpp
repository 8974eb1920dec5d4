// libFuzzer target: the option parser on arbitrary command lines (the input,
// split at its zero bytes, is argv after the program name). It must accept
// or refuse without reading past argv, and an accepted line must leave the
// first positional argument within argv, a valid connectivity and a valid
// NaN order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> args = {"areaopen"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    args.push_back(current);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    CommandOptions options;
    const int argc = static_cast<int>(args.size());
    if (ParseOptions(argc, argv.data(), &options)) {
        if (options.first_positional < 1 || options.first_positional > argc) std::abort();
        const int32_t c = options.connectivity;
        if (c != 0 && c != 4 && c != 6 && c != 8 && c != 18 && c != 26) std::abort();
        const NanOrder n = options.nan_order;
        if (n != NanOrder::kRefuse && n != NanOrder::kLowest && n != NanOrder::kHighest) std::abort();
        // Every argument before the positional ones is an option, or the
        // value of the option before it that takes one.
        const auto takes_value = [](const std::string& a) {
            return a == "--connectivity" || a == "--compression-level" || a == "--nan";
        };
        for (int i = 1; i < options.first_positional - 1; ++i)
            if (args[i].compare(0, 2, "--") != 0 && !takes_value(args[i - 1])) std::abort();
    }
    return 0;
}
