# The fuzz targets, each with the code it checks: the runtime alone, or a
# program's routines with it.  Built with libFuzzer and the sanitizers in
# fuzz/ (preset fuzz), and as plain replays of the committed corpora in
# tests/fuzz_replay.cmake.
set(FUZZ_TARGETS fuzz_arguments fuzz_read_line fuzz_define fuzz_repair)
set(fuzz_arguments_CHECKS runtime)
set(fuzz_read_line_CHECKS runtime)
set(fuzz_define_CHECKS defmill)
set(fuzz_repair_CHECKS vokrcpp)
