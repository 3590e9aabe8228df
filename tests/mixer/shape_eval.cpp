// Reads a shape composition template with its maker and prints what the
// composition holds, without GL, for checks from outside.
//
//   shape_eval TEMPLATE.xml [--prop NAME=VALUE]... [--at in|out:T]...
//
// The properties (int32, float32, bool or string) are set by name in a
// fresh bundle, then the bindings run with every property changed. Printed
// on standard output, numbers with "%.9g" in any locale:
//   dim <index> <unit> <value>            every dimension entry (unit 0
//                                         number, 1 vw, 2 vh, 3 px)
//   attr <shape-id> <attribute> <index>   every geometric attribute set
//   color <shape-id> 0x<RRGGBBAA>         every rect
//   val <phase> <t> <index> <value>       per --at: every entry after that
//                                         phase's animations at t (bases 1)
// An error prints "error <code> <text>" and exits 1.
#include "foundation/tdu_err.hpp"
#include "foundation/tdu_str.hpp"
#include "mixer/shape/vmaker_shape_compo.hpp"
#include "mixer/maker/vprop_bundle.hpp"
#include "support/tool_help.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The order here is the order of the attr lines. Names must match what get_attr_ref knows, since a
// name it refuses is skipped without a message.
const char* const k_attrs[] = {"x",          "y",        "width",      "height",   "rotation",
                               "scale",      "alpha",    "anchor-x",   "anchor-y", "crop-left",
                               "crop-right", "crop-top", "crop-bottom"};

// to_chars ignores the locale, unlike printf. Nine significant digits are enough to tell any two
// floats apart.
std::string num(float v) {
    char buf[64];
    auto [at, ec] =
        std::to_chars(buf, buf + sizeof buf, static_cast<double>(v), std::chars_format::general, 9);
    return ec == std::errc() ? std::string(buf, at) : std::string("?");
}

constexpr const char* k_usage = "usage: shape_eval TEMPLATE.xml [--prop NAME=VALUE]... [--at in|out:T]...";

// The message goes to standard output like the results. It is heap memory owned by the caller; the
// returned 1 is meant as main's exit code.
int fail(int32_t code, const std::string& detail) {
    char* msg = tdu_err_message(code);
    printf("error %d %s: %s\n", code, msg != nullptr ? msg : "error", detail.c_str());
    free(msg);
    return 1;
}

// The whole text has to be a number, so an empty text or 1.5x is refused. The C locale keeps the
// point as decimal sign. *out is written even when the result is false.
bool parse_float(const char* text, float* out) {
    char* end = nullptr;
    *out = strtof_l(text, &end, tdu_c_locale());
    return end != text && *end == '\0';
}

