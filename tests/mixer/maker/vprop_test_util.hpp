// Helpers of the property tests: XML readers over texts, writers into
// strings, bare makers over the static lists.
#pragma once

#include "foundation/tdu_libxml2.hpp"
#include "mixer/maker/vmaker.hpp"
#include "mixer/maker/vprop_bundle.hpp"
#include "mixer/maker/vprop_defs.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace vprop_test {

// A reader over xml, options as for outside input.
struct xml_reader {
    std::string text;
    xmlTextReaderPtr r = nullptr;

    explicit xml_reader(std::string xml) : text(std::move(xml)) {
        r = xmlReaderForMemory(text.data(), static_cast<int>(text.size()), "mem:", nullptr,
                               XML_PARSE_NONET | TDU_LIBXML2_QUIET);
    }
    ~xml_reader() { xmlFreeTextReader(r); }
    xml_reader(const xml_reader&) = delete;
    xml_reader& operator=(const xml_reader&) = delete;

    // Moves to the next element named name; false when there is none.
    bool to(const char* name) {
        while (tdu_libxml2_read(r) == 1) {
            if (xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT) continue;
            const xmlChar* n = xmlTextReaderConstName(r);
            if (n != nullptr && strcmp(reinterpret_cast<const char*>(n), name) == 0) return true;
        }
        return false;
    }
    // The name of the node the reader stands on.
    std::string name() const {
        const xmlChar* n = xmlTextReaderConstName(r);
        return n != nullptr ? reinterpret_cast<const char*>(n) : "";
    }
};

// What fn writes into a FILE.
template <typename F> std::string written(F&& fn) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    fn(f);
    fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}

// A bare maker over the static list named list.
inline c3_ref<vmaker> maker(const char* list) {
    c3_ref<vmaker> m = vmaker_create();
    const vprop_def_lst* l = vprop_defs_by_name(list);
    EXPECT_NE(l, nullptr) << list;
    for (const vprop_def_lst_entry* e = VPROP_DEF_LSTS; e->name != nullptr; ++e) {
        if (strcmp(e->name, list) == 0) m->name = e->name;
    }
    if (l != nullptr) _vmaker_init_prop_lst(m.get(), l, 1);
    return m;
}

inline int32_t index_of(const vmaker* m, const char* name) {
    int32_t i = vmaker_prop_index(m, name);
    EXPECT_GE(i, 0) << name;
    return i;
}

inline uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The bundle read from xml's first "props" element inside a change: the
// reader's result.
inline int read_props(vprop_bundle* b, const std::string& xml) {
    xml_reader x(xml);
    EXPECT_TRUE(x.to("props"));
    vprop_bundle_begin_change(b);
    int r = vprop_bundle_read_props_from_xml(b, x.r);
    vprop_bundle_end_change(b);
    return r;
}

} // namespace vprop_test
