/*
 * Shows on standard error which phase a run is in and sums up the times at its end.
 * StartPhaseDisplay comes first, EnterPhase marks each step, and StopPhaseDisplay joins the thread
 * and prints the summary. That thread runs show, which polls the shared atomics and tells the
 * workers' phases apart by the counters in the RunContext. The mutex guards the drawn line and its
 * hold time. A terminal gets one line that is redrawn and cleared before messages; other outputs
 * get a line for each change seen.
 */
#include "driver/phase_display.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include "common/alloc.h"
#include "common/report.h"

namespace {

// The order must be that of Phase's values, which index this table and the entry times.
const char* const kNames[kPhases] = {"reading", "flooding", "merging", "filtering", "writing"};

// The clock of the workers' times (engine/run_context.h).
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int index(Phase phase) { return static_cast<int>(phase); }

// The phase the run is in now.
Phase current(const PhaseDisplay& d)
{
    // This acquire pairs with the release at the end of EnterPhase, so the run stored before the
    // stage is visible once the stage is.
    const auto stage = static_cast<Phase>(d.stage.load(std::memory_order_acquire));
    if (stage != Phase::kFlooding) return stage;
    const RunContext* run = d.run.load(std::memory_order_acquire);
    if (run == nullptr) return Phase::kFiltering;
    const int32_t n = run->nthreads;
    // With 4 workers, 3 flooded means flooding; 4 flooded and 2 merged means merging; 4 merged
    // means filtering.
    if (run->progress.flooded.load(std::memory_order_relaxed) < n) return Phase::kFlooding;
    if (run->progress.merged.load(std::memory_order_relaxed) < n) return Phase::kMerging;
    return Phase::kFiltering;
}

// The display whose line the messages clear.
std::atomic<PhaseDisplay*> active{nullptr};

// Clears the display's line, if drawn, and holds it back for a tenth of a
// second.
void clear_line(PhaseDisplay& d)
{
    const std::lock_guard<std::mutex> lock(d.line);
    if (d.drawn) {
        // Spaces overwrite the old text, and the second carriage return puts the message at the
        // start of the line.
        std::fprintf(stderr, "\r%*s\r", 40, "");
        std::fflush(stderr);
        d.drawn = false;
    }
    const double soon = now() + 0.1;
    // The hold is only ever moved later, so the endless one set by HoldPhaseLine survives a
    // message.
    if (d.hold_until < soon) d.hold_until = soon;
}

// The hook of common/report.h: before a message or a progress line.
void clear_active_line()
{
    PhaseDisplay* d = active.load(std::memory_order_acquire);
    if (d != nullptr) clear_line(*d);
}

void* show(void* arg)
{
    PhaseDisplay& d = *static_cast<PhaseDisplay*>(arg);
    Phase phase = Phase::kReading;
    // Counting from the start keeps the first line back for a quarter of a second, so a very short
    // run draws none.
    double shown = d.begin;
    while (!d.stop.load(std::memory_order_acquire)) {
        const Phase next = current(d);
        const double t = now();
        if (next != phase) {
            // The workers' phases begin when their last worker ended the
            // phase before.
            const RunContext* run = d.run.load(std::memory_order_acquire);
            if (run != nullptr && next == Phase::kMerging) d.entered[index(next)].store(run->progress.flooded_at.load());
            if (run != nullptr && next == Phase::kFiltering) {
                // Merging can begin and end between two polls. Its start is then filled in from
                // the time the last worker finished flooding.
                if (d.entered[index(Phase::kMerging)].load() <= 0)
                    d.entered[index(Phase::kMerging)].store(run->progress.flooded_at.load());
                d.entered[index(next)].store(run->progress.merged_at.load());
            }
            phase = next;
            if (!d.terminal) {
                const double at = d.entered[index(phase)].load();
                // An entry time of 0 means that none was recorded, and the time of this poll
                // stands in for it.
                std::fprintf(stderr, "Phase: %s, at %.3f s\n", kNames[index(phase)], (at > 0 ? at : t) - d.begin);
                std::fflush(stderr);
            }
        }
        if (d.terminal && t - shown >= 0.25) {
            const std::lock_guard<std::mutex> lock(d.line);
            if (t >= d.hold_until) {
                const double since = d.entered[index(phase)].load();
                // 38 characters; clear_line clears 40.
                std::fprintf(stderr, "\r%-9s %7.1f s, %7.1f s in all", kNames[index(phase)],
                             t - (since > 0 ? since : d.begin), t - d.begin);
                std::fflush(stderr);
                d.drawn = true;
                // Set only after a real draw, so a line that was held back returns at the first
                // poll after the hold ends.
                shown = t;
            }
        }
        // The 20 ms pause also bounds how long StopPhaseDisplay waits for the thread to notice
        // stop.
        usleep(20000);
    }
    return nullptr;
}

}  // namespace

