// The README's layout section against the tree: every folder at its top (and
// one level below tests/, tools/ and fuzz/) and every file of guestbook/ and
// toolkit/ is named there, in backticks, so that a new one cannot go in
// unmentioned.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cgi_run.h"

namespace {

namespace fs = std::filesystem;
using cgitest::SourceFile;

// The section from "## Layout" to the next heading of its level.
std::string LayoutSection() {
    const std::string readme = SourceFile("README.md");
    const std::size_t start = readme.find("\n## Layout\n");
    if (start == std::string::npos) return "";
    const std::size_t end = readme.find("\n## ", start + 1);
    return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Every `name` the text sets in backticks.
std::set<std::string> Named(const std::string& text) {
    std::set<std::string> names;
    for (std::size_t open = text.find('`'); open != std::string::npos;) {
        const std::size_t close = text.find('`', open + 1);
        if (close == std::string::npos) break;
        // (a name may be broken across lines as prose is)
        std::string name = text.substr(open + 1, close - open - 1);
        for (char& c : name)
            if (c == '\n') c = ' ';
        names.insert(name);
        open = text.find('`', close + 1);
    }
    return names;
}

// The folders of the top of the tree that the build and the tests make,
// which .gitignore names ("/build*/"), and git's own.
bool Ignored(const std::string& name) {
    if (name == ".git") return true;
    std::istringstream lines(SourceFile(".gitignore"));
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 3 || line.front() != '/' || line.back() != '/') continue;
        const std::string pattern = line.substr(1, line.size() - 2);
        if (pattern.find('/') == std::string::npos && fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
    }
    return false;
}

// Whether a folder is named: `name/`, or a path that starts with it.
bool FolderNamed(const std::set<std::string>& names, const std::string& folder) {
    for (const std::string& n : names)
        if (n.rfind(folder + "/", 0) == 0) return true;
    return false;
}

std::vector<std::string> Entries(const std::string& rel, bool folders) {
    std::vector<std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(INKLY_SOURCE_DIR) / rel))
        if (folders ? e.is_directory() : e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
}

TEST(ReadmeLayout, NamesEveryFolderAndEverySourceFile) {
    const std::string section = LayoutSection();
    ASSERT_FALSE(section.empty()) << "README.md has no Layout section";
    const std::set<std::string> names = Named(section);

    for (const std::string& folder : Entries("", true)) {
        if (Ignored(folder)) continue;
        EXPECT_TRUE(FolderNamed(names, folder)) << folder << "/ is not in the README's layout";
    }
    for (const char* parent : {"tests", "tools", "fuzz"})
        for (const std::string& folder : Entries(parent, true)) {
            if (folder == "node_modules") continue;
            EXPECT_TRUE(FolderNamed(names, folder) || FolderNamed(names, std::string(parent) + "/" + folder))
                << parent << "/" << folder << "/ is not in the README's layout";
        }

    // A file is named by its name, or a .cpp and its header together by
    // the name they share (`jot_list` for jot_list.cpp and jot_list.h).
    for (const char* dir : {"guestbook", "toolkit"})
        for (const std::string& file : Entries(dir, false)) {
            const std::string stem = fs::path(file).stem().string();
            const std::string ext = fs::path(file).extension().string();
            const bool pair = ext == ".cpp" || ext == ".h";
            EXPECT_TRUE(names.count(file) || (pair && names.count(stem)))
                << dir << "/" << file << " is not in the README's layout";
        }
}

// The check itself: a folder or a file the section leaves out is found.
TEST(ReadmeLayout, ALeftOutNameIsFound) {
    const std::set<std::string> names = Named("- `toolkit/`: `request.cpp`, `jot_list` (a\npair), `lib/x.sh`\n");
    EXPECT_TRUE(FolderNamed(names, "toolkit"));
    EXPECT_TRUE(FolderNamed(names, "lib"));
    EXPECT_FALSE(FolderNamed(names, "guestbook"));
    EXPECT_TRUE(names.count("request.cpp"));
    EXPECT_TRUE(names.count("jot_list"));
    EXPECT_FALSE(names.count("output.cpp"));
    EXPECT_TRUE(Ignored("build-sanitize"));
    EXPECT_TRUE(Ignored(".git"));
    EXPECT_FALSE(Ignored("guestbook"));
}

}  // namespace
