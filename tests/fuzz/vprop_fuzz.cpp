// A "props" element as a journal holds it, read into a bundle of one of the
// static definition lists (the first byte picks the list) through a holder,
// then written and read again: the reader must end cleanly on any input,
// and what it read must write out the same after a second round.
#include "foundation/tdu_libxml2.hpp"
#include "foundation/tdu_log.hpp"
#include "mixer/maker/vmaker.hpp"
#include "mixer/maker/vprop_bundle.hpp"
#include "mixer/maker/vprop_defs.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Reads the first "props" element of xml into the holder's bundle.
void read_into(vprop_holder* holder, const char* xml, size_t size) {
    xmlTextReaderPtr reader = xmlReaderForMemory(xml, static_cast<int>(size), "fuzz:", nullptr,
                                                 XML_PARSE_NONET | TDU_LIBXML2_QUIET);
    if (reader == nullptr) return;
    while (tdu_libxml2_read(reader) == 1) {
        if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT) continue;
        const xmlChar* n = xmlTextReaderConstName(reader);
        if (n != nullptr && strcmp(reinterpret_cast<const char*>(n), "propdef") == 0) {
            vprop_def* def = nullptr;
            if (vprop_def_xml_read(reader, &def) != 1) break;
            vprop_def_free(def);
            continue;
        }
        if (n == nullptr || strcmp(reinterpret_cast<const char*>(n), "props") != 0) continue;
        vprop_holder_begin_change(holder);
        vprop_bundle_read_props_from_xml(holder->props.get(), reader);
        vprop_holder_end_change(holder);
        break;
    }
    xmlFreeTextReader(reader);
}

std::string written(const vprop_bundle* b) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    vprop_bundle_write_props_to_xml(b, f, "");
    fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}

std::string round(const vprop_def_lst* lst, const char* xml, size_t size) {
    c3_ref<vmaker> maker = vmaker_create();
    _vmaker_init_prop_lst(maker.get(), lst, 1);
    c3_ref<vprop_holder> holder = vprop_holder_create(vprop_bundle_create(maker.get()).get());
    read_into(holder.get(), xml, size);
    return written(holder->props.get());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        tdu_log_set_filter("error");
        return true;
    }();
    (void)quiet;
    if (size < 1 || size > 1 << 16) return 0;
    const vprop_def_lst* lst = &VPROP_DEF_LSTS[data[0] % 14].lst;
    tdu_libxml2_quiet_scope scope;
    const std::string once = round(lst, reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string twice = round(lst, once.data(), once.size());
    const std::string thrice = round(lst, twice.data(), twice.size());
    if (twice != thrice) {
        fprintf(stderr, "vprop_fuzz: a bundle does not write out the same after reading back:\n%s---\n%s",
                twice.c_str(), thrice.c_str());
        abort();
    }
    return 0;
}
