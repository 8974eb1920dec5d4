// Messages of the tool in the voice of the part that prints them. The
// readers, the writers and the driver's steps print their failures, warnings
// and notes through these two functions; the progress lines of a run, the
// usage and help texts, the slab lines and the few messages whose exact text
// and stream are fixed by the tool's interface (the AVS and PGM writers' own,
// a worker that cannot start) are printed where they are made. The voices:
//   Voice::kImage  the PGM reader and writer, and the allocation of the grey
//                  values of any input: standard error, the text as given
//                  (no line feed);
//   Voice::kAvs    the AVS header, reader and writer: standard output, each
//                  message followed by a line feed;
//   Voice::kDriver the driver's steps: standard error, each message followed
//                  by a line feed;
//   Voice::kFormat the PNG and TIFF readers and writers and the reading of
//                  whole input streams: standard error, each message
//                  followed by a line feed.
#pragma once

enum class Voice { kImage, kAvs, kDriver, kFormat };

// Prints a printf-style message in voice's way: failures, warnings and notes.
[[gnu::format(printf, 2, 3)]] void Report(Voice voice, const char* format, ...);

// Report, then false, so that a failing step ends with
// `return Fail(voice, ...);`.
[[gnu::format(printf, 2, 3)]] bool Fail(Voice voice, const char* format, ...);

// A progress line of a run (the banner, the slab lines, the times, the
// confirmation, the AVS reader's sample type): printf-style on standard
// output, the text as given, unless progress is quiet. Failures, warnings
// and notes are never quiet.
[[gnu::format(printf, 1, 2)]] void Progress(const char* format, ...);

// Makes the progress lines quiet (--quiet) or not; set once by a tool's
// main before its run.
void SetQuietProgress(bool quiet);
bool QuietProgress();

// A function called before every message and progress line is printed by
// Report, Fail and Progress (one that clears a line drawn in place on a
// terminal, say); null for none. Set by a tool's main around the part of
// its run that draws such a line.
void SetBeforeMessage(void (*before)());
