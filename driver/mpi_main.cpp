// areaopen-mpi: the area opening of areaopen on an image split by z-planes
// over the processes (ranks) of an MPI job, each filtering its own slab with
// several threads. The output is the same file that areaopen writes.
//
//   mpirun -np <ranks> areaopen-mpi [--stats] [options] <threads per rank> <input image> <lambda> [output image]
//
// --stats, given first, adds a line per rank after the phase times: its
// peak boundary memory, the bytes it sent and received in the join, and the
// seconds it spent on the join's work.
//
// Each rank reads its own planes of a raw input (P5, AVS field,
// uncompressed TIFF) at their offset; any other input rank 0 reads whole and
// sends each rank its planes.
// Each rank builds the max-tree of its slab with its threads, the ranks join
// their boundary trees (engine/boundary_tree.h) in the merge order of the
// threads, each merge's leader pruning what it merged, the final states of
// the boundary nodes travel back down the merge tree, and each rank filters
// its slab. Samples filtered at their value (FITS, NIfTI, 32-bit and
// floating-point TIFF, AVS integer, float and double) are ranked by each
// rank for its own slab (engine/value_ranks.h); their boundary nodes carry
// the values' keys, and the output ranks are mapped back to values. The output is one file: every rank writes its
// planes into a temporary file beside the output path, which rank 0 renames
// over it once all have written (rank 0 gathers the planes and writes them
// itself where the output is no regular file, or standard output). Rank 0
// prints every message, on standard error where the output is "-"; the
// standard streams of the other ranks are discarded.

#include <mpi.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/alloc.h"
#include "common/image.h"
#include "common/report.h"
#include "driver/avs_steps.h"
#include "driver/image_files.h"
#include "driver/input_type.h"
#include "driver/level_order.h"
#include "driver/mpi_transfer.h"
#include "driver/options.h"
#include "driver/output_format.h"
#include "driver/run_steps.h"
#include "engine/block_codec.h"
#include "engine/boundary_tree.h"
#include "engine/hqueue.h"
#include "engine/index_width.h"
#include "engine/merge.h"
#include "engine/rank_worker.h"
#include "engine/run_context.h"
#include "engine/value_ranks.h"
#include "engine/worker.h"
#include "io/avs_io.h"
#include "io/pgm.h"
#include "io/plane_io.h"
#include "io/tiff_io.h"
#include "io/volume.h"

