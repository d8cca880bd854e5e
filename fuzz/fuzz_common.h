// Helpers shared by the fuzz targets.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hcgi.h"
#include "internal.h"

using namespace hcgi_internal;  // the decoding steps and the tokenizer they check

// A broken expectation is a finding: print it and abort, so that libFuzzer
// stores the input.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace fuzz {

inline std::string_view bytes(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The text up to its first NUL, as a C string would hold it.
inline std::string c_text(std::string_view text) {
    return std::string(text.substr(0, text.find('\0')));
}

// Everything the toolkit writes goes to stdout; this sends it to /dev/null.
inline void discard_stdout() {
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
}

// Collects what is written to stdout while it lives (stdout is pointed at a
// memory stream, then put back).
class Capture {
  public:
    Capture() : saved_(stdout), mem_(open_memstream(&buf_, &len_)) {
        if (!mem_) std::abort();
        stdout = mem_;
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() {
        stdout = saved_;
        std::fclose(mem_);
        std::free(buf_);
    }
    // The page written so far, handed on (hFlush) to the captured stdout.
    std::string text() {
        hFlush();
        std::fflush(mem_);
        return std::string(buf_, len_);
    }

  private:
    FILE* saved_;
    char* buf_ = nullptr;
    std::size_t len_ = 0;
    FILE* mem_;
};

// The process environment, changed without setenv: glibc keeps every value
// setenv ever stored, so a million inputs would pile up their texts.  Takes
// over a copy of the environment when made.
class Environment {
  public:
    Environment() {
        for (char** e = environ; *e; ++e) vars_.emplace_back(*e);
        install();
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
    // Sets `name` to the value up to its first NUL; none unsets it.
    void set(std::string_view name, std::optional<std::string_view> value) {
        std::string prefix = std::string(name) + "=";
        std::erase_if(vars_, [&](const std::string& v) { return v.compare(0, prefix.size(), prefix) == 0; });
        if (value) vars_.push_back(prefix + c_text(*value));
        install();
    }

  private:
    void install() {
        ptrs_.clear();
        for (std::string& v : vars_) ptrs_.push_back(v.data());
        ptrs_.push_back(nullptr);
        environ = ptrs_.data();
    }
    std::vector<std::string> vars_;
    std::vector<char*> ptrs_;
};

// A private scratch directory, on tmpfs when there is one, removed when the
// process exits normally (it stays after a crash, beside the crash input).
inline std::string scratch_dir(const char* tag) {
    static std::vector<std::string> made;
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string dir = std::string(base) + "/inkly-fuzz-" + tag + "-XXXXXX";
    if (!mkdtemp(dir.data())) std::abort();
    if (made.empty())
        std::atexit([] {
            for (const std::string& d : made) {
                std::error_code ignored;
                std::filesystem::remove_all(d, ignored);
            }
        });
    made.push_back(dir);
    return dir;
}

}  // namespace fuzz
