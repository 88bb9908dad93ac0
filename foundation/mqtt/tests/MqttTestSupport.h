#pragma once

// Kept for the program tests that still include it; the fixtures live in testing/.
#include "testing/ChildProcess.h"
#include "testing/RecordingLogger.h"
