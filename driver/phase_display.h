// The phases of a run on standard error, for --progress: the memory the
// run will take, the phase the run is in (reading, flooding, merging,
// filtering, writing) with its elapsed time, refreshed in place four times a
// second on a terminal and a line at each phase otherwise, and the time of
// each phase at the end. Standard output is not touched; its lines and the
// run's messages on a terminal start on a line of their own.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/run_context.h"

enum class Phase : int32_t { kReading, kFlooding, kMerging, kFiltering, kWriting, kDone };
constexpr int kPhases = 5;

struct PhaseDisplay {
    bool on = false;
    bool terminal = false;                          // refreshed in place
    std::atomic<const RunContext*> run{nullptr};    // whose workers' counts tell flooding, merging and filtering apart
    std::atomic<double> entered[kPhases + 1] = {};  // when each phase began (the driver's, and the display's)
    std::atomic<int32_t> stage{0};                  // the driver's phase: reading, flooding (the workers) or writing
    std::atomic<bool> stop{false};
    bool started = false;
    pthread_t thread{};
    double begin = 0;
    // The line drawn in place on a terminal: every message and progress
    // line of the run clears it first (common/report.h), and it is drawn
    // again no sooner than hold_until, so that lines printed one after
    // another (the banner and the thread lines) are not broken by it.
    std::mutex line;
    bool drawn = false;
    double hold_until = 0;
};

// Starts the display at the reading phase; nothing when on is false.
void StartPhaseDisplay(PhaseDisplay* display, bool on);

// The driver's phase: kReading, kFiltering (the workers' phases, flooding,
// merging and filtering, then come from run's counts where run is set) or
// kWriting.
void EnterPhase(PhaseDisplay* display, Phase phase, const RunContext* run = nullptr);

// The note of the memory a run of pixels pixels will take: bytes, as the
// memory check of driver/run_memory.h counts them.
void NoteRunMemory(const PhaseDisplay& display, uint64_t bytes, uint64_t pixels);

// Clears the line drawn in place on a terminal and draws it no more until
// the next phase is entered: for the lines the run prints between its
// phases (the banner, the memory note, the thread lines), some of them
// printed where no message passes through common/report.h.
void HoldPhaseLine(PhaseDisplay* display);

// Ends the display; with completed, prints the time of each phase.
void StopPhaseDisplay(PhaseDisplay* display, bool completed);
