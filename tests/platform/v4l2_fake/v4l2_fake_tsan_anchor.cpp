// Only in thread-sanitizer builds, where the fake itself is built without the
// sanitizer (see CMakeLists.txt). Its objects carry out-of-line copies of the
// shared pointer's release, and the linker keeps the first copy it meets for
// the whole program: an uninstrumented one hides every release made through
// it, and the sanitizer then reports each object freed on another thread as a
// race. This object is built with the sanitizer and linked ahead of the fake,
// so that its copies are the ones kept. It lists the synchronising functions
// that the fake's objects define (nm shows them as weak symbols).
#include <memory>

namespace {
using _counted = std::_Sp_counted_base<__gnu_cxx::_S_atomic>;
} // namespace

extern void (_counted::*const _v4l2_fake_tsan_anchor[])() noexcept;
void (_counted::*const _v4l2_fake_tsan_anchor[])() noexcept = {
    &_counted::_M_release,
    &_counted::_M_release_last_use_cold,
};
