// The options before the positional arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/options.h"

namespace {

// Runs argument lists through ParseOptions and compares the result flag, the filled options and
// the exact text on standard error with tables of expected values. Parse stands in for the command
// line: it puts a program name in front, builds argv and captures what is printed. Three tests
// loop over its results for accepted forms, refusals and the NaN order. StoredNanOrder and
// ConnectivityForImage take plain values, so they are called directly, the latter with its own
// capture.
struct Parsed {
    bool ok;
    CommandOptions options;
    std::string err;
};

// Takes args by value because the program name is inserted at index 0; real arguments therefore
// start at index 1, as in main.
Parsed Parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "areaopen");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so they are collected only after the insert,
    // which may move those strings.
    for (std::string& a : args) argv.push_back(a.data());
    // The terminating null is not counted in the argc passed below, which comes from args.size().
    argv.push_back(nullptr);
    Parsed p;
    // GoogleTest allows one stderr capture at a time, so this one is ended before returning.
    testing::internal::CaptureStderr();
    p.ok = ParseOptions(static_cast<int>(args.size()), argv.data(), &p.options);
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

}  // namespace

TEST(Options, AcceptedForms)
{
    struct Case {
        std::vector<std::string> args;
        bool closing, full_range, help;
        // 0 stands for no connectivity given.
        int32_t connectivity;
        // Index into argv, program name included: for --connectivity 8 4 the option is 1, its
        // value 2 and the first positional 3. The = form takes one place fewer.
        int first_positional;
    };
    // A repeated option keeps its last value, so 18 then 6 gives 6. A lone -- is stepped over and
    // ends the options, leaving the --closing after it positional. With no positional argument the
    // index equals argc.
    const Case cases[] = {
        {{"4", "in.pgm", "10"}, false, false, false, 0, 1},
        {{"--closing", "4", "in.pgm", "10"}, true, false, false, 0, 2},
        {{"--connectivity", "8", "4", "in.pgm", "10"}, false, false, false, 8, 3},
        {{"--connectivity=26", "--full-range", "4"}, false, true, false, 26, 3},
        {{"--connectivity=18", "--connectivity", "6", "4"}, false, false, false, 6, 4},
        {{"--", "--closing"}, false, false, false, 0, 2},
        {{"--closing", "--", "4"}, true, false, false, 0, 3},
        {{"--help"}, false, false, true, 0, 2},
        {{}, false, false, false, 0, 1},
        // Only arguments before the first positional one are options.
        {{"4", "--closing", "10"}, false, false, false, 0, 1},
        {{"-5", "in.pgm", "10"}, false, false, false, 0, 1},
    };
    for (const Case& c : cases) {
        const Parsed p = Parse(c.args);
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        // Stops at a refused row, as its option values would mean nothing.
        ASSERT_TRUE(p.ok) << label << p.err;
        EXPECT_EQ(p.err, "") << label;
        EXPECT_EQ(p.options.closing, c.closing) << label;
        EXPECT_EQ(p.options.full_range, c.full_range) << label;
        EXPECT_EQ(p.options.help, c.help) << label;
        EXPECT_EQ(p.options.connectivity, c.connectivity) << label;
        EXPECT_EQ(p.options.first_positional, c.first_positional) << label;
    }
}

