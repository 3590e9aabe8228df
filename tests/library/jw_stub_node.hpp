// A filter-maker tree node made up by tests: a maker with a kind, a name, an
// input channel, a template and property values, and its input nodes. It
// writes its template and properties as the mixer's makers do.
#pragma once

#include "library/journal_writer.hpp"

#include "foundation/tdu_enc.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct jw_stub_node final : jw_node {
    int32_t kind = 0;
    std::string name;
    int32_t channel = 0;
    std::string tpl_id;
    std::vector<std::string> tpl_lines;
    std::map<std::string, std::string> props; // the values that differ from their defaults
    std::vector<std::unique_ptr<jw_stub_node>> inputs;

    jw_stub_node() = default;
    explicit jw_stub_node(std::string n) : name(std::move(n)) {}

    jw_stub_node* add(std::unique_ptr<jw_stub_node> in) {
        inputs.push_back(std::move(in));
        return inputs.back().get();
    }

    static std::string esc(const std::string& s) {
        char* e = tdu_xml_enc_a(s.c_str(), "&<>\"");
        std::string out = e;
        free(e);
        return out;
    }

    int32_t maker_kind() const override { return kind; }
    const char* maker_name() const override { return name.c_str(); }
    int32_t input_channel() const override { return channel; }
    const char* template_id() const override { return tpl_id.c_str(); }
    bool has_template() const override { return !tpl_id.empty() && !tpl_lines.empty(); }
    void write_template(FILE* file, const char* indent) const override {
        if (!has_template()) return;
        fprintf(file, "%s<template id=\"%s\">\n", indent, esc(tpl_id).c_str());
        for (const std::string& line : tpl_lines)
            fprintf(file, "%s\t%s\n", indent, line.c_str());
        fprintf(file, "%s</template>\n", indent);
    }
    bool has_non_default_values() const override { return !props.empty(); }
    void write_props_to_xml(FILE* file, const char* indent) const override {
        fprintf(file, "%s<props>\n", indent);
        for (const auto& [k, v] : props) {
            fprintf(file, "%s\t<key>%s</key>\n", indent, esc(k).c_str());
            fprintf(file, "%s\t<value>%s</value>\n", indent, esc(v).c_str());
        }
        fprintf(file, "%s</props>\n", indent);
    }
    int32_t input_count() const override { return static_cast<int32_t>(inputs.size()); }
    const jw_node* input_at(int32_t index) const override {
        return inputs.at(static_cast<size_t>(index)).get();
    }
};

// An input maker on a channel with a template of one line and one property
// that differs from its default, under a mixing node: the tree of the
// journal_sample program and of several tests.
inline std::unique_ptr<jw_stub_node> jw_stub_two_level_tree(const std::string& tpl_id = "tpl-A") {
    auto root = std::make_unique<jw_stub_node>("mix");
    auto in = std::make_unique<jw_stub_node>("input");
    in->kind = JW_MAKER_KIND_INPUT;
    in->channel = 1;
    in->tpl_id = tpl_id;
    in->tpl_lines = {"<shape kind=\"rect\"/>"};
    in->props = {{"opacity", "0.75"}};
    root->add(std::move(in));
    return root;
}