namespace {

constexpr int kTagPlanes = 1;
constexpr int kTagBlock = 2;
constexpr int kTagAnswer = 3;
constexpr int kTagOutput = 4;
constexpr uint64_t kMaxSlabPixels = INT32_MAX;

// Where a rank reports a failure that ends the whole job at once; the
// standard streams of ranks other than 0 are discarded.
FILE* fatal_stream = stderr;

[[noreturn]] void Fatal(const char* format, ...)
{
    if (fatal_stream != nullptr) {
        va_list args;
        va_start(args, format);
        std::vfprintf(fatal_stream, format, args);
        va_end(args);
        std::fflush(fatal_stream);
    }
    MPI_Abort(MPI_COMM_WORLD, 255);
    std::abort();
}

void PrintUsage(const char* program, bool)
{
    std::printf("Usage: mpirun -np <ranks> %s [options] <threads per rank> <input image> <lambda>  [output image] \n",
                program);
}

// What rank 0 learns from the input and every rank needs.
struct InputInfo {
    int32_t ok;
    int32_t raw;        // every rank reads its own planes, as layout says
    ImageFormat type;   // the input's format, as read
    int32_t datatype;   // AVS sample type: 1 bytes, 2 or 3 16-bit samples
    int32_t wide;       // 16-bit levels (gval16, out16)
    int32_t two_d;      // a 2-D image: connectivity 4 or 8
    int32_t nlevels;    // levels of the run
    int32_t top_level;  // the largest value of the input's type
    uint32_t maxval;    // a PGM image's maxval
    NetpbmKind netpbm;  // PGM, PBM or PAM, for kPgm
    uint8_t black_and_white;  // a PAM image of tuple type BLACKANDWHITE
    uint16_t flip;      // level = sample ^ flip: 0x8000 for signed samples at full range
    SampleKind kind;    // samples filtered at their value (FITS, NIfTI, 32-bit and float TIFF and AVS); kNone else
    int32_t reversed;   // such samples filtered in the reverse of their order (a FITS image of negative BSCALE)
    uint64_t width, height, depth;
    uint64_t file_height, file_depth;  // the reader's shape, which the writer takes back
    AvsHeader header;
    RawLayout layout;
};

// A signed 16-bit sample and its level: the order of the samples, lowest
// (-32768) at level 0.

// First plane of rank r: the slab formula of lwb, with ranks for threads.
uint64_t FirstPlane(int32_t r, int32_t ranks, uint64_t planes)
{
    return (static_cast<uint64_t>(r) * planes) / static_cast<uint64_t>(ranks);
}

// The levels of the whole input, read on rank 0 with the tool's readers into
// *levels, and what writing the output needs in *file (PGM, PNG, TIFF) or
// info->header.
bool ReadInput(const char* path, bool full_range, ImageFile* file, Image* levels, InputInfo* info)
{
    if (info->type == ImageFormat::kAvs) {
        Volume volume = {};
        if (!AvsReadStep(path, &info->header, &volume, full_range, levels)) return false;
        info->datatype = volume.datatype;
        DestroyVolume(&volume);
        if (ImageSize(*levels) == 0) return Fail(Voice::kDriver, "Error: the image '%s' has no pixels", path);
        info->two_d = levels->depth == 1;
        info->top_level = levels->levels - 1;
    } else {
        if (!ReadImageFile(path, file, levels)) return false;
        if (file->type == ImageFormat::kTiff && IsHyperstack(file->tiff.stacks)) {
            ReleaseImage(levels);
            return Fail(Voice::kDriver,
                        "Error: '%s' holds %u channels and %u frames, whose stacks areaopen filters apart; "
                        "areaopen-mpi filters one volume only",
                        path, file->tiff.stacks.channels, file->tiff.stacks.frames);
        }
        info->type = file->type;
        info->two_d = IsTwoD(*file);
        info->top_level = TopLevel(*file);
        info->maxval = file->pgm.maxval;
        info->netpbm = file->pgm.kind;
        info->black_and_white = file->pgm.black_and_white ? 1 : 0;
    }
    info->wide = levels->samples16 != nullptr;
    info->flip = info->type == ImageFormat::kAvs && info->wide ? kSignFlip : 0;
    info->nlevels = levels->levels;
    info->width = levels->width;
    info->height = levels->height;
    info->depth = levels->depth;
    info->file_height = levels->height;
    info->file_depth = levels->depth;
    if (levels->samples_any != nullptr) {
        if (info->type != ImageFormat::kAvs && SeriesVolumes(*file) > 1) {
            const uint64_t volumes = SeriesVolumes(*file);
            ReleaseImage(levels);
            return Fail(Voice::kDriver,
                        "Error: '%s' is a series of %llu volumes; areaopen-mpi filters one volume (areaopen filters "
                        "each volume of a series)",
                        path, static_cast<unsigned long long>(volumes));
        }
        info->kind = levels->kind;
        info->reversed = info->type != ImageFormat::kAvs && ValuesReversed(*file) ? 1 : 0;
        info->wide = 0;
        // A 2-D image of values is held as areaopen holds it: one plane per
        // row.
        if (info->depth == 1 && info->height > 1) {
            info->depth = info->height;
            info->height = 1;
        }
    }
    return true;
}

// The layout of a raw input that every rank can read its planes of, from
// rank 0's probe: 1 with info filled (and for TIFF, what the writer repeats
// in *file), 0 when the file is to be read whole, -1 after the header
// reader's message.
int ProbeInput(const char* path, bool full_range, InputInfo* info, ImageFile* file)
{
    // Standard input, never a file of that name.
    if (std::strcmp(path, "-") == 0) return 0;
    if (info->type == ImageFormat::kAvs) {
        const int probe = ProbeRawAvs(path, &info->header, &info->layout);
        if (probe != 1) return probe;
        info->datatype = info->header.datatype;
        // Integer, float and double samples are filtered at their value.
        info->kind = info->datatype == AVS_INTEGER ? SampleKind::kInt32
                     : info->datatype == AVS_FLOAT ? SampleKind::kFloat32
                     : info->datatype == AVS_DOUBLE ? SampleKind::kFloat64
                                                    : SampleKind::kNone;
        info->wide = full_range && info->datatype != AVS_BYTE && info->kind == SampleKind::kNone;
        info->flip = info->wide ? kSignFlip : 0;
        info->nlevels = info->wide ? 65536 : 256;
        info->top_level = info->nlevels - 1;
        info->two_d = info->layout.depth == 1;
    } else if (ProbeRawPgm(path, &info->layout)) {
        info->maxval = info->layout.maxval;
        info->wide = info->maxval > 255;
        info->nlevels = static_cast<int32_t>(info->maxval) + 1;
        info->top_level = static_cast<int32_t>(info->maxval);
        info->two_d = 1;
    } else if (const int tiff = ProbeRawTiff(path, &info->layout, &file->tiff); tiff != 0) {
        if (tiff < 0) return -1;
        info->type = ImageFormat::kTiff;
        file->type = ImageFormat::kTiff;
        // 32-bit and floating-point samples are filtered at their value.
        info->kind = TiffValueKind(file->tiff.bits, file->tiff.sample_format);
        info->wide = file->tiff.bits == 16;
        // Sample format 2: signed samples.
        info->flip = info->wide && file->tiff.sample_format == 2 ? kSignFlip : 0;
        info->nlevels = info->wide ? 65536 : 256;
        info->top_level = info->nlevels - 1;
        info->two_d = IsTwoD(*file);
    } else {
        return 0;
    }
    info->raw = 1;
    info->file_height = info->layout.height;
    info->file_depth = info->layout.depth;
    // A 2-D field of values is held as areaopen holds it, one plane per row;
    // its rows lie one after another in the file as planes do.
    if (info->kind != SampleKind::kNone && info->layout.depth == 1 && info->layout.height > 1) {
        info->layout.depth = info->layout.height;
        info->layout.height = 1;
    }
    info->width = info->layout.width;
    info->height = info->layout.height;
    info->depth = info->layout.depth;
    return 1;
}

// The sample of a rank's slab that lies above the PGM maxval, as the
// image's sample count from 1 (what the PGM reader reports); 0 when none.
uint64_t FirstSampleAbove(const RunContext& run, uint32_t maxval, uint64_t first_pixel)
{
    if (maxval == 255 || maxval == 65535) return 0;
    for (uint64_t i = 0; i < run.size; ++i) {
        const uint32_t v = run.gval16 != nullptr ? run.gval16[i] : run.gval[i];
        if (v > maxval) return first_pixel + i + 1;
    }
    return 0;
}

// The slab's input or output levels as an image of its planes; the samples
// stay the run's.
Image InputLevelsOf(const RunContext& run)
{
    return Image{run.width, run.height, run.depth, run.gval, run.gval16, run.nlevels};
}

Image OutputLevelsOf(const RunContext& run)
{
    return Image{run.width, run.height, run.depth, run.out, run.out16, run.nlevels};
}

// Rank 0's plan of the output's format (driver/output_format.h).
struct OutputTarget {
    InputMeaning meaning;
    OutputPlan plan;
};

// Writes the whole filtered image (rank 0), with standard output on the
// image stream image_stdout while the writer runs (run_steps.h). Returns
// true when written.
bool WriteOutput(const char* path, const ImageFile& file, InputInfo* info, const Image& output, int image_stdout,
                 const OutputTarget& target)
{
    if (target.plan.convert) {
        ImageStreamOn(image_stdout);
        const bool written = WritePlannedOutput(path, target.meaning, target.plan, output);
        ImageStreamOff(image_stdout);
        return written;
    }
    Volume volume = {};
    if (info->type == ImageFormat::kAvs &&
        !InitVolume(&volume, info->header.dim1, info->header.dim2, info->header.dim3, info->datatype))
        return Fail(Voice::kImage, "Can't create output image! \n");
    ImageStreamOn(image_stdout);
    const bool written = info->type == ImageFormat::kAvs ? AvsWriteStep(path, &info->header, &volume, nullptr, output)
                                                         : WriteImageFile(path, file, output);
    ImageStreamOff(image_stdout);
    return written;
}

// Test build only: the hooks that let the tests run the 64-bit index paths
// on small images and lose a rank in the middle of a run.
int64_t TestIdShift(int32_t rank)
{
#ifdef AREAOPEN_MPI_TEST_HOOKS
    const char* high = std::getenv("AREAOPEN_MPI_HIGH_IDS");
    if (high != nullptr && *high == '1') return static_cast<int64_t>(rank + 1) << 33;
#else
    (void)rank;
#endif
    return 0;
}

// Test build only: rank 0 reads and writes every file whole, as it does for
// the formats that cannot be read or written by planes.
bool TestRankZeroFiles()
{
#ifdef AREAOPEN_MPI_TEST_HOOKS
    const char* whole = std::getenv("AREAOPEN_MPI_RANK0_FILES");
    return whole != nullptr && *whole == '1';
#else
    return false;
#endif
}

void TestDieHere(int32_t rank)
{
#ifdef AREAOPEN_MPI_TEST_HOOKS
    const char* victim = std::getenv("AREAOPEN_MPI_KILL_RANK");
    if (victim != nullptr && std::atoi(victim) == rank) raise(SIGKILL);
#else
    (void)rank;
#endif
}

// The output as one file that every rank writes its planes into: rank 0
// creates it beside the output path with the header (for TIFF, with the
// directories and strips that the tool's writer writes), every rank writes
// its planes at their offset, and rank 0 renames it over the path once all
// have written. Called by every rank; returns 1 on every rank when written,
// 0 when not, and -1 when a TIFF output could not be created so, for the
// caller to write it another way.
int32_t WriteByPlanes(const char* path, const ImageFile& file, InputInfo* info, bool root, const RunContext& run,
                      const void* values, uint64_t first_plane, uint64_t end_plane)
{
    std::string temp;
    RawLayout layout = {};
    int fd = -1;
    const PlanesFormat format = info->type == ImageFormat::kPgm    ? PlanesFormat::kPgm
                                : info->type == ImageFormat::kTiff ? PlanesFormat::kTiff
                                                                   : PlanesFormat::kAvs;
    if (root) {
        switch (format) {
        case PlanesFormat::kPgm:
            fd = CreatePgmPlanesOutput(path, info->width, info->depth, info->maxval, &temp, &layout);
            break;
        case PlanesFormat::kAvs:
            fd = CreateAvsPlanesOutput(path, &info->header, &temp, &layout);
            break;
        case PlanesFormat::kTiff:
            fd = CreateTiffPlanesOutput(path, file.tiff, info->width, info->height, info->depth, &temp, &layout);
            break;
        }
    }
    uint64_t name_length = temp.size();
    int32_t created = fd >= 0 ? 1 : 0;
    MPI_Bcast(&created, 1, MPI_INT32_T, 0, MPI_COMM_WORLD);
    if (!created) return format == PlanesFormat::kTiff ? -1 : 0;
    MPI_Bcast(&layout, sizeof layout, MPI_BYTE, 0, MPI_COMM_WORLD);
    MPI_Bcast(&name_length, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD);
    temp.resize(name_length);
    MPI_Bcast(temp.data(), static_cast<int>(name_length), MPI_CHAR, 0, MPI_COMM_WORLD);
    // The planes of a 2-D field of values are its rows.
    if (values != nullptr && layout.height != info->height) {
        layout.height = info->height;
        layout.depth = info->depth;
    }

    const int mine = root ? fd : open(temp.c_str(), O_WRONLY);
    bool ok = mine >= 0;
    if (ok && values != nullptr)
        ok = format == PlanesFormat::kTiff
                 ? WriteTiffPlaneSamples(mine, temp.c_str(), layout, first_plane, end_plane, values)
                 : WritePlaneSamples(mine, layout, first_plane, end_plane, values);
    else if (ok && format == PlanesFormat::kTiff)
        ok = run.out16 != nullptr
                 ? WriteTiffPlanes16(mine, temp.c_str(), layout, first_plane, end_plane, info->flip, run.out16)
                 : WriteTiffPlanes(mine, temp.c_str(), layout, first_plane, end_plane, run.out);
    else if (ok)
        ok = run.out16 != nullptr ? WritePlanes16(mine, layout, first_plane, end_plane, info->flip, run.out16)
                                  : WritePlanes(mine, layout, first_plane, end_plane, run.out);
    if (!root && mine >= 0) {
        ok = fsync(mine) == 0 && ok;
        ok = close(mine) == 0 && ok;
    }
    const int unwritten = FirstFailedRank(ok);
    if (!root) {
        int32_t written = 0;
        MPI_Bcast(&written, 1, MPI_INT32_T, 0, MPI_COMM_WORLD);
        return written;
    }
    if (unwritten >= 0)
        Report(Voice::kDriver, "Error: rank %d could not write its planes of '%s'; every rank must see the file",
               unwritten, path);
    int32_t written = FinishPlanesOutput(fd, temp, path, format, unwritten < 0) ? 1 : 0;
    MPI_Bcast(&written, 1, MPI_INT32_T, 0, MPI_COMM_WORLD);
    return written;
}

// The output gathered on rank 0 and written with the tool's writer (to
// image_stdout for the output "-"): the run's output levels, or in a run of
// values the filtered samples at values. Called by every rank; returns 1 on
// every rank when written.
int32_t GatherAndWrite(const char* path, const ImageFile& file, InputInfo* info, int32_t ranks, const RunContext& run,
                       const void* values, int image_stdout, const OutputTarget& target)
{
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    int32_t written = 0;
    const bool wide = run.out16 != nullptr;
    const uint64_t sample = values != nullptr ? SampleKindBytes(info->kind) : wide ? 2 : 1;
    const uint64_t plane_bytes = info->width * info->height * sample;
    const void* const slab = values != nullptr ? values
                             : wide            ? static_cast<const void*>(run.out16)
                                               : static_cast<const void*>(run.out);
    if (rank == 0) {
        unsigned char* whole = static_cast<unsigned char*>(xmalloc(plane_bytes * info->depth));
        if (whole == nullptr) Report(Voice::kImage, "Can't create output image! \n");
        bool complete = whole != nullptr;
        if (complete) std::memcpy(whole, slab, run.size * sample);
        for (int32_t r = 1; r < ranks; ++r) {
            const uint64_t a = FirstPlane(r, ranks, info->depth), b = FirstPlane(r + 1, ranks, info->depth);
            if (complete) {
                complete = ReceiveBytesInto(whole + a * plane_bytes, (b - a) * plane_bytes, r, kTagOutput);
            } else {
                std::vector<unsigned char> drop;
                ReceiveBytes(&drop, r, kTagOutput);
            }
        }
        Image output{info->width, info->height, info->depth, nullptr, nullptr, run.nlevels};
        if (values != nullptr) {
            output.height = info->file_height;
            output.depth = info->file_depth;
            output.kind = info->kind;
            output.samples_any = whole;
        } else if (wide)
            output.samples16 = reinterpret_cast<uint16_t*>(whole);
        else
            output.samples = whole;
        written = complete && WriteOutput(path, file, info, output, image_stdout, target) ? 1 : 0;
        std::free(whole);
    } else {
        SendBytes(slab, run.size * sample, 0, kTagOutput);
    }
    MPI_Bcast(&written, 1, MPI_INT32_T, 0, MPI_COMM_WORLD);
    return written;
}

// A failure that rank 0 reports for every rank: frees the slab and gives the
// exit status of a failed run.
int EndFailedRun(RunContext& run, ThreadData* thdata)
{
    FreeThreadData(thdata, run.nthreads);
    ReleaseValueRanks(run);
    ReleaseImageArrays(run);
    return kFailedRun;
}

// What a rank sent, received and held in the join.
struct JoinFigures {
    std::vector<uint64_t> sent;  // bytes sent in each merge round
    uint64_t answer_bytes = 0;   // bytes sent as answers
    uint64_t received = 0;       // bytes of blocks and answers received
    uint64_t peak = 0;           // the most bytes of boundary records held at once
    double work = 0;             // seconds spent merging, pruning, answering and coding, not waiting
};

// This rank's share of the join of the boundary trees: it merges the blocks
// of its merge schedule into *block, pruning it after each merge, sends the
// pruned block to the rank that merges it (rank 0 keeps the last), receives
// that rank's answer for it, and answers the blocks it merged from the last
// merge down, ending with the answer for its own boundary tree in *answer.
// held is what the rank holds besides (its boundary tree's pixel indices).
void JoinBoundaryTrees(int32_t rank, int32_t ranks, const BoundaryShape& shape, double lambda, uint64_t held,
                       BoundaryBlock* block, BlockAnswer* answer, JoinFigures* figures)
{
    std::vector<unsigned char> bytes;
    const int capacity = MergeCapacity(ranks);
    std::vector<int32_t> distances(static_cast<size_t>(capacity));
    const int merges = MergeSchedule(rank, ranks, distances.data(), capacity);
    std::vector<JoinRound> rounds(static_cast<size_t>(merges));
    uint64_t records = 0;  // bytes of the merge records kept
    const auto note = [&](uint64_t now) {
        const uint64_t total = held + records + now;
        if (total > figures->peak) figures->peak = total;
    };
    note(HeldBytes(*block));
    JoinScratch* scratch = nullptr;
    for (int k = 0; k < merges; ++k) {
        ReceiveBytes(&bytes, rank + distances[k], kTagBlock);
        figures->received += bytes.size();
        const double start = MPI_Wtime();
        BoundaryBlock upper;
        const uint32_t lower_nodes = static_cast<uint32_t>(block->tree.size());
        bool ok = UnpackBlock(bytes.data(), bytes.size(), &upper);
        note(HeldBytes(*block) + bytes.capacity() + HeldBytes(upper));
        ok = ok && MergeBlocks(shape, block, upper, &scratch);
        if (!ok)
            Fatal("Error: rank %d: the boundary trees of ranks %d to %d cannot be merged\n", rank, rank,
                  rank + 2 * distances[k] - 1);
        note(HeldBytes(*block) + bytes.capacity() + HeldBytes(upper));
        upper = BoundaryBlock{};
        const uint64_t merged = HeldBytes(*block);
        const uint64_t merged_nodes = block->tree.size();
        PruneBlock(block, lower_nodes, lambda, &rounds[static_cast<size_t>(k)]);
        // While it prunes: the merged block, an index and an order entry a
        // node, the record and the pruned block.
        note(merged + merged_nodes * 2 * sizeof(int32_t) + HeldBytes(rounds[static_cast<size_t>(k)]) +
             HeldBytes(*block));
        records += HeldBytes(rounds[static_cast<size_t>(k)]);
        figures->work += MPI_Wtime() - start;
    }
    FreeJoinScratch(scratch);
    BlockAnswer above;
    if (rank != 0) {
        // The merger is the rank below by the lowest set bit of this rank.
        const int32_t low = rank & -rank;
        double start = MPI_Wtime();
        PackBlock(*block, &bytes);
        note(HeldBytes(*block) + bytes.capacity());
        figures->work += MPI_Wtime() - start;
        SendBytes(bytes.data(), bytes.size(), rank - low, kTagBlock);
        figures->sent[static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(low)))] += bytes.size();
        *block = BoundaryBlock{};
        ReceiveBytes(&bytes, rank - low, kTagAnswer);
        figures->received += bytes.size();
        start = MPI_Wtime();
        if (!UnpackAnswer(bytes.data(), bytes.size(), &above))
            Fatal("Error: rank %d: malformed answer from rank %d\n", rank, rank - low);
        note(bytes.capacity() + HeldBytes(above));
        figures->work += MPI_Wtime() - start;
    }
    *block = BoundaryBlock{};
    for (int k = merges - 1; k >= 0; --k) {
        JoinRound& round = rounds[static_cast<size_t>(k)];
        const double start = MPI_Wtime();
        BlockAnswer lower, upper;
        uint64_t working = 0;
        if (!AnswerRound(round, above, lambda, &lower, &upper, &working))
            Fatal("Error: rank %d: the answer for its merge with rank %d does not fit it\n", rank,
                  rank + distances[k]);
        note(HeldBytes(above) + working);
        records -= HeldBytes(round);
        round = JoinRound{};
        above = BlockAnswer{};
        PackAnswer(upper, &bytes);
        note(HeldBytes(lower) + HeldBytes(upper) + bytes.capacity());
        upper = BlockAnswer{};
        figures->work += MPI_Wtime() - start;
        SendBytes(bytes.data(), bytes.size(), rank + distances[k], kTagAnswer);
        figures->answer_bytes += bytes.size();
        above = std::move(lower);
    }
    *answer = std::move(above);
}

