#include "foundation/tdu_list.hpp"

#include <cerrno>
#include <cstdlib>

void* _tdu_list_realloc(void* items, size_t elem_size, int64_t n) {
    if (n < 0) TDU_FATAL(TDU_ERR_ILLEGAL_ARGUMENT, "%s", "invalid negative count");
    if (n == 0) {
        free(items);
        return nullptr;
    }
    // A capacity beyond the 32-bit counts cannot be represented: the same as
    // running out of memory.
    void* p = n > INT32_MAX ? nullptr : realloc(items, elem_size * static_cast<size_t>(n));
    if (!p) TDU_FATAL(tdu_err_from_sys(ENOMEM), "%s", "cannot resize array memory");
    return p;
}
