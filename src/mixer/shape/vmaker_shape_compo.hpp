// The shape composition maker ("shape-composition"): everything it makes
// comes from one XML template handed to it once: the shapes and their
// animations, the property definitions, the bindings that turn property
// values into shape attributes, the editor description and the kind of
// filter the composition acts as. The template's own text is kept so that
// it can be written back into a journal.
//
// Every bundle of this maker holds the composition (value 0) and its loaded
// resources (value 1) before the template's properties. Processing a
// change runs the bindings, which rewrite attributes of the bundle's own
// copy of the composition; every change goes through the holder's change
// bracket, so readers of an earlier bundle never see it.
//
// Not locked: used where the maker's operations run (the main queue).
#pragma once

#include "foundation/c3_obj.hpp"
#include "foundation/c3_obj_list.hpp"
#include "mixer/maker/vmaker.hpp"
#include "mixer/shape/vshape_compo.hpp"

#include <libxml/xmlreader.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern const c3_class vmaker_shape_compo_class;

struct vprop_holder;

// Editor item kinds beyond those of the static definitions.
inline constexpr int32_t VMAKER_SHAPE_EDITOR_MULTILINE = 5;
inline constexpr int32_t VMAKER_SHAPE_EDITOR_FONT_FAMILY = 12;
inline constexpr int32_t VMAKER_SHAPE_EDITOR_FONT_STYLE = 13;
inline constexpr int32_t VMAKER_SHAPE_EDITOR_TEXT_ALIGN = 14;

struct vmaker_shape_compo : vmaker {
    c3_ref<vshape_compo> _def_compo;          // the template's composition
    std::vector<const vprop_def*> _tmpl_defs; // read from "propdefs", owned
    c3_ref<c3_obj_list> bindings;             // of vshape_binding, or NULL
    std::vector<std::string> lines;           // the template's inner lines
    // The preferred languages ("fr,de,en") that rank editor titles; NULL:
    // the system's list.
    const char* languages = nullptr;

    vmaker_shape_compo();
    ~vmaker_shape_compo() override;

    bool has_template() const override;
    void write_template(FILE* file, const char* indent) const override;
    // The reader stands on the template element: 1, or the reader's result.
    // A maker that already has a template keeps it: the element is skipped
    // with one log line.
    int read_template_from_xml(xmlTextReaderPtr reader) override;
    void use_default_template() override;
    // A composition filter for the output at level 1 with the bundle's
    // composition and resources.
    c3_ref<vfilter> create_filter(voutput* output, vprop_bundle* bundle) override;
    // Hands value 0 (the composition) and value 1 (resources or NULL) to the
    // filter.
    void update_filter(vfilter* filter, vprop_bundle* bundle, uint32_t changed) override;
    // Fills an empty value 0 with the template's composition, then runs the
    // bindings that read a property in `changed`. 1 when the maker has a
    // binding, else 0.
    int32_t process_props(vprop_holder* holder, uint32_t changed) override;
    // The image definitions of the composition's image shapes, the last
    // shape first; changed when bit 0 is.
    vmaker_res_load* collect_resource_loads(vprop_bundle* bundle, uint32_t changed) override;
    // The base's loads, then, when bit 0 is in `changed`, a load of every
    // image and text shape whose picture is not loaded yet for its current
    // definition.
    void enqueue_loads(vmaker_load_queue* queue, vprop_holder* holder, uint32_t changed) override;
};

// A template document holds at most this many bytes. Its text is kept whole
// and written into every journal; real templates take a few kilobytes.
inline constexpr size_t VMAKER_SHAPE_TEMPLATE_MAX_BYTES = 1024 * 1024;

c3_ref<vmaker_shape_compo> vmaker_shape_compo_create();
// Reads the template from a document whose root element is the template
// (outside input: no network, no entity expansion, no DTD loading): 1, or
// the reader's result (0 the document ended early, -1 malformed), or
// TDU_ERR_OVERFLOW with one log line for a document that asks for more than
// a template may (VMAKER_SHAPE_TEMPLATE_MAX_BYTES, and the composition's own
// bounds, vshape_compo.hpp).
int vmaker_shape_compo_read_template_memory(vmaker_shape_compo* me, const char* data, size_t size);
// The same from a file, read only when it is a regular file (a FIFO or a
// device is never waited on nor read: TDU_ERR_ILLEGAL_STATE with one log
// line); TDU_ERR_FILE_NOT_FOUND when it cannot be opened or read.
int vmaker_shape_compo_read_template_file(vmaker_shape_compo* me, const char* path);

// Stores a loaded picture of a raster shape (retained by the queued load,
// released here) in the holder's resources at the shape's index.
uint32_t _vmaker_shape_compo_load_handler(void* shape, vprop_holder* holder, c3_obj* resource,
                                          const float size[2]);

// Sets one attribute of one shape of the holder's composition (a copy is
// made first when the composition is shared) inside one change of the
// holder. maker must be a vmaker_shape_compo.
void vmaker_shape_compo_set_shape_prop_g(vmaker* maker, vprop_holder* holder, const char* shape_id,
                                         const char* attr, c3_string* value);
