#include "peer/h264/pac_h264.hpp"

#include "foundation/tdu_bw.hpp"
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_thread.hpp"
#include "media/mflow/mflow.hpp"
#include "peer/transport/ppcp.hpp"
#include "peer/transport/rtp_sdr.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Header of a first packet carrying the pts and time words, the VU word when
// v is 1, and c bytes of commands.
int32_t _header_with_commands(int32_t c, int32_t v) {
    return PAC_H264_RTP_HEADER + 4 + 8 + 4 * v + c;
}

// Bytes of NAL data in a fragment behind a 12-byte header and the FU bytes.
constexpr int32_t _LATER_TAKE = PAC_H264_MAX_DATAGRAM - 2 - PAC_H264_RTP_HEADER;

} // namespace

uint32_t pac_h264_rtp_timestamp(int64_t pts_us) {
    return static_cast<uint32_t>((pts_us * 9 + 50) / 100);
}

bool pac_h264_commands_ahead(int32_t c, int32_t v, int32_t n) {
    if (c > 1447 - 4 * v - n % 1458) return true;
    // A NAL unit that is fragmented anyway must still put at least one byte
    // into its first fragment beside the commands.
    int32_t header = _header_with_commands(c, v);
    bool fragmented = n > PAC_H264_MAX_DATAGRAM - header;
    return fragmented && PAC_H264_MAX_DATAGRAM - 2 - header < 1;
}

int32_t pac_h264_packet_count(int32_t n, int32_t first_header_length) {
    if (n < 1 || first_header_length < PAC_H264_RTP_HEADER || first_header_length > PAC_H264_MAX_DATAGRAM - 3)
        return -1;
    if (n <= PAC_H264_MAX_DATAGRAM - first_header_length) return 1;
    // The NAL header byte travels in the FU bytes; the first fragment takes
    // what its header leaves, each later one what a 12-byte header leaves.
    int32_t rest = n - 1 - (PAC_H264_MAX_DATAGRAM - 2 - first_header_length);
    return 1 + (rest + _LATER_TAKE - 1) / _LATER_TAKE;
}

void pac_h264_packet_at(const uint8_t* nal, int32_t n, int32_t first_header_length, bool last_of_frame,
                        int32_t index, pac_h264_packet* out) {
    int32_t count = pac_h264_packet_count(n, first_header_length);
    TDU_ASSERT(count > 0 && index >= 0 && index < count);
    const int32_t header = index == 0 ? first_header_length : PAC_H264_RTP_HEADER;
    const bool last = index == count - 1;
    if (n <= PAC_H264_MAX_DATAGRAM - first_header_length) {
        *out = {header, last_of_frame, {0, 0}, 0, 0, n};
        return;
    }
    const int32_t first_take = PAC_H264_MAX_DATAGRAM - 2 - first_header_length;
    const int32_t offset = index == 0 ? 1 : 1 + first_take + (index - 1) * _LATER_TAKE;
    const int32_t take = std::min(n - offset, index == 0 ? first_take : _LATER_TAKE);
    const auto indicator = static_cast<uint8_t>((nal[0] & 0x60) | PAC_H264_FU_A);
    const auto fu_header = static_cast<uint8_t>((nal[0] & 0x1F) | (index == 0 ? PAC_H264_FU_START : 0) |
                                                (last ? PAC_H264_FU_END : 0));
    *out = {header, last && last_of_frame, {indicator, fu_header}, 2, offset, take};
}

// ---- the packetiser of a stream ---------------------------------------------
const c3_class pac_h264_class = {"pac_h264", &c3_obj_class};

namespace {

// Writes the timing words (and the pending VU level) at p; returns the bytes
// written. The VU flag is cleared before the level is read, so that a level
// set meanwhile is carried by a later frame rather than lost.
int32_t _put_words(pac_h264* me, uint8_t* p, bool vu) {
    tdu_bw_u32le_at(p, me->pts_word);
    tdu_bw_u32le_at(p + 4, static_cast<uint32_t>(tdu_mtime_us()) - me->time_base);
    if (!vu) return 8;
    me->vu_pending.store(0);
    tdu_bw_u32le_at(p + 8, static_cast<uint32_t>(me->vu_level.load()));
    return 12;
}

struct _vumeter_owner_ops {
    static void set_level(mflow_vumeter* v, int level) {
        auto* pac = static_cast<pac_h264*>(v->owner.get());
        pac->vu_level.store(level);
        pac->vu_pending.store(1);
    }
};

} // namespace

