#include "peer/transport/com.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_runtime.hpp"
#include "peer/transport/udp_con.hpp"

com_pkt com_pkt_pool[COM_PKT_POOL_SIZE];

namespace {
com_pkt _none_entry;
} // namespace
com_pkt* const com_pkt_none = &_none_entry;

namespace {
// The entry handed out last; the first datagram lands in the second entry.
// Touched on "rx_queue" only.
int32_t _cursor = 0;
} // namespace

void com_pkt_free(com_pkt* pkt) {
    TDU_ASSERT(pkt >= com_pkt_pool && pkt < (com_pkt_pool + COM_PKT_POOL_SIZE));
    const uint8_t was = pkt->in_use.exchange(0, std::memory_order_acq_rel);
    TDU_ASSERT(was == 1);
}

com_pkt* _com_pkt_take() {
    dispatch_assert_queue(udp_con_rx_queue());
    for (int32_t n = 1; n <= COM_PKT_POOL_SIZE; n++) {
        int32_t i = (_cursor + n) % COM_PKT_POOL_SIZE;
        com_pkt* pkt = &com_pkt_pool[i];
        if (pkt->in_use.load(std::memory_order_acquire) == 0) {
            _cursor = i;
            pkt->in_use.store(1, std::memory_order_relaxed);
            return pkt;
        }
    }
    return nullptr;
}

int32_t com_pkt_in_use_count() {
    int32_t n = 0;
    for (const com_pkt& p : com_pkt_pool)
        n += p.in_use.load(std::memory_order_acquire) ? 1 : 0;
    return n;
}

// ---- runtime -------------------------------------------------------------------
namespace {

// An entry still in use at the stop was never returned: a leak.
bool _pool_stop() {
    _cursor = 0;
    return com_pkt_in_use_count() == 0;
}

tdu_runtime_service _pool_service = {"received-packet pool", TDU_RUNTIME_RANK_PEER, nullptr, _pool_stop};
tdu_runtime_registration _pool_registration(&_pool_service);

} // namespace
