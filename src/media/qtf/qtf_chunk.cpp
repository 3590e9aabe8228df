/*
 * Creates chunks and releases lists of them; a chunk's destructor frees its own entries and leaves
 * the chunks linked after it alone.
 */
#include "media/qtf/qtf_chunk.hpp"

#include <cerrno>
#include <new>

const c3_class qtf_chunk_class = {"qtf_chunk", &c3_obj_class};

qtf_chunk::~qtf_chunk() {
    _tdu_list_resize(&entries, 0);
}

c3_ref<qtf_chunk> qtf_chunk_create() {
    auto* chunk = new (std::nothrow) qtf_chunk();
    if (!chunk) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot alloc qtf_chunk object");
    return c3_ref<qtf_chunk>::adopt(chunk);
}

void qtf_chunk_list_release(qtf_chunk* first) {
    while (first) {
        // Read before the release, which may free the chunk.
        qtf_chunk* next = first->next;
        first->next = nullptr;
        c3_release(first);
        first = next;
    }
}