// The first rank for which ok is false, reported by rank 0 with message (a
// %d for the rank); false on every rank then.
bool EveryRank(bool ok, bool root, const char* message)
{
    const int failed = FirstFailedRank(ok);
    if (failed < 0) return true;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (root) Report(Voice::kDriver, message, failed);
#pragma GCC diagnostic pop
    return false;
}

// The samples of a rank's slab in a run of values, freed with it.
struct SlabValues {
    void* at;
    explicit SlabValues(void* samples) : at(samples) {}
    SlabValues(const SlabValues&) = delete;
    SlabValues& operator=(const SlabValues&) = delete;
    ~SlabValues() { std::free(at); }
};

// Ranks the values of the slab (the samples at values, where ok says that
// this rank holds them) and makes the run's arrays, with room for ghosts up
// to capacity, and its thread records. Called by every rank; false on every
// rank after rank 0's message: a NaN sample (the first of the image, as
// areaopen names it) where NaN is refused, or a rank that could not start
// its threads or had no memory. Where NaN is ordered (nan_order, in the order of
// the stored samples), every rank learns the bits of the image's first NaN
// sample, which its NaN level maps back to.
bool RankSlab(RunContext& run, const char* input_path, const InputInfo& info, const void* values, bool closing,
              NanOrder nan_order, uint64_t capacity, uint64_t first_plane, bool ok, ThreadData** thdata)
{
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    const bool root = rank == 0;
    RankOutcome outcome;
    if (ok) outcome = RankSamples(run, values, info.kind, closing != (info.reversed != 0), RankBuild::kHybrid, nan_order);
    const uint64_t nan = ok && outcome.status == RankStatus::kNaN ? first_plane * run.size2D + outcome.nan_index
                                                                  : UINT64_MAX;
    uint64_t first_nan = UINT64_MAX;
    MPI_Allreduce(&nan, &first_nan, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
    if (first_nan != UINT64_MAX) {
        if (root) {
            RunContext whole;
            SetImageShape(whole, info.width, info.height, info.depth);
            ReportNaN(input_path, first_nan, whole, info.two_d != 0);
        }
        return false;
    }
    if (nan_order != NanOrder::kRefuse) {
        const bool found = ok && outcome.status == RankStatus::kOk && outcome.nan_found;
        const uint64_t mine = found ? first_plane * run.size2D + outcome.nan_index : UINT64_MAX;
        uint64_t first = UINT64_MAX;
        MPI_Allreduce(&mine, &first, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
        if (first != UINT64_MAX) {
            // Only the rank that holds the first NaN gives its bits.
            const uint64_t bits = found && mine == first ? outcome.nan_bits : 0;
            uint64_t image_bits = 0;
            MPI_Allreduce(&bits, &image_bits, 1, MPI_UINT64_T, MPI_BOR, MPI_COMM_WORLD);
            if (ok && outcome.status == RankStatus::kOk) SetImageNaN(run, image_bits);
        }
    }
    if (!EveryRank(!ok || outcome.status != RankStatus::kThreadStart, root, "Error: rank %d could not start its threads"))
        return false;
    ok = ok && outcome.status == RankStatus::kOk;
    if (ok) ok = AllocateImageArrays(run, capacity, NodeRecords::kMax) == ArrayFailure::kNone;
    if (ok) {
        *thdata = MakeThreadData(run, run.nthreads, nullptr);
        ok = *thdata != nullptr;
        for (int32_t t = 0; ok && t < run.nthreads; ++t) ok = (*thdata)[t].queue != nullptr;
    }
    return EveryRank(ok, root, "\nError: rank %d has not enough memory for its slab");
}

int Run(int argc, char** argv, int32_t rank, int32_t ranks)
{
    const bool root = rank == 0;
    // --stats, given first, adds each rank's figures of the join to the
    // output; the other options are those of areaopen.
    const bool stats = argc > 1 && std::strcmp(argv[1], "--stats") == 0;
    if (stats) {
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    CommandLine command;
    switch (ReadCommandLine(argc, argv, PrintUsage, &command)) {
    case CommandStep::kRun:
        break;
    case CommandStep::kDone:
        return 0;
    case CommandStep::kFailed:
        return kFailedRun;
    }
    if (command.options.slices || command.options.progress) {
        if (root)
            Report(Voice::kDriver, "Error: %s is an option of areaopen only",
                   command.options.slices ? "--slices" : "--progress");
        return kFailedRun;
    }
    const char* input_path = command.input_path;
    RunContext run;
    run.lambda = command.lambda;
    // Only rank 0 prints; main discards the standard output of the others.
    const int image_stdout = root ? MoveProgressToStderr(command.output_path) : -1;

    // A raw input (P5, AVS, uncompressed TIFF) is read by every rank, its own
    // planes at their offset; rank 0 reads any other whole, and sends each
    // rank its planes.
    // Every rank learns whether rank 0 could read the header or the image.
    InputInfo info = {};
    info.type = InputTypeOfPath(input_path);
    ImageFile image;
    void* whole = nullptr;
    if (root) {
        const int probe = TestRankZeroFiles() ? 0 : ProbeInput(input_path, command.options.full_range, &info, &image);
        if (probe == 1) {
            info.ok = 1;
        } else if (probe == 0) {
            Image levels;
            info.ok = ReadInput(input_path, command.options.full_range, &image, &levels, &info) ? 1 : 0;
            whole = levels.samples_any != nullptr ? levels.samples_any
                    : levels.samples16 != nullptr ? static_cast<void*>(levels.samples16)
                                                  : static_cast<void*>(levels.samples);
        }
    }
    MPI_Bcast(&info, sizeof info, MPI_BYTE, 0, MPI_COMM_WORLD);
    // The reader's lines on standard output come before the next message on
    // standard error, also where both go to standard error.
    std::fflush(stdout);
    if (!info.ok) {
        std::free(whole);
        return kFailedRun;
    }
    // PGM output keeps the input's maxval, also where rank 0 writes it.
    image.type = info.type;
    image.pgm.maxval = info.maxval;
    image.pgm.kind = info.netpbm;
    image.pgm.black_and_white = info.black_and_white != 0;
    const char* output_path = command.output_path != nullptr ? command.output_path
                              : info.type == ImageFormat::kAvs ? DefaultOutputName(info.type)
                                                               : DefaultOutputName(image);
    // The output's format by its extension, decided and noted by rank 0.
    OutputTarget target;
    if (root) {
        if (info.type == ImageFormat::kAvs) {
            target.meaning = MeaningOfField(info.datatype, command.options.full_range, info.width, info.height,
                                            info.depth);
        } else {
            Image shape{info.width, info.height, info.depth, nullptr, nullptr, info.nlevels};
            target.meaning = MeaningOf(image, shape);
            // The shape holds no samples: a run of values says its kind.
            target.meaning.kind = info.kind;
        }
        target.plan = PlanOutput(output_path, target.meaning);
        SetCompressionLevel(command.options.compression_level, output_path, info.type, &image, &target.plan);
    }

    // The checks every rank makes alike, so that all refuse together; the
    // connectivity's refusal is printed by rank 0 alone (the standard error
    // of the others is discarded).
    const uint64_t planes = info.depth;
    const uint64_t plane_pixels = info.width * info.height;
    run.connectivity = ConnectivityForImage(command.options.connectivity, info.two_d != 0, input_path);
    run.nlevels = info.nlevels;
    bool refused = run.connectivity == 0;
    // Samples filtered at their value: each rank ranks its own slab's values
    // (32-bit ranks, compact nodes, whose areas go up to MAX_COMPACT_INDEX).
    const bool ranked = info.kind != SampleKind::kNone;
    if (!refused && ranked && run.lambda > static_cast<double>(MAX_COMPACT_INDEX) &&
        static_cast<double>(plane_pixels * planes) >= run.lambda) {
        if (root)
            Report(Voice::kDriver, "Error: areaopen-mpi filters %s samples with a lambda of at most %llu; use areaopen",
                   SampleKindName(info.kind), static_cast<unsigned long long>(MAX_COMPACT_INDEX));
        refused = true;
    }
    if (!refused && static_cast<uint64_t>(ranks) > planes) {
        if (root)
            Report(Voice::kDriver, "Error: %d ranks need an image of at least %d planes; '%s' has %llu", ranks, ranks,
                   input_path, static_cast<unsigned long long>(planes));
        refused = true;
    } else if (!refused && plane_pixels * ((planes + static_cast<uint64_t>(ranks) - 1) / static_cast<uint64_t>(ranks)) >
               kMaxSlabPixels) {
        if (root)
            Report(Voice::kDriver, "Error: a slab of '%s' over %d ranks exceeds %llu pixels; use more ranks",
                   input_path, ranks, static_cast<unsigned long long>(kMaxSlabPixels));
        refused = true;
    }
    if (refused) {
        std::free(whole);
        return kFailedRun;
    }
    const int32_t threads = FitThreadCount(command.threads, planes / static_cast<uint64_t>(ranks),
                                           "Note: %d threads per rank lowered to %llu, the planes of the smallest slab");

    // The slab of this rank becomes the run of the threaded engine.
    const uint64_t first_plane = FirstPlane(rank, ranks, planes);
    const uint64_t end_plane = FirstPlane(rank + 1, ranks, planes);
    run.nthreads = threads;
    SetImageShape(run, info.width, info.height, end_plane - first_plane);
    // The level array has room after the pixels for the nodes of other
    // ranks that the filter climbs to, and node too.
    const uint64_t capacity = run.size + GhostRoom(run);
    const uint64_t sample = ranked ? SampleKindBytes(info.kind) : info.wide ? 2 : 1;
    // A run of values holds its slab's samples, which the mapping back
    // turns into the output's.
    void* levels = xmalloc((ranked ? run.size : capacity) * sample);
    SlabValues values{ranked ? levels : nullptr};
    if (!ranked && info.wide)
        run.gval16 = static_cast<uint16_t*>(levels);
    else if (!ranked)
        run.gval = static_cast<uint8_t*>(levels);
    bool ok = levels != nullptr;
    bool read = true;
    if (info.raw && ranked) {
        read = !ok || ReadPlaneSamples(input_path, info.layout, first_plane, end_plane, levels);
    } else if (info.raw) {
        read = !ok || (info.wide ? ReadPlanes16(input_path, info.layout, first_plane, end_plane, info.flip, run.gval16)
                                 : ReadPlanes(input_path, info.layout, first_plane, end_plane, run.gval));
    } else if (root) {
        if (ok) std::memcpy(levels, whole, run.size * sample);
        for (int32_t r = 1; r < ranks; ++r) {
            const uint64_t a = FirstPlane(r, ranks, planes), b = FirstPlane(r + 1, ranks, planes);
            SendBytes(static_cast<unsigned char*>(whole) + a * plane_pixels * sample, (b - a) * plane_pixels * sample,
                      r, kTagPlanes);
        }
        std::free(whole);
        whole = nullptr;
    } else {
        std::vector<unsigned char> drop;
        if (ok)
            ok = ReceiveBytesInto(levels, run.size * sample, 0, kTagPlanes);
        else
            ReceiveBytes(&drop, 0, kTagPlanes);
    }
    const int unread = FirstFailedRank(read);
    if (unread >= 0) {
        if (root)
            Report(Voice::kDriver, "Error: rank %d could not read its planes of '%s'; every rank must see the file",
                   unread, input_path);
        return EndFailedRun(run, nullptr);
    }
    // A raw PGM raster is checked against its maxval where the reader would
    // check it, with the reader's message.
    if (info.raw && info.type == ImageFormat::kPgm) {
        uint64_t above = ok ? FirstSampleAbove(run, info.maxval, first_plane * plane_pixels) : 0;
        if (above == 0) above = UINT64_MAX;
        uint64_t first_above = UINT64_MAX;
        MPI_Allreduce(&above, &first_above, 1, MPI_UINT64_T, MPI_MIN, MPI_COMM_WORLD);
        if (first_above != UINT64_MAX) {
            if (root)
                Report(Voice::kImage, "Error: Sample %llu of %llu in %s is above the maxval %u !",
                       static_cast<unsigned long long>(first_above),
                       static_cast<unsigned long long>(plane_pixels * planes), input_path, info.maxval);
            return EndFailedRun(run, nullptr);
        }
    }
    if (ok && command.options.closing && !ranked) {
        Image slab = InputLevelsOf(run);
        ReverseLevels(&slab, info.top_level);
    }

    if (root) {
        PrintRunBanner(input_path, run.lambda, info.width, info.height, planes, threads);
        Progress("ranks: %d\n", ranks);
        for (int32_t r = 0; r < ranks; ++r) {
            const uint64_t a = FirstPlane(r, ranks, planes), b = FirstPlane(r + 1, ranks, planes);
            Progress("Rank %d, planes %llu to %llu\n", r, static_cast<unsigned long long>(a),
                        static_cast<unsigned long long>(b - 1));
        }
    }
    // node has the ghost room too, and MaxNode records also for 16-bit
    // levels: the boundary trees carry 64-bit areas and global ids. A run of
    // values makes its arrays once its values are ranked.
    ThreadData* thdata = nullptr;
    if (ranked) {
        PrintSlabLines(run);
    } else {
        if (ok) ok = AllocateImageArrays(run, capacity, NodeRecords::kMax) == ArrayFailure::kNone;
        if (ok) ok = MakeRunThreads(run, &thdata);
        if (!EveryRank(ok, root, "\nError: rank %d has not enough memory for its slab"))
            return EndFailedRun(run, thdata);
    }

    if (root) Progress("Data read, start filtering.\n");
    std::fflush(stdout);
    MPI_Barrier(MPI_COMM_WORLD);
    const PhaseClock clock = StartPhaseClock();
    // Phase boundaries of this rank, for the phase-time line.
    double stamp[6];
    stamp[0] = MPI_Wtime();

    WorkerStartFailure failure;
    if (ranked && !RankSlab(run, input_path, info, values.at, command.options.closing,
                            StoredNanOrder(command.options.nan_order, info.reversed != 0), capacity, first_plane, ok,
                            &thdata))
        return EndFailedRun(run, thdata);
    const bool started = RunLocalPhase(run, thdata, threads, &failure) == 0;
    if (!EveryRank(started, root, "Error: rank %d could not start its threads")) return EndFailedRun(run, thdata);
    stamp[1] = MPI_Wtime();
    TestDieHere(rank);
    // The coarse levels of the ranks served the flood alone.
    if (ranked) {
        std::free(run.gval16);
        run.gval16 = nullptr;
    }

    // Global pixel numbering: the rank's first pixel in the whole image,
    // moved up by the test hook only.
    const int64_t first_id = static_cast<int64_t>(first_plane * plane_pixels) + TestIdShift(rank);
    BoundaryBlock block;
    BlockAnswer answer;
    std::vector<int64_t> ids;
    if (!ExtractBoundaryTree(run, first_id, rank > 0, rank + 1 < ranks, &block, &ids))
        Fatal("Error: rank %d: its boundary tree exceeds 2^31 nodes\n", rank);
    stamp[2] = MPI_Wtime();
    const int rounds = MergeCapacity(ranks);
    JoinFigures figures;
    figures.sent.assign(static_cast<size_t>(rounds) + 1, 0);
    JoinBoundaryTrees(rank, ranks, BoundaryShapeOf(run), run.lambda, ids.capacity() * sizeof(int64_t), &block,
                      &answer, &figures);
    stamp[3] = MPI_Wtime();
    ok = ApplyBoundaryAnswer(run, ids, answer, first_id, capacity);
    stamp[4] = MPI_Wtime();
    answer = BlockAnswer{};
    ids = std::vector<int64_t>{};
    if (!EveryRank(ok, root, "Error: rank %d has not enough memory for the nodes of other ranks"))
        return EndFailedRun(run, thdata);
    if (!EveryRank(RunFilterPhase(run, thdata, threads, &failure) == 0, root, "Error: rank %d could not filter its slab"))
        return EndFailedRun(run, thdata);
    if (ranked && !EveryRank(MapSlabRanksToValues(run, values.at, values.at, plane_pixels * planes).status ==
                                 RankStatus::kOk,
                             root, "Error: rank %d could not map its ranks back to values"))
        return EndFailedRun(run, thdata);
    stamp[5] = MPI_Wtime();
    MPI_Barrier(MPI_COMM_WORLD);
    if (root) PrintWallClock(clock);
    double phase[5], slowest[5];
    for (int k = 0; k < 5; ++k) phase[k] = stamp[k + 1] - stamp[k];
    MPI_Reduce(phase, slowest, 5, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);

    std::vector<uint64_t> sent_total(figures.sent.size(), 0);
    uint64_t answer_total = 0;
    MPI_Reduce(figures.sent.data(), sent_total.data(), static_cast<int>(figures.sent.size()), MPI_UINT64_T, MPI_SUM,
               0, MPI_COMM_WORLD);
    MPI_Reduce(&figures.answer_bytes, &answer_total, 1, MPI_UINT64_T, MPI_SUM, 0, MPI_COMM_WORLD);
    // Each rank's figures of the join, for --stats.
    uint64_t mine[3] = {figures.peak, 0, figures.received};
    for (const uint64_t b : figures.sent) mine[1] += b;
    mine[1] += figures.answer_bytes;
    std::vector<uint64_t> every(stats ? 3 * static_cast<size_t>(ranks) : 0);
    std::vector<double> work(stats ? static_cast<size_t>(ranks) : 0);
    if (stats) {
        MPI_Gather(mine, 3, MPI_UINT64_T, every.data(), 3, MPI_UINT64_T, 0, MPI_COMM_WORLD);
        MPI_Gather(&figures.work, 1, MPI_DOUBLE, work.data(), 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
    }
    if (root) {
        for (int k = 0; k < rounds; ++k)
            Progress("Merge round %d: %llu bytes sent\n", k, static_cast<unsigned long long>(sent_total[k]));
        Progress("Answers: %llu bytes sent\n", static_cast<unsigned long long>(answer_total));
        Progress("Phase times, slowest rank: local tree %.3f s, boundary tree %.3f s, merges and answers %.3f s, "
                    "ghosts %.3f s, filter %.3f s\n",
                    slowest[0], slowest[1], slowest[2], slowest[3], slowest[4]);
        for (int32_t r = 0; stats && r < ranks; ++r) {
            const uint64_t* f = every.data() + 3 * static_cast<size_t>(r);
            std::printf("Rank %d: boundary memory peak %llu bytes, sent %llu bytes, received %llu bytes, join work %.4f s\n",
                        r, static_cast<unsigned long long>(f[0]), static_cast<unsigned long long>(f[1]),
                        static_cast<unsigned long long>(f[2]), work[static_cast<size_t>(r)]);
        }
    }

    FreeThreadData(thdata, threads);
    thdata = nullptr;
    std::free(run.node);
    run.node = nullptr;
    std::free(run.reached);
    run.reached = nullptr;
    if (command.options.closing && !ranked) {
        Image filtered = OutputLevelsOf(run);
        ReverseLevels(&filtered, info.top_level);
    }
    // PNG and compressed TIFF files are written whole by rank 0, as are
    // outputs that are no regular file; an uncompressed TIFF file too when
    // it cannot be written by planes.
    int32_t by_planes = 0;
    if (root)
        by_planes = (ranked ? (info.type == ImageFormat::kAvs || info.type == ImageFormat::kTiff) && info.raw
                            : (info.type == ImageFormat::kPgm && info.netpbm == NetpbmKind::kPgm) ||
                                  info.type == ImageFormat::kAvs || (info.type == ImageFormat::kTiff && info.raw)) &&
                            !target.plan.convert && !TestRankZeroFiles() && PlanesOutputPossible(output_path)
                        ? 1
                        : 0;
    MPI_Bcast(&by_planes, 1, MPI_INT32_T, 0, MPI_COMM_WORLD);
    int32_t written =
        by_planes ? WriteByPlanes(output_path, image, &info, root, run, values.at, first_plane, end_plane) : -1;
    if (written < 0) written = GatherAndWrite(output_path, image, &info, ranks, run, values.at, image_stdout, target);
    if (root && written) PrintWritten(output_path);
    ReleaseValueRanks(run);
    ReleaseImageArrays(run);
    return written ? 0 : kFailedRun;
}

}  // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    int rank = 0, ranks = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    // Rank 0 speaks for the job; the others keep a copy of their standard
    // error for the failures that end the job at once.
    if (rank != 0) {
        const int copy = dup(STDERR_FILENO);
        fatal_stream = copy >= 0 ? fdopen(copy, "w") : nullptr;
        if (std::freopen("/dev/null", "w", stdout) == nullptr) std::fclose(stdout);
        if (std::freopen("/dev/null", "w", stderr) == nullptr) std::fclose(stderr);
    }
    const int status = Run(argc, argv, rank, ranks);
    std::fflush(stdout);
    MPI_Finalize();
    return status;
}
