// Storage and battery observers.
#include "source/vx_resource_observer.hpp"

#include "foundation/tdu_err.hpp"
#include "foundation/tdu_thread.hpp"
#include "library/mlib_dir.hpp"

#include <algorithm>
#include <cmath>
#include <sys/statvfs.h>

namespace {

tdu_once _shared_once;
std::shared_ptr<VXResourceObserver>* _shared = nullptr;

} // namespace

std::shared_ptr<VXResourceObserver> VXResourceObserver::sharedInstance() {
    tdu_once_run(_shared_once, [] {
        // The shared_ptr itself lies on the heap and is not deleted here, so no static destructor
        // ends the observer while the process exits.
        _shared = new std::shared_ptr<VXResourceObserver>(std::make_shared<VXAPLResourceObserver>());
    });
    return *_shared;
}

void VXResourceObserver::addDelegate(const std::shared_ptr<VXResourceObserverDelegate>& delegate) {
    dispatch_assert_main_queue();
    if (!delegate) return;
    if (delegateList_.empty()) _startMonitoring();
    // The raw pointer is kept as a key because the weak reference can no longer be locked once the
    // delegate's destructor runs; removeDelegate compares keys only. An entry of a dead delegate
    // stays listed, and keeps monitoring going, until removeDelegate gets its pointer.
    delegateList_.push_back({delegate.get(), delegate});
}

void VXResourceObserver::removeDelegate(const VXResourceObserverDelegate* delegate) {
    dispatch_assert_main_queue();
    bool had = !delegateList_.empty();
    std::erase_if(delegateList_, [delegate](const _delegate_ref& r) { return r.key == delegate; });
    if (had && delegateList_.empty()) _stopMonitoring();
}

rmon_storage_state VXResourceObserver::storageState() {
    return {-1, -1};
}

rmon_battery_state VXResourceObserver::batteryState() {
    return {0, NAN};
}

void VXResourceObserver::_fire(void (VXResourceObserverDelegate::*method)(VXResourceObserver*)) {
    // A delegate may add or remove delegates while it is told.
    std::vector<_delegate_ref> list = delegateList_;
    // The copy fixes who is told: a delegate added meanwhile waits for the next change, and one
    // removed meanwhile is still told if it is alive. The lock keeps it alive during its call.
    for (const _delegate_ref& r : list) {
        if (auto d = r.delegate.lock()) ((*d).*method)(this);
    }
}

void VXResourceObserver::_fireStorageStateDidChange() {
    _fire(&VXResourceObserverDelegate::storageSpaceDidChange);
}

void VXResourceObserver::_fireBatteryStateDidChange() {
    _fire(&VXResourceObserverDelegate::batteryStateDidChange);
}

rmon_storage_state vx_resource_measure_storage(const std::string& folder) {
    struct statvfs st;
    if (folder.empty() || statvfs(folder.c_str(), &st) != 0) return {-1, -1};
    int64_t unit = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
    int64_t free_size = static_cast<int64_t>(st.f_bavail) * unit;
    int64_t total = static_cast<int64_t>(st.f_blocks) * unit;
    // Blocks reserved for privileged users count as used. With a unit of 4096, 1000 blocks and 900
    // available, free is 3686400 and used 409600.
    return {free_size, total - free_size};
}

bool vx_resource_size_changed(int64_t n, int64_t o) {
    if (n == o) return false;
    if (n <= 0 || o <= 0) return true;
    // Both are positive 64-bit values: their sum and ten thousand times
    // their difference need more than 64 bits beyond some hundred terabytes.
    __int128 sum = static_cast<__int128>(n) + o;
    __int128 diff = n > o ? static_cast<__int128>(n) - o : static_cast<__int128>(o) - n;
    // From 1000000 to 1000200 the sum 2000200 is not below 2000000, so nothing is told; at 1000201
    // it is 2000201 against 2010000, a change. The threshold is thus about 0.02 % of the size.
    return sum < diff * 10000;
}

VXAPLResourceObserver::VXAPLResourceObserver(measure_fn measure, tdu_clock* clock)
    : measure_(measure ? std::move(measure) : measure_fn(vx_resource_measure_storage)), clock_(clock) {
    setLocalStorageFolder(mlib_media_dir());
}

VXAPLResourceObserver::~VXAPLResourceObserver() {
    if (timer_) dispatch_source_cancel(timer_.get());
}

rmon_storage_state VXAPLResourceObserver::_storageState() {
    return measure_(localStorageFolder());
}

rmon_storage_state VXAPLResourceObserver::storageState() {
    dispatch_assert_main_queue();
    if (!timer_) storage_state_ = _storageState();
    return storage_state_;
}

void VXAPLResourceObserver::_schedule() {
    if (!timer_) {
        // The handler holds a weak reference, since a strong one would tie observer and timer into
        // a cycle.
        timer_ = dispatch_source_create_timer(dispatch_get_main_queue(), clock_);
        std::weak_ptr<VXResourceObserver> weak = weak_from_this();
        dispatch_source_set_event_handler(timer_.get(), [weak] {
            if (auto self = weak.lock()) static_cast<VXAPLResourceObserver*>(self.get())->poll();
        });
        // One shot, no repeat: poll arms the timer again after its work, so polls cannot pile up
        // behind a slow measurement.
        dispatch_source_set_timer(timer_.get(), POLL_INTERVAL_NS, DISPATCH_TIME_FOREVER, 0);
        dispatch_resume(timer_.get());
    } else {
        dispatch_source_set_timer(timer_.get(), POLL_INTERVAL_NS, DISPATCH_TIME_FOREVER, 0);
    }
}

void VXAPLResourceObserver::_startMonitoring() {
    // This is the baseline of the first poll, taken without telling anyone.
    storage_state_ = _storageState();
    _schedule();
}

void VXAPLResourceObserver::_stopMonitoring() {
    if (!timer_) return;
    dispatch_source_cancel(timer_.get());
    // A null timer_ is the mark of "not monitoring" that storageState and poll test.
    timer_ = nullptr;
}

void VXAPLResourceObserver::poll() {
    dispatch_assert_main_queue();
    rmon_storage_state now = _storageState();
    bool changed = vx_resource_size_changed(now.free_size, storage_state_.free_size) ||
                   vx_resource_size_changed(now.used_size, storage_state_.used_size);
    if (changed) {
        // Stored only on a noticeable change, so that small drifts add up against the old value
        // until they count. It is stored before the delegates are told, because storageState hands
        // them this value.
        storage_state_ = now;
        _fireStorageStateDidChange();
    }
    // A delegate told above may have removed the last delegate.
    if (timer_) _schedule();
}
