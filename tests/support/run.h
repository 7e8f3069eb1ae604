// The support for tests that run the project's executables, in one header
// for the tests to include.  What lives where:
//   process.h     run_program: a run and what it did (RunResult,
//                 RunOptions); waits with a deadline; wait statuses
//   background.h  a program started in the background (Background, start,
//                 finish) and the waits for what it does
//   emulator.h    the emulator of a cross build: the words that start an
//                 executable, and what the emulator changes for it
//   trace.h       strace: whether calls can be traced or counted here, the
//                 names of a call on every processor, a log's lines
//   files.h       files and directories for a test
//   expected.h    the --help and --version answers; VOKRCPP's work names
//   skip.h        SKIP_FOR, the form of every SKIP_... of the support
#pragma once

#include "background.h"
#include "emulator.h"
#include "expected.h"
#include "files.h"
#include "process.h"
#include "skip.h"
#include "trace.h"
