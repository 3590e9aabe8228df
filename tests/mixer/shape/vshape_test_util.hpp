// Reads shape compositions from XML texts for the mixer tests.
#pragma once

#include "foundation/tdu_libxml2.hpp"
#include "mixer/shape/vshape_compo.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vshape_test {

// Reads the "shapes" and then the "animations" element of a document into a
// new composition; the results of the two readers (0 when absent) and the
// reader's last result (0 at the end of a well-formed document).
struct loaded {
    c3_ref<vshape_compo> compo;
    int shapes = 0;
    int animations = 0;
    int last = 0;
};

inline loaded load(const std::string& xml) {
    loaded r;
    r.compo = vshape_compo_create();
    tdu_libxml2_quiet_scope quiet;
    xmlTextReaderPtr reader = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), "test:", nullptr,
                                                 XML_PARSE_NONET | TDU_LIBXML2_QUIET);
    EXPECT_NE(reader, nullptr);
    int rr;
    while ((rr = tdu_libxml2_read(reader)) == 1) {
        if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT) continue;
        const char* n = reinterpret_cast<const char*>(xmlTextReaderConstName(reader));
        if (strcmp(n, "shapes") == 0) {
            r.shapes = vshape_compo_load_shapes(r.compo.get(), reader);
            if (r.shapes != 1) break;
        } else if (strcmp(n, "animations") == 0) {
            r.animations = vshape_compo_load_animations(r.compo.get(), reader);
            if (r.animations != 1) break;
        }
    }
    r.last = rr;
    xmlFreeTextReader(reader);
    return r;
}

} // namespace vshape_test
