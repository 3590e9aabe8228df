// Collecting the log sink's lines in a test instead of letting them reach
// standard error.
#pragma once

#include <string>
#include <vector>

// Lines that pass the filter go to the capture from now on.
void tdu_log_capture_start();
// The lines captured since tdu_log_capture_start, each followed by "\n";
// ends the capture (lines go to standard error again).
std::string tdu_log_capture_take();
// The lines captured so far, the capture going on.
std::vector<std::string> tdu_log_capture_lines();
