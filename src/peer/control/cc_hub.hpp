// The camera-control hub: the merged camera-control state of a source and
// the rules that decide, for each command from the controller, a local party
// or the capture device, what goes to the device (to_cam) and what is
// announced to the parties (to_ui). The hub holds no references and sends
// nothing: every operation returns delivery flags and the caller sends.
//
// Sequence numbers (8 bits, wrapping) let a controller notice that the state
// moved under its feet: a controller command whose seq is not the one last
// announced is answered with the current values instead of being applied.
//
// Not thread-safe: the owner calls every operation on one queue.
#pragma once

#include "peer/control/cc.hpp"

#include <cstdint>

// Delivery flags.
inline constexpr int32_t CC_HUB_TO_CAM = 1;    // to_cam goes to the device
inline constexpr int32_t CC_HUB_TO_SELF = 2;   // to_ui goes back to the command's party
inline constexpr int32_t CC_HUB_TO_OTHERS = 4; // to_ui goes to every other party

struct cc_hub {
    bool live;             // the source is on air
    cc_cmd stat;           // merged current state
    cc_cmd to_ui;          // record to announce to parties
    cc_cmd to_cam;         // record to apply to the capture device
    uint8_t cam_seq;       // the device's sequence number, put into to_cam.seq
    uint8_t ui_seq;        // sequence number of the state announced to parties
    bool explicit_cam_cmd; // derive device commands from the live state
};

// All fields zero.
void cc_hub_init(cc_hub* hub);
void cc_hub_set_explicit_cam_cmd(cc_hub* hub, bool on);
// The source went on or off air; 0 or CC_HUB_TO_CAM.
int32_t cc_hub_set_tally(cc_hub* hub, bool live);
// Loads the device's full state into stat. Unless keep_modes, exposure and
// white-balance modes equal to the focus's are shown as following the focus.
void cc_hub_update_from_cam(cc_hub* hub, const cc_cmd* state, bool keep_modes);
// A command of the controller (from_controller) or of a local party.
int32_t cc_hub_cmd(cc_hub* hub, const cc_cmd* cmd, bool from_controller);
// A change reported by the device; take_seq makes its seq the device's.
int32_t cc_hub_cam_cmd(cc_hub* hub, const cc_cmd* report, bool take_seq);
// to_ui := stat with a new sequence number; returns 6.
int32_t cc_hub_send_state(cc_hub* hub);