pac_h264::~pac_h264() {
    free(tx_buf);
}

c3_ref<pac_h264> pac_h264_create(_rtp_sender* sender) {
    auto* me = new (std::nothrow) pac_h264();
    if (!me) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc pac_h264 object");
    auto ref = c3_ref<pac_h264>::adopt(me);
    me->tx_buf = static_cast<uint8_t*>(malloc(PAC_H264_MAX_DATAGRAM));
    if (!me->tx_buf) TDU_FATAL(TDU_ERR_SYSTEM, "%s", "cannot alloc rtp tx buffer");
    me->sender = sender;
    me->media = sender->media;
    return ref;
}

c3_ref<mflow_vumeter> pac_h264_create_vumeter(pac_h264* pac) {
    c3_ref<mflow_vumeter> v = mflow_vumeter_create();
    if (!v) return v;
    mflow_vumeter_set_owner(v.get(), pac);
    v->set_level = _vumeter_owner_ops::set_level;
    return v;
}

void pac_h264_begin(pac_h264* pac) {
    rtp_sdr_stream_begin(pac->sender);
}

void pac_h264_end(pac_h264* pac) {
    rtp_sdr_stream_end(pac->sender);
}

void pac_h264_frame_start(pac_h264* pac, int64_t pts_us, int32_t time_base) {
    uint32_t ts = pac_h264_rtp_timestamp(pts_us);
    tdu_bw_u32be_at(pac->sender->timestamp, ts);
    pac->pts_word = static_cast<uint32_t>(pts_us);
    pac->time_base = static_cast<uint32_t>(time_base);
}

void pac_h264_push_nalu(pac_h264* me, const uint8_t* data, int32_t n, int32_t flags) {
    if (n < 1) return;
    _rtp_sender* sdr = me->sender;
    if (me->media.tx_update) com_ops_tx_update(me->media);
    const int32_t v = me->vu_pending.load() ? 1 : 0;
    const int32_t words = 8 + 4 * v;
    const auto profile =
        static_cast<uint16_t>(RTP_EXT_PROFILE | RTP_EXT_PTS | RTP_EXT_TIME | (v ? RTP_EXT_VU : 0));
    uint8_t* buf = me->tx_buf;
    int32_t header = PAC_H264_RTP_HEADER;
    int32_t ext_size = 0;
    if (!rtp_sdr_send_commands_apart(sdr) && ppcp_tx_begin(sdr->ppcp)) {
        int32_t c = ppcp_tx_get_size(sdr->ppcp, 1448 - 4 * v);
        if (pac_h264_commands_ahead(c, v, n)) {
            // The commands go ahead in a packet of their own.
            rtp_sdr_put_header_with_ext(sdr, buf, RTP_PT_COMMAND, false, profile, words + c);
            int32_t w = _put_words(me, buf + 16, v);
            ppcp_tx_get_data(sdr->ppcp, c, buf + 16 + w);
            ppcp_tx_end(sdr->ppcp);
            com_ops_send(me->media, buf, 16 + w + c);
        } else {
            header = 16 + words + c;
            ext_size = words + c;
        }
    } else if (flags & MFLOW_NALU_FLAG_FIRST) {
        header = 16 + words;
        ext_size = words;
    }

    const bool last_of_frame = flags & MFLOW_NALU_FLAG_LAST;
    const int32_t count = pac_h264_packet_count(n, header);
    TDU_ASSERT(count > 0);
    for (int32_t i = 0; i < count; i++) {
        pac_h264_packet p;
        pac_h264_packet_at(data, n, header, last_of_frame, i, &p);
        if (i == 0 && ext_size) {
            rtp_sdr_put_header_with_ext(sdr, buf, RTP_PT_VIDEO, p.marker, profile, ext_size);
            int32_t w = _put_words(me, buf + 16, v);
            if (ext_size > w) {
                ppcp_tx_get_data(sdr->ppcp, ext_size - w, buf + 16 + w);
                ppcp_tx_end(sdr->ppcp);
            }
        } else {
            rtp_sdr_put_header(sdr, buf, RTP_PT_VIDEO, p.marker);
        }
        memcpy(buf + p.header_length, p.fu, static_cast<size_t>(p.fu_length));
        me->iov[0] = {buf, static_cast<size_t>(p.header_length + p.fu_length)};
        me->iov[1] = {const_cast<uint8_t*>(data) + p.offset, static_cast<size_t>(p.length)};
        com_ops_send_iov(me->media, me->iov, 2);
    }
}
