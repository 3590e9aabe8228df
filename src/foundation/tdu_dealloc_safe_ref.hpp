// TDUDeallocSafeRef: holds one object so that the object's last release, and
// with it its destruction, happens on the main queue whichever thread drops
// the holder. For objects that must die where they were made: a window's
// parts, anything tied to the main loop.
//
// The holder may be dropped on any thread. When it still holds an object,
// its destructor posts a task that keeps the object to the main queue and
// lets go of its own reference at once; the task drops the object there.
// Holders that no longer hold anything post nothing.
//
// The property obj is atomic: it may be read and set from any thread. An
// object replaced through setObj is released by the caller, as usual.
#pragma once

#include <memory>
#include <mutex>

class TDUDeallocSafeRef {
  public:
    // A new holder of object (which may be null).
    static std::shared_ptr<TDUDeallocSafeRef> deallocSafeRefOf(std::shared_ptr<void> object);

    explicit TDUDeallocSafeRef(std::shared_ptr<void> object); // -initWithObject:
    ~TDUDeallocSafeRef();
    TDUDeallocSafeRef(const TDUDeallocSafeRef&) = delete;
    TDUDeallocSafeRef& operator=(const TDUDeallocSafeRef&) = delete;

    std::shared_ptr<void> obj() const;
    void setObj(std::shared_ptr<void> object);

  private:
    mutable std::mutex _lock;
    std::shared_ptr<void> _obj;
};