bool set_prop(vmaker* m, vprop_holder* h, const std::string& arg, std::string* why) {
    // Splitting at the first equals sign lets the value itself contain more of them.
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) {
        *why = "--prop needs NAME=VALUE: " + arg;
        return false;
    }
    const std::string name = arg.substr(0, eq);
    const std::string value = arg.substr(eq + 1);
    const int32_t i = vmaker_prop_index(m, name.c_str());
    // Items below 2 are not template properties; item 0 holds the composition that main reads
    // back.
    if (i < 2) {
        *why = "no template property named " + name;
        return false;
    }
    vprop_holder_begin_change(h);
    vprop_value* cell = &h->props->items[i];
    // Bad values set ok to false rather than return, so that the change begun above is ended on
    // every path through the switch.
    bool ok = true;
    switch (m->prop_defs[i]->type_id) {
    case VPROP_TYPE_INT32: {
        char* end = nullptr;
        // Base 0 also accepts hexadecimal. The range covers signed and unsigned 32-bit values, so
        // a colour such as 0xFF0000FF passes and is stored with the same bits as -16776961. Text
        // too large for a long long saturates and then fails the range check.
        const long long v = strtoll(value.c_str(), &end, 0);
        ok = end != value.c_str() && *end == '\0' && v >= INT32_MIN && v <= UINT32_MAX;
        if (ok) cell->i32 = static_cast<int32_t>(static_cast<uint32_t>(v));
        break;
    }
    case VPROP_TYPE_FLOAT32:
        ok = parse_float(value.c_str(), &cell->f32);
        break;
    case VPROP_TYPE_BOOL: {
        const char* end = nullptr;
        const bool b = tdu_str_parse_bool(value.c_str(), &end);
        ok = end != value.c_str() && *end == '\0';
        if (ok) cell->i32 = b ? 1 : 0;
        break;
    }
    case VPROP_TYPE_STRING: {
        // A string is a counted object, so it goes through the holder's setter instead of being
        // written into the cell.
        c3_ref<c3_string> s = c3_string_create(value.c_str());
        vprop_holder_set_prop_val_obj(h, i, s.get());
        break;
    }
    default:
        ok = false;
    }
    vprop_holder_end_change(h);
    if (!ok) *why = "bad value for property " + name + ": " + value;
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { printf("%s\n", k_usage); });
    // The template path must come first; an option in its place is answered with the usage.
    if (argc < 2 || argv[1][0] == '-') return fail(TDU_ERR_ILLEGAL_ARGUMENT, k_usage);
    std::vector<std::string> props;
    std::vector<std::pair<bool, float>> ats; // (out phase, t)
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that is the last argument has no value and falls through to the error below.
        if ((a == "--prop" || a == "--at") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--prop") {
                props.push_back(v);
                continue;
            }
            const bool out = v.rfind("out:", 0) == 0;
            float t = 0.0f;
            // The offsets skip the prefix, 4 characters for out: and 3 for in:, and the rest must
            // be a complete number.
            if ((!out && v.rfind("in:", 0) != 0) || !parse_float(v.c_str() + (out ? 4 : 3), &t))
                return fail(TDU_ERR_ILLEGAL_ARGUMENT, "--at needs in:T or out:T: " + v);
            ats.emplace_back(out, t);
            continue;
        }
        return fail(TDU_ERR_ILLEGAL_ARGUMENT, "unknown or incomplete argument: " + a);
    }

    c3_ref<vmaker_shape_compo> m = vmaker_shape_compo_create();
    const int r = vmaker_shape_compo_read_template_file(m.get(), argv[1]);
    if (r == TDU_ERR_FILE_NOT_FOUND) return fail(r, argv[1]);
    if (r != 1) return fail(TDU_ERR_BAD_FORMAT, std::string("cannot read the template in ") + argv[1]);

    c3_ref<vprop_bundle> bundle = vprop_bundle_create(m.get());
    c3_ref<vprop_holder> holder = vprop_holder_create(bundle.get());
    // Drops main's own reference; from here on the values are reached through holder->props.
    bundle = nullptr;
    // Properties are applied in command line order, so a name given twice ends with its last
    // value. The first bad one ends the run before any result is printed.
    for (const auto& p : props) {
        std::string why;
        if (!set_prop(m.get(), holder.get(), p, &why)) return fail(TDU_ERR_ILLEGAL_ARGUMENT, why);
    }
    // The bindings have to run before the composition is read below, or the output would not
    // reflect the properties just set.
    m->process_props(holder.get(), 0xffffffffu);

    const auto* compo = static_cast<const vshape_compo*>(holder->props->items[0].obj);
    for (int32_t i = 0; i < compo->dimensions.count; ++i) {
        const vshape_dim& d = compo->dimensions.items[i];
        // These are the stored entries with their units, before any base is applied.
        printf("dim %d %d %s\n", i, d.unit, num(d.value).c_str());
    }
    for (int32_t s = 0; s < compo->shapes->count; ++s) {
        auto* shape = static_cast<vshape*>(c3_obj_list_get(compo->shapes.get(), s));
        // The dash keeps the number of columns the same for shapes without an id.
        const char* id = shape->id != nullptr ? shape->id : "-";
        for (const char* a : k_attrs) {
            int32_t* index = nullptr;
            int32_t kind = 0;
            // Index 0 means the attribute was not set, so it gets no line.
            if (shape->get_attr_ref(a, &index, &kind) && *index != 0)
                printf("attr %s %s %d\n", id, a, *index);
        }
        if (c3_is_class(shape, &vshape_rect_class))
            printf("color %s 0x%08X\n", id, static_cast<vshape_rect*>(shape)->color);
    }
    std::vector<float> values(static_cast<size_t>(compo->dimensions.count));
    for (const auto& [out, t] : ats) {
        // Resolved anew for each --at, because the animations overwrite entries in place. Without
        // this, out:0.5 after in:0 would start from the values left by the in phase.
        vshape_compo_eval_dimensions(compo, 1.0f, 1.0f, 1.0f, values.data());
        vshape_compo_eval_animations(out ? compo->out_animations.get() : compo->in_animations.get(),
                                     values.data(), t);
        for (size_t i = 0; i < values.size(); ++i)
            printf("val %s %s %zu %s\n", out ? "out" : "in", num(t).c_str(), i, num(values[i]).c_str());
    }
    return 0;
}
