// The H.264 output stream of the camera-side server: a NAL-unit pushable that
// announces the stream to the controller with STREAM_BEGIN carrying the avcC
// record, sends each NAL unit as RTP packets through its packetiser, and ends
// with STREAM_END.
//
// The slots run on the queue to which the encoder delivers (the sender's
// "rtp_tx_queue"), one at a time; STREAM_BEGIN and STREAM_END are queued on
// the peer queue.
#pragma once

#include "media/mflow/mflow.hpp"
#include "peer/base/peer.hpp"
#include "peer/h264/pac_h264.hpp"

#include <cstdint>

extern const c3_class ostm_h264_class;

struct ostm_h264 : mflow_nalu_pushable {
    c3_ref<pac_h264> pac; // owned
    // The last frame_start values.
    int64_t pts_us = 0;
    int32_t pts_minus_dts_us = 0; // stored, not used
    int32_t time_base = 0;
    c3_ref<_peer> server;
    _peer_stream_params params{};

    ostm_h264() { clazz = &ostm_h264_class; }
};

// A stream over the server's sender with the stream parameters (copied);
// allocation failure is fatal.
c3_ref<ostm_h264> ostm_h264_create(_peer* server, const _peer_stream_params* params);
// The packetiser's level meter (one reference to the caller).
c3_ref<mflow_vumeter> ostm_h264_create_vumeter(ostm_h264* stream);