void StartPhaseDisplay(PhaseDisplay* display, bool on)
{
    display->on = on;
    if (!on) return;
    display->terminal = isatty(STDERR_FILENO) != 0;
    display->begin = now();
    display->entered[index(Phase::kReading)].store(display->begin);
    if (display->terminal) {
        // The display is published before the hook is installed, so the hook finds it from its
        // first call.
        active.store(display, std::memory_order_release);
        SetBeforeMessage(clear_active_line);
    }
    // Without the thread the run goes on and the summary still works from the recorded times;
    // started tells StopPhaseDisplay whether there is a thread to join.
    display->started = xthread_create(&display->thread, show, display) == 0;
}

void HoldPhaseLine(PhaseDisplay* display)
{
    if (!display->on || !display->terminal) return;
    // clear_line locks the same mutex, which is not recursive, so it must finish before the lock
    // below is taken.
    clear_line(*display);
    const std::lock_guard<std::mutex> lock(display->line);
    display->hold_until = std::numeric_limits<double>::infinity();
}

void EnterPhase(PhaseDisplay* display, Phase phase, const RunContext* run)
{
    if (!display->on) return;
    if (display->terminal) {
        const std::lock_guard<std::mutex> lock(display->line);
        // Ends any hold, including the endless one of HoldPhaseLine.
        display->hold_until = 0;
    }
    // The workers' phases count from flooding on, where their counts can be
    // seen; the runs of stacks filtered apart count as filtering.
    const Phase stage = phase == Phase::kFiltering && run != nullptr ? Phase::kFlooding : phase;
    display->entered[index(stage)].store(now());
    // The pointer is kept and read again by the thread and by StopPhaseDisplay, so the context
    // must outlive that call.
    if (phase == Phase::kFiltering) display->run.store(run, std::memory_order_release);
    display->stage.store(static_cast<int32_t>(stage), std::memory_order_release);
}

void NoteRunMemory(const PhaseDisplay& display, uint64_t bytes, uint64_t pixels)
{
    if (!display.on) return;
    // The note is printed directly rather than through Report, so the line has to be cleared by
    // hand.
    clear_active_line();
    std::fprintf(stderr, "Note: the run will take about %.1f MiB of memory (%llu pixels)\n",
                 static_cast<double>(bytes) / (1024.0 * 1024.0), static_cast<unsigned long long>(pixels));
}

void StopPhaseDisplay(PhaseDisplay* display, bool completed)
{
    if (!display->on) return;
    // A second call then returns at once.
    display->on = false;
    const double end = now();
    if (display->started) {
        display->stop.store(true, std::memory_order_release);
        pthread_join(display->thread, nullptr);
    }
    if (display->terminal) {
        // The thread has been joined by now, so nothing can draw the line again before the
        // summary.
        clear_line(*display);
        SetBeforeMessage(nullptr);
        active.store(nullptr, std::memory_order_release);
    }
    if (!completed) return;
    // The workers' phases that passed between two glances of the display.
    const RunContext* run = display->run.load();
    if (run != nullptr && run->progress.merged_at.load() > 0) {
        if (display->entered[index(Phase::kMerging)].load() <= 0)
            display->entered[index(Phase::kMerging)].store(run->progress.flooded_at.load());
        if (display->entered[index(Phase::kFiltering)].load() <= 0)
            display->entered[index(Phase::kFiltering)].store(run->progress.merged_at.load());
    }
    // Each phase lasts until the next one that began; a phase never seen
    // (one shorter than the display's glance) takes no time.
    double seconds[kPhases] = {};
    for (int p = 0; p < kPhases; ++p) {
        const double from = display->entered[p].load();
        // For entries at 10, 12, none, 15 and 16 and an end at 16.5, the phases take 2, 3, 0, 1
        // and 0.5 seconds: flooding runs on to filtering because merging was not recorded.
        if (from <= 0) continue;
        double to = end;
        for (int q = p + 1; q < kPhases; ++q)
            if (display->entered[q].load() > 0) {
                to = display->entered[q].load();
                break;
            }
        // Entry times come from different threads, so a later phase may carry an earlier time; the
        // result is then 0, not negative.
        seconds[p] = to > from ? to - from : 0;
    }
    std::fprintf(stderr, "Phases:");
    for (int p = 0; p < kPhases; ++p) std::fprintf(stderr, "%s %s %.3f s", p == 0 ? "" : ",", kNames[p], seconds[p]);
    std::fprintf(stderr, "\n");
}
