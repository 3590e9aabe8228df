// Runs a Python script as a child process with pipes to its standard input
// and output, for cross-checks against Python's own libraries.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

class py_child {
  public:
    py_child(const std::string& script, const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>("python3"));
            argv.push_back(const_cast<char*>("-c"));
            argv.push_back(const_cast<char*>(script.c_str()));
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp("python3", argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
    }
    ~py_child() { wait(); }

    // The next line of the child's output without its line end; false at the end.
    bool read_line(std::string* line) {
        line->clear();
        int c;
        while ((c = fgetc(from_)) != EOF && c != '\n')
            line->push_back(static_cast<char>(c));
        return c != EOF || !line->empty();
    }
    std::string read_all() {
        std::string all, line;
        while (read_line(&line))
            all += line + "\n";
        return all;
    }
    // Writes text and a line end to the child's input; false when it failed.
    bool write_line(const std::string& text) {
        std::string l = text + "\n";
        size_t at = 0;
        while (to_ >= 0 && at < l.size()) {
            ssize_t n = ::write(to_, l.data() + at, l.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += size_t(n);
        }
        return at == l.size();
    }
    void close_input() {
        if (to_ >= 0) close(to_);
        to_ = -1;
    }
    // Exit status (as waitpid gives it), after closing the child's input.
    int wait() {
        close_input();
        if (from_) fclose(from_);
        from_ = nullptr;
        if (pid_ > 0) {
            while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
    int status_ = -1;
};

// Output of a script that reads nothing; fails the test when it does not exit 0.
inline std::string run_python(const std::string& script, const std::vector<std::string>& args = {}) {
    py_child child(script, args);
    child.close_input();
    std::string out = child.read_all();
    int st = child.wait();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return "python failed, status " + std::to_string(st) + "\n" + out;
    return out;
}