TEST(Options, RefusalsGiveOneErrorLineAndTheUsage)
{
    // Compared exactly, including the two spaces before [output image] and the one before the
    // newline.
    const std::string usage = "Usage: areaopen [options] <nthreads> <input image> <lambda>  [output image] \n";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Numbers must be whole and fit: a leading blank, a trailing letter and a 20-digit value are
    // all refused. An explicit 0 is refused too, and so is --nan=refuse, though both match the
    // defaults.
    const Case cases[] = {
        {{"--open", "4"}, "Error: unknown option --open\n"},
        {{"--5", "in.pgm", "10"}, "Error: unknown option --5\n"},
        {{"--closingx"}, "Error: unknown option --closingx\n"},
        {{"--connectivity"}, "Error: --connectivity: this option needs a value\n"},
        {{"--connectivity", "x8", "4"}, "Error: --connectivity 'x8': not a number\n"},
        {{"--connectivity=8x"}, "Error: --connectivity '8x': not a number\n"},
        {{"--connectivity="}, "Error: --connectivity '': not a number\n"},
        {{"--connectivity= 8"}, "Error: --connectivity ' 8': not a number\n"},
        {{"--connectivity=99999999999999999999"}, "Error: --connectivity '99999999999999999999': not a number\n"},
        {{"--connectivity", "5", "4"},
         "Error: --connectivity '5': the connectivity must be 4 or 8 (2-D image), or 6, 18 or 26 (volume)\n"},
        {{"--connectivity=0"},
         "Error: --connectivity '0': the connectivity must be 4 or 8 (2-D image), or 6, 18 or 26 (volume)\n"},
        {{"--closing=yes"}, "Error: --closing=yes: this option takes no value\n"},
        {{"--nan"}, "Error: --nan: this option needs a value\n"},
        {{"--nan", "low", "4"}, "Error: --nan 'low': the order must be lowest or highest\n"},
        {{"--nan=Lowest"}, "Error: --nan 'Lowest': the order must be lowest or highest\n"},
        {{"--nan="}, "Error: --nan '': the order must be lowest or highest\n"},
        {{"--nan=refuse"}, "Error: --nan 'refuse': the order must be lowest or highest\n"},
    };
    for (const Case& c : cases) {
        const Parsed p = Parse(c.args);
        EXPECT_FALSE(p.ok) << c.args[0];
        // Equality rather than a search, so a second error line would fail the test.
        EXPECT_EQ(p.err, c.error + usage) << c.args[0];
    }
}

TEST(Options, NanOrder)
{
    struct Case {
        std::vector<std::string> args;
        NanOrder order;
        int first_positional;
    };
    // In the last row the options fill indices 1 to 4, the separate value highest included, so the
    // first positional is 5.
    const Case cases[] = {
        {{"4", "in.tif", "10"}, NanOrder::kRefuse, 1},
        {{"--nan", "lowest", "4", "in.tif", "10"}, NanOrder::kLowest, 3},
        {{"--nan=highest", "4", "in.tif", "10"}, NanOrder::kHighest, 2},
        {{"--nan=lowest", "--closing", "--nan", "highest", "4"}, NanOrder::kHighest, 5},
    };
    for (const Case& c : cases) {
        const Parsed p = Parse(c.args);
        ASSERT_TRUE(p.ok) << p.err;
        EXPECT_EQ(p.options.nan_order, c.order) << c.args[0];
        EXPECT_EQ(p.options.first_positional, c.first_positional) << c.args[0];
    }
    // A FITS image of negative BSCALE is ranked in the reverse of its stored
    // order: its NaN order, of the physical values, is swapped for that.
    EXPECT_EQ(StoredNanOrder(NanOrder::kLowest, true), NanOrder::kHighest);
    EXPECT_EQ(StoredNanOrder(NanOrder::kHighest, true), NanOrder::kLowest);
    // Refusing has no direction, so reversal leaves it alone.
    EXPECT_EQ(StoredNanOrder(NanOrder::kRefuse, true), NanOrder::kRefuse);
    for (const NanOrder order : {NanOrder::kRefuse, NanOrder::kLowest, NanOrder::kHighest})
        EXPECT_EQ(StoredNanOrder(order, false), order);
}

TEST(Options, ConnectivityMustFitTheImage)
{
    struct Case {
        int32_t requested;
        bool two_d;
        // 0 means refused, with the reason in err; a request of 0 instead picks 4 for a 2-D image
        // and 6 for a volume.
        int32_t result;
        std::string err;
    };
    const Case cases[] = {
        {0, true, 4, ""},
        {0, false, 6, ""},
        {8, true, 8, ""},
        {4, true, 4, ""},
        {18, false, 18, ""},
        {26, false, 26, ""},
        {6, false, 6, ""},
        {26, true, 0, "Error: connectivity 26 needs a volume; 'a.pgm' is a 2-D image\n"},
        {6, true, 0, "Error: connectivity 6 needs a volume; 'a.pgm' is a 2-D image\n"},
        {8, false, 0, "Error: connectivity 8 needs a 2-D image; 'a.pgm' is a volume\n"},
        {4, false, 0, "Error: connectivity 4 needs a 2-D image; 'a.pgm' is a volume\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ConnectivityForImage(c.requested, c.two_d, "a.pgm"), c.result) << c.requested;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.requested;
    }
}
