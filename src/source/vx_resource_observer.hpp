// The storage and battery observer: tells the cameras (and through them the
// controllers) how much room is left for recordings.
//
// One observer serves the process (sharedInstance). The first delegate
// starts monitoring, the removal of the last one stops it. While monitoring,
// the observer measures the file system of its folder (the media folder)
// every 60 s and notifies its delegates when the free or the used size has
// changed noticeably: by more than a ten-thousandth of the sum of the old
// and the new value, or to or from "unknown" (-1) or zero. The battery state
// is always "not known" (state 0, level NaN).
//
// Every method is called on the main thread; the poll timer runs on the main
// queue. sharedInstance may be called from any thread.
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/dispatch.hpp"
#include "peer/control/rmon.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class VXResourceObserver;

class VXResourceObserverDelegate {
  public:
    virtual ~VXResourceObserverDelegate() = default;
    virtual void storageSpaceDidChange(VXResourceObserver* observer) = 0;
    virtual void batteryStateDidChange(VXResourceObserver* observer) = 0;
};

class VXResourceObserver : public std::enable_shared_from_this<VXResourceObserver> {
  public:
    // The process-wide observer (a VXAPLResourceObserver over the media
    // folder), made by the first caller and kept for the process's life.
    static std::shared_ptr<VXResourceObserver> sharedInstance();

    VXResourceObserver() = default;
    virtual ~VXResourceObserver() = default;
    VXResourceObserver(const VXResourceObserver&) = delete;
    VXResourceObserver& operator=(const VXResourceObserver&) = delete;

    // Appends the delegate (the list does not keep it alive; the same
    // delegate added twice is listed twice); the first one starts monitoring.
    void addDelegate(const std::shared_ptr<VXResourceObserverDelegate>& delegate);
    // Removes every entry of the delegate, also from the delegate's own
    // destructor; when none is left, monitoring stops.
    void removeDelegate(const VXResourceObserverDelegate* delegate);

    // Base: both sizes -1.
    virtual rmon_storage_state storageState();
    // State 0, level NaN.
    virtual rmon_battery_state batteryState();

    const std::string& localStorageFolder() const { return localStorageFolder_; }
    void setLocalStorageFolder(const std::string& folder) { localStorageFolder_ = folder; }

  protected:
    // Base: nothing.
    virtual void _startMonitoring() {}
    virtual void _stopMonitoring() {}
    // Call every listed delegate that is still alive, in list order.
    void _fireStorageStateDidChange();
    void _fireBatteryStateDidChange();

  private:
    struct _delegate_ref {
        const VXResourceObserverDelegate* key;
        std::weak_ptr<VXResourceObserverDelegate> delegate;
    };
    void _fire(void (VXResourceObserverDelegate::*method)(VXResourceObserver*));

    std::string localStorageFolder_;
    std::vector<_delegate_ref> delegateList_;
};

// The platform observer: measures the free and used size of the file system
// that holds its folder (statvfs: free is what an unprivileged user may
// still write, used is the total size minus that).
class VXAPLResourceObserver : public VXResourceObserver {
  public:
    // How one measurement is made; tests hand in their own.
    using measure_fn = std::function<rmon_storage_state(const std::string& folder)>;
    static constexpr int64_t POLL_INTERVAL_NS = 60 * NSEC_PER_SEC;

    // Folder: the media folder. An empty measure uses
    // vx_resource_measure_storage; the poll timer follows clock (NULL: the
    // monotonic clock), which outlives the observer. Own it with a
    // std::shared_ptr: the timer reaches it through a weak reference.
    explicit VXAPLResourceObserver(measure_fn measure = {}, tdu_clock* clock = nullptr);
    ~VXAPLResourceObserver() override;

    // While monitoring, the last state stored; otherwise a fresh
    // measurement, which is also stored.
    rmon_storage_state storageState() override;
    // Measures, stores and notifies on a noticeable change, and schedules
    // the next poll (while monitoring).
    void poll();
    // One measurement of the folder.
    rmon_storage_state _storageState();

  protected:
    void _startMonitoring() override;
    void _stopMonitoring() override;

  private:
    void _schedule();

    measure_fn measure_;
    tdu_clock* clock_;              // not owned
    c3_ref<dispatch_source> timer_; // the pending one-shot poll; null while not monitoring
    rmon_storage_state storage_state_{-1, -1};
};

// The free and used bytes of the file system that holds folder; {-1, -1}
// when it cannot be queried (missing folder), used -1 when the total is not
// known.
rmon_storage_state vx_resource_measure_storage(const std::string& folder);

// Whether a size moved from old_size to new_size enough to be told.
bool vx_resource_size_changed(int64_t new_size, int64_t old_size);
