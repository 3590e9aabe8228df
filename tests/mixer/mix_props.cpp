// Reads a "props" element into a property bundle and prints what it holds,
// for checks from outside.
//
//   mix_props --list NAME [--in FILE]
//
// NAME is one of the static definition lists (input, gen, image, logo,
// crossfade, cube, wipe, twist, cockpit, split-view, flap, slot, pinp). A
// bare maker over that list gets a fresh bundle; FILE's first "props"
// element is read into it through a holder. Printed on standard output: the
// bundle as a "props" element at indent "", "mask 0x%08x" (the values the
// read set), "nondefault 0|1", and one line per editor entry:
// "editor KIND FLAG TITLE INDEX P1 P2 P3" with the parameter words as 8 hex
// digits (INDEX is the property's place in the list), then one line per
// property of the list: "prop INDEX ID NAME TYPE STORED", ID being the id
// of its records in a <pblob> (-1: none), TYPE one of bool, int32, float32,
// float32-list, string, image-def, image, shader, obj, and STORED "blob"
// (a <pblob> record), "xml" (a <key>NAME</key> and its value) or "-" (not
// read from a file). Warnings go to standard error.
//
// Exit status: 0 once the file was read (or without --in), 1 when it could
// not be opened, holds no "props" element or breaks off inside it (what was
// read is printed all the same), 2 for usage errors.
#include "foundation/tdu_libxml2.hpp"
#include "mixer/maker/vmaker.hpp"
#include "mixer/maker/vprop_bundle.hpp"
#include "mixer/maker/vprop_defs.hpp"
#include "support/tool_help.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char* type_name(vprop_type_id t) {
    switch (t) {
    case VPROP_TYPE_BOOL:
        return "bool";
    case VPROP_TYPE_STRING:
        return "string";
    case VPROP_TYPE_INT32:
        return "int32";
    case VPROP_TYPE_FLOAT32:
        return "float32";
    case VPROP_TYPE_FLOAT32_LIST:
        return "float32-list";
    case VPROP_TYPE_IMAGE_DEF:
        return "image-def";
    case VPROP_TYPE_IMAGE:
        return "image";
    case VPROP_TYPE_SHADER:
        return "shader";
    default:
        return "obj";
    }
}

const char* stored_as(uint32_t flags) {
    if ((flags & VPROP_FLAG_BLOB) != 0) return "blob";
    if ((flags & VPROP_FLAG_XML) != 0) return "xml";
    return "-";
}

int usage(const char* why) {
    fprintf(stderr, "mix_props: %s\nusage: mix_props --list NAME [--in FILE]\nNAME:", why);
    for (const vprop_def_lst_entry* e = VPROP_DEF_LSTS; e->name != nullptr; ++e) {
        if (strcmp(e->name, "shape-composition") != 0) fprintf(stderr, " %s", e->name);
    }
    fputc('\n', stderr);
    return 2;
}

// Reads the first "props" element of path into the holder's bundle. 0 when
// it was read whole, else 1 (with a line on standard error).
int read_file(const char* path, vprop_holder* holder) {
    tdu_libxml2_quiet_scope quiet;
    // No network, no entity substitution, no DTD loading.
    xmlTextReaderPtr reader = xmlReaderForFile(path, nullptr, XML_PARSE_NONET | TDU_LIBXML2_QUIET);
    if (reader == nullptr) {
        fprintf(stderr, "mix_props: cannot open %s\n", path);
        return 1;
    }
    int r;
    while ((r = tdu_libxml2_read(reader)) == 1) {
        if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT) continue;
        const xmlChar* name = xmlTextReaderConstName(reader);
        if (name != nullptr && strcmp(reinterpret_cast<const char*>(name), "props") == 0) break;
    }
    int status = 1;
    if (r == 1) {
        vprop_holder_begin_change(holder);
        r = vprop_bundle_read_props_from_xml(holder->props.get(), reader);
        vprop_holder_end_change(holder);
        if (r == 1) {
            status = 0;
        } else {
            fprintf(stderr, "mix_props: the props element of %s is broken (%d)\n", path, r);
        }
    } else if (r == 0) {
        fprintf(stderr, "mix_props: no props element in %s\n", path);
    } else {
        fprintf(stderr, "mix_props: %s is not well-formed XML before a props element\n", path);
    }
    xmlFreeTextReader(reader);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv))
        return tool_help([] { usage("reads a property bundle of a definition list and prints it"); });
    const char* list = nullptr;
    const char* in = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage(("missing value of " + a).c_str());
        const char* v = argv[++i];
        if (a == "--list") {
            list = v;
        } else if (a == "--in") {
            in = v;
        } else {
            return usage(("unknown option " + a).c_str());
        }
    }
    if (list == nullptr) return usage("--list is required");
    const vprop_def_lst* defs = vprop_defs_by_name(list);
    if (defs == nullptr || strcmp(list, "shape-composition") == 0)
        return usage((std::string("unknown list ") + list).c_str());

    int status = 0;
    {
        c3_ref<vmaker> maker = vmaker_create();
        for (const vprop_def_lst_entry* e = VPROP_DEF_LSTS; e->name != nullptr; ++e) {
            if (strcmp(e->name, list) == 0) maker->name = e->name;
        }
        _vmaker_init_prop_lst(maker.get(), defs, 1);
        c3_ref<vprop_holder> holder = vprop_holder_create(vprop_bundle_create(maker.get()).get());
        if (in != nullptr) status = read_file(in, holder.get());

        const vprop_bundle* b = holder->props.get();
        vprop_bundle_write_props_to_xml(b, stdout, "");
        printf("mask 0x%08x\n", b->modified_mask);
        printf("nondefault %d\n", vprop_bundle_has_non_default_values(b) ? 1 : 0);
        const vprop_bundle_editor_def* ed = vmaker_get_editor_def(maker.get());
        for (int32_t i = 0; i < ed->entry_count; ++i) {
            const vprop_editor_entry& e = ed->entries[i];
            printf("editor %d %d %s %d %08x %08x %08x\n", e.kind, e.flag, e.title, e.prop_index, e.params[0],
                   e.params[1], e.params[2]);
        }
        for (int32_t i = 0; i < defs->count; ++i) {
            const vprop_def* d = defs->defs[i];
            printf("prop %d %d %s %s %s\n", i, d->prop_id, d->name, type_name(d->type_id),
                   stored_as(d->flags));
        }
    }
    fflush(stdout);
    return status;
}
