// The fixture of the hardening tests, a fresh folder for each test, and the
// shared helpers they use: runs of the tool, input files, folder listings.
#pragma once

#include "tests/harness.h"
#include "tests/support/files.h"
#include "tests/support/input_files.h"
#include "tests/support/run_tool.h"

using HardeningTest = TempDirTest;
