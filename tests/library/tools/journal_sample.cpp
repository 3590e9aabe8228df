// journal_sample PATH --gid TEXT [--live N] [--recorded N] [--switches N] [--title TEXT]
//
// Writes a journal with the journal writer for outside judges: the head
// (refts 10); a time reference with two angle-to-value pairs; the initial
// state with a two-level tree (an input maker on channel 1 with template
// "tpl-A" and a property off its default); N switches, each with that tree
// as destination and a transition tree; N live source starts (host "host&1",
// source name Cam "i", MID-i) and N recorded ones (MID-i); a mark with TEXT
// as its title; the tail (refts 20). Prints PATH and exits 0.
#include "library/journal_writer.hpp"

#include "jw_stub_node.hpp"
#include "support/tool_help.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int usage() {
    fprintf(stderr, "usage: journal_sample PATH --gid TEXT [--live N] [--recorded N] [--switches N] "
                    "[--title TEXT]\n");
    return 2;
}

bool count_arg(const char* text, int* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < 0 || v > 1000000) return false;
    *out = static_cast<int>(v);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (tool_help_asked(argc, argv)) return tool_help([] { usage(); });
    if (argc < 2 || argv[1][0] == '-') return usage();
    std::string path = argv[1];
    const char* gid = nullptr;
    const char* title = nullptr;
    int live = 0, recorded = 0, switches = 0;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char* v = argv[++i];
        if (a == "--gid")
            gid = v;
        else if (a == "--title")
            title = v;
        else if (!((a == "--live" && count_arg(v, &live)) || (a == "--recorded" && count_arg(v, &recorded)) ||
                   (a == "--switches" && count_arg(v, &switches))))
            return usage();
    }
    if (!gid) return usage();

    journal_writer* jw = jw_create();
    if (!jw) return 1;
    if (int32_t rv = jw_open(jw, path.c_str(), gid, 10); rv < 0) {
        fprintf(stderr, "journal_sample: cannot create %s (%d)\n", path.c_str(), rv);
        jw_destroy(jw);
        return 1;
    }
    jw_tref_begin(jw, 10);
    jw_m2ref(jw, 1, 1000);
    jw_m2ref(jw, 2, 2000);
    jw_tref_end(jw);
    auto tree = jw_stub_two_level_tree();
    jw_first(jw, tree.get(), nullptr);
    jw_stub_node tran("fade");
    tran.props = {{"duration", "500"}};
    for (int i = 0; i < switches; i++)
        jw_switch(jw, 11 + i, tree.get(), &tran, nullptr);
    for (int i = 1; i <= live; i++) {
        std::string src = "Cam \"" + std::to_string(i) + "\"";
        std::string mid = "MID-" + std::to_string(i);
        jw_mstart_live(jw, i, "host&1", src.c_str(), mid.c_str(), 100 + i, true, true, false);
    }
    for (int i = 1; i <= recorded; i++) {
        std::string mid = "MID-" + std::to_string(i);
        jw_mstart_recorded(jw, i, mid.c_str(), 100 + i, 15, true, true);
    }
    jw_mark(jw, 19, title, nullptr, nullptr);
    jw_close(jw, 20);
    jw_destroy(jw);
    printf("%s\n", path.c_str());
    return 0;
}
