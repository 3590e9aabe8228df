// Process activities: the promise, while a controller is connected, that the
// machine does not fall asleep under a running stream. On Linux an activity
// is a logind "sleep:idle" inhibitor lock taken over the D-Bus system bus;
// the lock is the descriptor logind hands back, held until the activity ends.
//
// Where there is no system bus or no logind the process runs without
// activities: process_activity_begin answers NULL and says so once in the
// log. Main thread (the D-Bus call is short and synchronous).
#pragma once

#include <cstdint>
#include <memory>

struct process_activity {
    int fd = -1; // the inhibitor lock; -1 once ended
    ~process_activity();
};

// Every option a user-initiated activity carries (no idle sleep, no sudden
// or automatic termination).
inline constexpr uint64_t PROCESS_ACTIVITY_USER_INITIATED = 0xFFFFFF;

// A new activity with the reason shown to the user; NULL when the machine
// offers none.
std::shared_ptr<process_activity> process_activity_begin(uint64_t options, const char* reason);
// Releases the lock; nothing for NULL or an activity already ended.
void process_activity_end(process_activity* activity);
// Whether begin has found the machine without activities (for tests).
bool process_activity_unavailable_logged();
