#include "mixer/maker/vprop_defs.hpp"

#include "foundation/tdu_runtime.hpp"
#include "foundation/tdu_thread.hpp"
#include "mixer/context/vcontext_shader.hpp"

#include <cstring>
#include <iterator>

namespace {

constexpr vprop_value _i(int32_t v) {
    return {.i32 = v};
}
constexpr vprop_value _f(float v) {
    return {.f32 = v};
}
constexpr vprop_word _wf(float v) {
    return {.f = v};
}
constexpr uint32_t k_stored = VPROP_FLAG_BLOB | VPROP_FLAG_EDITOR;  // 0x05
constexpr uint32_t k_xml_edit = VPROP_FLAG_XML | VPROP_FLAG_EDITOR; // 0x06
constexpr uint32_t k_fitting = k_stored | VPROP_FLAG_EDITOR_FLAG;   // 0x25
constexpr uint32_t k_white = 0xFFFFFFFFu;

// ---- values made once per process -----------------------------------------
// The flap's list defaults and the twist's shader definition live until the
// process runtime stops.

struct made_once {
    tdu_once once;
    c3_obj* obj = nullptr;
};
made_once g_scale_lst, g_margin_lst, g_twist_shader;

c3_obj* _float_list(made_once& m, float a, float b) {
    tdu_once_run(m.once, [&] {
        c3_ref<c3_array> lst = c3_array_f32_create(2);
        lst->items<float>()[0] = a;
        lst->items<float>()[1] = b;
        m.obj = lst.detach();
    });
    return m.obj;
}

vprop_value _scale_lst_default() {
    return {.obj = _float_list(g_scale_lst, 1.0f, 0.5f)};
}
vprop_value _margin_lst_default() {
    return {.obj = _float_list(g_margin_lst, 0.0f, 0.03f)};
}

// The twist transition's program: its mesh carries a per-vertex modulation
// beside the position and the texture coordinate.
const vres_shader_input k_twist_attrs[] = {{0, "a_vertex"}, {2, "a_tex_coord"}, {4, "a_tex_modulation"}};
const vres_shader_input k_twist_unis[] = {
    {7, "u_mvp_matrix"},       {4, "u_tex_matrix"}, {0, "u_tex_sampler"},   {1, "u_tex_sampler_aux1"},
    {2, "u_tex_sampler_aux2"}, {3, "u_tex_mode"},   {5, "u_yuv2rgb_matrix"}};
const vres_shader_inputs k_twist_inputs = {k_twist_attrs, 3, k_twist_unis, 7};

c3_ref<c3_obj> _twist_shader_autoinit() {
    tdu_once_run(g_twist_shader.once,
                 [] { g_twist_shader.obj = vres_shader_def_create("twist", &k_twist_inputs).detach(); });
    return c3_ref<c3_obj>::retain(g_twist_shader.obj);
}

bool _stop_made_once() {
    for (made_once* m : {&g_scale_lst, &g_margin_lst, &g_twist_shader}) {
        c3_release(m->obj);
        m->obj = nullptr;
        tdu_once_reset(m->once);
    }
    return true;
}
tdu_runtime_service _service{"vprop_def values", TDU_RUNTIME_RANK_PEER + 110, nullptr, _stop_made_once};
tdu_runtime_registration _registration(&_service);

// ---- format records -------------------------------------------------------

const char* const k_flap_keys[] = {"flap", "inset"};

constexpr vprop_fmt_arg _range(float min, float max, const char* ns = nullptr) {
    return {.title_ns = ns, .min = _wf(min), .max = _wf(max)};
}
constexpr vprop_fmt_arg _list(float min, float max) {
    return {.elem_min = min, .elem_max = max, .elem_count = 2, .elem_keys = k_flap_keys, .key_count = 2};
}

const vprop_fmt_arg k_range_0_02 = _range(0.0f, 0.2f);
const vprop_fmt_arg k_range_0_01 = _range(0.0f, 0.1f);
const vprop_fmt_arg k_range_0_1 = _range(0.0f, 1.0f);
const vprop_fmt_arg k_range_0_09 = _range(0.0f, 0.9f);
const vprop_fmt_arg k_range_m1_1 = _range(-1.0f, 1.0f);
const vprop_fmt_arg k_range_scale = _range(0.1f, 1.2f);
const vprop_fmt_arg k_range_75 = _range(-75.0f, 75.0f);
const vprop_fmt_arg k_range_flap_angle = _range(0.0f, 70.0f, "flap");
const vprop_fmt_arg k_list_scale = _list(0.5f, 1.0f);
const vprop_fmt_arg k_list_margin = _list(0.0f, 0.4f);
const vprop_fmt_arg k_fmt_flap_frame_format = {.title_ns = "flap"};

// ---- definitions ----------------------------------------------------------

constexpr vprop_def _dur(int32_t id, uint32_t flags, int32_t order = 0) {
    return {.prop_id = id,
            .display_order = order,
            .type_id = VPROP_TYPE_FLOAT32,
            .fmt_id = VPROP_FMT_DURATION,
            .flags = flags,
            .name = "duration",
            .default_value = _f(1.0f)};
}
constexpr vprop_def _int(int32_t id, vprop_fmt_id fmt, uint32_t flags, const char* name, uint32_t value,
                         int32_t order = 0) {
    return {.prop_id = id,
            .display_order = order,
            .type_id = VPROP_TYPE_INT32,
            .fmt_id = fmt,
            .flags = flags,
            .name = name,
            .default_value = _i(static_cast<int32_t>(value))};
}
constexpr vprop_def _flt(int32_t id, vprop_fmt_id fmt, uint32_t flags, const char* name, float value,
                         const vprop_fmt_arg* rec = nullptr, int32_t order = 0) {
    return {.prop_id = id,
            .display_order = order,
            .type_id = VPROP_TYPE_FLOAT32,
            .fmt_id = fmt,
            .flags = flags,
            .name = name,
            .fmt_arg = rec,
            .default_value = _f(value)};
}
constexpr vprop_def _obj(vprop_type_id type, uint32_t flags, const char* name, int32_t id = -1) {
    return {.prop_id = id, .type_id = type, .flags = flags, .name = name};
}

// input
const vprop_def k_input_reframing_mode = _int(22, VPROP_FMT_REFRAMING_MODE, k_fitting, "reframing_mode", 0);
const vprop_def k_input_outer_fill_mode =
    _int(24, VPROP_FMT_OUTER_FILL_MODE, k_fitting, "outer_fill_mode", 1);
const vprop_def k_input_outer_fill_color =
    _int(25, VPROP_FMT_COLOR, k_fitting, "outer_fill_color", 0x000000FF);
// gen
const vprop_def k_gen_bg_color = _int(1, VPROP_FMT_COLOR, 0, "bg_color", 0x000000FF);
const vprop_def k_gen_test_pattern = _int(3, VPROP_FMT_TEST_PATTERN, 0, "test_pattern", 0);
const vprop_def k_gen_test_angle = _int(17, VPROP_FMT_NONE, 0, "test_angle", 1);
const vprop_def k_gen_reframing_mode = _int(22, VPROP_FMT_REFRAMING_MODE, k_fitting, "reframing_mode", 0);
const vprop_def k_gen_outer_fill_mode = _int(24, VPROP_FMT_OUTER_FILL_MODE, k_fitting, "outer_fill_mode", 1);
const vprop_def k_gen_outer_fill_color = _int(25, VPROP_FMT_COLOR, k_fitting, "outer_fill_color", 0x000000FF);
const vprop_def k_gen_image_res = _obj(VPROP_TYPE_IMAGE, VPROP_FLAG_NOT_COMPARED, "image_res", 31);
// image maker
const vprop_def k_image_image = _obj(VPROP_TYPE_IMAGE_DEF, VPROP_FLAG_XML, "image");
// crossfade, cube
const vprop_def k_crossfade_duration = _dur(0, k_stored);
const vprop_def k_cube_duration = _dur(0, k_stored);
// wipe
const vprop_def k_wipe_duration = _dur(0, k_stored);
const vprop_def k_wipe_direction = _flt(2, VPROP_FMT_DIRECTION, k_stored, "direction", 180.0f);
const vprop_def k_wipe_border_color = _int(4, VPROP_FMT_COLOR, k_stored, "border_color", k_white);
const vprop_def k_wipe_border_thickness =
    _flt(5, VPROP_FMT_LINEAR_RANGE, k_stored, "border_thickness", 0.0f, &k_range_0_02);
// twist
const vprop_def k_twist_shader = {
    .prop_id = -1, .type_id = VPROP_TYPE_SHADER, .name = "shader", .autoinit = _twist_shader_autoinit};
const vprop_def k_twist_duration = _dur(0, k_stored);
// cockpit
const vprop_def k_cockpit_duration = _dur(0, k_stored);
const vprop_def k_cockpit_gap_h = _flt(18, VPROP_FMT_LINEAR_RANGE, k_stored, "gap_h", 0.0f);
const vprop_def k_cockpit_reflection = _flt(20, VPROP_FMT_LINEAR_RANGE, k_stored, "reflection", 0.3f);
const vprop_def k_cockpit_reflection_gap = _flt(21, VPROP_FMT_LINEAR_RANGE, k_stored, "reflection_gap", 0.0f);
// split-view
const vprop_def k_split_duration = _dur(-1, k_xml_edit);
const vprop_def k_split_separator_direction =
    _flt(-1, VPROP_FMT_DIRECTION, k_xml_edit, "separator_direction", 75.0f);
const vprop_def k_split_separator_position =
    _flt(-1, VPROP_FMT_LINEAR_RANGE, k_xml_edit, "separator_position", 0.5f, &k_range_0_1);
const vprop_def k_split_separator_thickness =
    _flt(-1, VPROP_FMT_LINEAR_RANGE, k_xml_edit, "separator_thickness", 0.04f, &k_range_0_02);
const vprop_def k_split_separator_color = _int(-1, VPROP_FMT_COLOR, k_xml_edit, "separator_color", k_white);
const vprop_def k_split_center = {.prop_id = -1,
                                  .type_id = VPROP_TYPE_BOOL,
                                  .flags = k_xml_edit | VPROP_FLAG_RESET_TO_PREFERRED,
                                  .name = "center",
                                  .default_value = _i(0),
                                  .preferred_value = _i(1)};
// flap
const vprop_def k_flap_duration = _dur(0, k_stored);
const vprop_def k_flap_angle =
    _flt(26, VPROP_FMT_LINEAR_RANGE, k_stored, "angle", 40.0f, &k_range_flap_angle);
const vprop_def k_flap_scale_lst = {.prop_id = 28,
                                    .type_id = VPROP_TYPE_FLOAT32_LIST,
                                    .fmt_id = VPROP_FMT_LIST,
                                    .flags = k_stored,
                                    .name = "scale_lst",
                                    .fmt_arg = &k_list_scale,
                                    .default_value_provider = _scale_lst_default};
const vprop_def k_flap_margin_lst = {.prop_id = 29,
                                     .type_id = VPROP_TYPE_FLOAT32_LIST,
                                     .fmt_id = VPROP_FMT_LIST,
                                     .flags = k_stored,
                                     .name = "margin_lst",
                                     .fmt_arg = &k_list_margin,
                                     .default_value_provider = _margin_lst_default};
const vprop_def k_flap_frame_format =
    _flt(30, VPROP_FMT_FRAME_FORMAT, k_stored, "frame_format", 0.0f, &k_fmt_flap_frame_format);
// slot
const vprop_def k_slot_duration = _dur(0, k_stored);
const vprop_def k_slot_border_color = _int(4, VPROP_FMT_COLOR, k_stored, "border_color", k_white);
const vprop_def k_slot_border_thickness =
    _flt(5, VPROP_FMT_LINEAR_RANGE, k_stored, "border_thickness", 0.04f, &k_range_0_02);
const vprop_def k_slot_center = {.prop_id = 14,
                                 .type_id = VPROP_TYPE_BOOL,
                                 .fmt_id = VPROP_FMT_CENTER,
                                 .flags = k_stored | VPROP_FLAG_RESET_TO_PREFERRED,
                                 .name = "center",
                                 .default_value = _i(0),
                                 .preferred_value = _i(1)};
// pinp
const vprop_def k_pinp_duration = _dur(0, k_stored, 1);
const vprop_def k_pinp_border_color = _int(4, VPROP_FMT_COLOR, k_stored, "border_color", k_white, 3);
const vprop_def k_pinp_border_thickness =
    _flt(5, VPROP_FMT_LINEAR_RANGE, k_stored, "border_thickness", 0.04f, &k_range_0_01, 4);
const vprop_def k_pinp_corner_radius =
    _flt(6, VPROP_FMT_LINEAR_RANGE, k_stored, "corner_radius", 0.1f, &k_range_0_1, 5);
const vprop_def k_pinp_pos_x = _flt(7, VPROP_FMT_LINEAR_RANGE, k_stored, "pos_x", 0.574f, &k_range_m1_1, 8);
const vprop_def k_pinp_pos_y = _flt(8, VPROP_FMT_LINEAR_RANGE, k_stored, "pos_y", -0.537f, &k_range_m1_1, 9);
const vprop_def k_pinp_scale = _flt(10, VPROP_FMT_LINEAR_RANGE, k_stored, "scale", 0.33f, &k_range_scale, 10);
const vprop_def k_pinp_yaw = _flt(11, VPROP_FMT_LINEAR_RANGE, k_stored, "yaw", 0.0f, &k_range_75, 11);
const vprop_def k_pinp_pitch = _flt(12, VPROP_FMT_LINEAR_RANGE, k_stored, "pitch", 0.0f, &k_range_75, 12);
const vprop_def k_pinp_roll = _flt(13, VPROP_FMT_DIRECTION, k_stored, "roll", 0.0f, nullptr, 13);
const vprop_def k_pinp_frame_crop_h =
    _flt(15, VPROP_FMT_LINEAR_RANGE, k_stored, "frame_crop_h", 0.0f, &k_range_0_09, 6);
const vprop_def k_pinp_frame_crop_v =
    _flt(16, VPROP_FMT_LINEAR_RANGE, k_stored, "frame_crop_v", 0.0f, &k_range_0_09, 7);
const vprop_def k_pinp_frame_format =
    _flt(30, VPROP_FMT_FRAME_FORMAT, k_stored, "frame_format", 0.0f, nullptr, 2);
// logo maker
const vprop_def k_logo_x = _flt(-1, VPROP_FMT_NONE, VPROP_FLAG_XML, "x", 0.0f);
const vprop_def k_logo_y = _flt(-1, VPROP_FMT_NONE, VPROP_FLAG_XML, "y", 0.0f);
const vprop_def k_logo_height = _flt(-1, VPROP_FMT_NONE, VPROP_FLAG_XML, "height", 0.2f);
const vprop_def k_logo_image = _obj(VPROP_TYPE_IMAGE_DEF, VPROP_FLAG_XML, "image");
const vprop_def k_logo_image_res = _obj(VPROP_TYPE_IMAGE, VPROP_FLAG_NOT_COMPARED, "image_res");
// shape composition
const vprop_def k_shape_compo = _obj(VPROP_TYPE_OBJ, VPROP_FLAG_NOT_COMPARED, "__compo");
const vprop_def k_shape_resources = _obj(VPROP_TYPE_OBJ, VPROP_FLAG_NOT_COMPARED, "__resources");

// ---- lists ----------------------------------------------------------------

const vprop_def* const k_input[] = {&k_input_reframing_mode, &k_input_outer_fill_mode,
                                    &k_input_outer_fill_color};
const vprop_def* const k_gen[] = {&k_gen_bg_color,       &k_gen_test_pattern,    &k_gen_test_angle,
                                  &k_gen_reframing_mode, &k_gen_outer_fill_mode, &k_gen_outer_fill_color,
                                  &k_gen_image_res};
const vprop_def* const k_image[] = {&k_gen_bg_color,       &k_gen_test_pattern,    &k_gen_test_angle,
                                    &k_gen_reframing_mode, &k_gen_outer_fill_mode, &k_gen_outer_fill_color,
                                    &k_gen_image_res,      &k_image_image};
const vprop_def* const k_logo[] = {&k_logo_x, &k_logo_y, &k_logo_height, &k_logo_image, &k_logo_image_res};
const vprop_def* const k_crossfade[] = {&k_crossfade_duration};
const vprop_def* const k_cube[] = {&k_cube_duration};
const vprop_def* const k_wipe[] = {&k_wipe_duration, &k_wipe_direction, &k_wipe_border_color,
                                   &k_wipe_border_thickness};
const vprop_def* const k_twist[] = {&k_twist_shader, &k_twist_duration};
const vprop_def* const k_cockpit[] = {&k_cockpit_duration, &k_cockpit_gap_h, &k_cockpit_reflection,
                                      &k_cockpit_reflection_gap};
const vprop_def* const k_split_view[] = {&k_split_duration,           &k_split_separator_direction,
                                         &k_split_separator_position, &k_split_separator_thickness,
                                         &k_split_separator_color,    &k_split_center};
const vprop_def* const k_flap[] = {&k_flap_duration, &k_flap_angle, &k_flap_scale_lst, &k_flap_margin_lst,
                                   &k_flap_frame_format};
const vprop_def* const k_slot[] = {&k_slot_duration, &k_slot_border_color, &k_slot_border_thickness,
                                   &k_slot_center};
const vprop_def* const k_pinp[] = {&k_pinp_duration,      &k_pinp_border_color, &k_pinp_border_thickness,
                                   &k_pinp_corner_radius, &k_pinp_pos_x,        &k_pinp_pos_y,
                                   &k_pinp_scale,         &k_pinp_yaw,          &k_pinp_pitch,
                                   &k_pinp_roll,          &k_pinp_frame_crop_h, &k_pinp_frame_crop_v,
                                   &k_pinp_frame_format};
const vprop_def* const k_shape_composition[] = {&k_shape_compo, &k_shape_resources};

template <size_t N> constexpr vprop_def_lst _lst(const vprop_def* const (&a)[N]) {
    return {a, static_cast<int32_t>(N)};
}

} // namespace

const vprop_def_lst_entry VPROP_DEF_LSTS[] = {
    {"input", _lst(k_input)},         {"gen", _lst(k_gen)},
    {"image", _lst(k_image)},         {"logo", _lst(k_logo)},
    {"crossfade", _lst(k_crossfade)}, {"cube", _lst(k_cube)},
    {"wipe", _lst(k_wipe)},           {"twist", _lst(k_twist)},
    {"cockpit", _lst(k_cockpit)},     {"split-view", _lst(k_split_view)},
    {"flap", _lst(k_flap)},           {"slot", _lst(k_slot)},
    {"pinp", _lst(k_pinp)},           {"shape-composition", _lst(k_shape_composition)},
    {nullptr, {nullptr, 0}},
};

const vprop_def_lst* vprop_defs_by_name(const char* name) {
    if (name == nullptr) return nullptr;
    for (const vprop_def_lst_entry* e = VPROP_DEF_LSTS; e->name != nullptr; ++e) {
        if (strcmp(e->name, name) == 0) return &e->lst;
    }
    return nullptr;
}
