#include "foundation/tdu_dealloc_safe_ref.hpp"

#include "foundation/dispatch.hpp"

#include <utility>

std::shared_ptr<TDUDeallocSafeRef> TDUDeallocSafeRef::deallocSafeRefOf(std::shared_ptr<void> object) {
    return std::make_shared<TDUDeallocSafeRef>(std::move(object));
}

TDUDeallocSafeRef::TDUDeallocSafeRef(std::shared_ptr<void> object) : _obj(std::move(object)) {}

TDUDeallocSafeRef::~TDUDeallocSafeRef() {
    std::shared_ptr<void> object;
    {
        std::lock_guard<std::mutex> g(_lock);
        object = std::move(_obj);
    }
    if (!object) return;
    // Even on the main thread the release waits for the main queue: callers
    // may count on the object outliving the current main-queue task.
    dispatch_async(dispatch_get_main_queue(), [object = std::move(object)]() mutable { object.reset(); });
}

std::shared_ptr<void> TDUDeallocSafeRef::obj() const {
    std::lock_guard<std::mutex> g(_lock);
    return _obj;
}

void TDUDeallocSafeRef::setObj(std::shared_ptr<void> object) {
    std::shared_ptr<void> old;
    {
        std::lock_guard<std::mutex> g(_lock);
        old = std::exchange(_obj, std::move(object));
    }
    // old is released here, outside the lock: its destructor may call back.
}
