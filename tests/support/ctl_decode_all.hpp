// Runs every decoder of the control texts over one text, as a peer may send
// it: the hostile-text tests and the control-text fuzz target share it.
// Nothing is checked here; the sanitizers and the callers judge the run.
#pragma once

#include "peer/control/ac.hpp"
#include "peer/control/cc.hpp"
#include "peer/control/media_codec.hpp"
#include "peer/control/ptz.hpp"
#include "peer/control/rec_conf.hpp"
#include "peer/control/rmon.hpp"
#include "peer/control/src_conf.hpp"
#include "peer/control/srot.hpp"

#include <cstring>
#include <memory>
#include <string>

// Decodes text[0, n) with every decoder. The bytes are copied into a buffer
// of exactly n bytes, so a read past the range is a read past the buffer.
inline void ctl_decode_all(const char* text, size_t n) {
    std::unique_ptr<char[]> copy(new char[n ? n : 1]);
    memcpy(copy.get(), text, n);
    const char* t = copy.get();
    const int32_t len = static_cast<int32_t>(n);
    cc_cap cap;
    cc_cmd cmd;
    cc_n1_cap_decode(&cap, t, len);
    cc_n2_cap_decode(&cap, t, len);
    cc_n1_cmd_decode(&cmd, t, len);
    cc_n2_cmd_decode(&cmd, t, len);
    ac_cmd acmd;
    ac_cap acap;
    ac_cmd_decode(&acmd, t, len);
    ac_cap_decode(&acap, t, len);
    ptz_cap pcap;
    ptz_state pstate{1, 0};
    ptz_cap_decode(&pcap, t, len);
    ptz_state_decode(&pstate, t, len);
    rmon_storage_state storage;
    rmon_battery_state battery;
    rmon_storage_state_decode(&storage, t, len);
    rmon_battery_state_decode(&battery, t, len);
    rmon_size_unit(t, len);
    srot_state_decode(t, len);
    src_conf conf;
    src_conf_decode(&conf, t, len);
    rec_conf rc{REC_CONF_MAGIC};
    rec_conf_decode(&rc, t, len);
    rec_conf_fmt_decode(t, len);
    media_codec_from_name(t, len);
    // The capability decoder reads NUL-terminated texts.
    std::string terminated(t, n);
    src_conf_switch_cap sw;
    src_conf_switch_cap_decode(&sw, terminated.c_str());
}
