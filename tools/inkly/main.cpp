// inkly: the operator's command of a guestbook installation.
#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "inkly.h"

namespace inkly {
namespace {

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>& words);
    const char* summary;
    const char* help;
};

const Command kCommands[] = {
    {"boards", cmd_boards, "every board of the installation and its state",
     "usage: inkly boards [DIR]\n"
     "\n"
     "Lists every board of the installation DIR (default: the current folder):\n"
     "its article count, highest number, held articles, size on disk, the time\n"
     "of its newest article, whether it is set up (has a password), guarded\n"
     "(has guard.conf) or damaged (a counter or the settings cannot be read,\n"
     "or lastnum.conf is behind an article). `inkly check` looks closer.\n"},
    {"new", cmd_new, "create a board",
     "usage: inkly new DIR BOARD [--owner USER]\n"
     "\n"
     "Creates the board folder DIR/data/BOARD (letters and digits only). With\n"
     "--owner, the board and data/ are given to USER, the account the web\n"
     "server runs the program as. The board's first visit shows the\n"
     "first-contact page; `inkly passwd` sets a password before that.\n"},
    {"passwd", cmd_passwd, "set a board's password",
     "usage: inkly passwd DIR BOARD [--stdin]\n"
     "\n"
     "Sets a new password for BOARD, read twice from the terminal without\n"
     "echo, or once (one line) from standard input with --stdin. It is hashed\n"
     "as the admin form hashes it, so run inkly with the web server's INKLY_*\n"
     "settings. db.conf is replaced atomically under the board lock; admin\n"
     "forms that are open carry a token made for the old hash and stop\n"
     "working.\n"},
    {"export", cmd_export, "write a board as JSON Lines",
     "usage: inkly export DIR BOARD [-o FILE] [--with-password]\n"
     "\n"
     "Writes BOARD to FILE (mode 0600, replaced whole) or standard output as\n"
     "JSON Lines: first an object for the settings (without the password hash\n"
     "unless --with-password), then one object per article in the order of\n"
     "their numbers. Text that is not UTF-8 is written as {\"base64\": ...}.\n"
     "A broken or hand-edited article file is written whole (\"file\").\n"
     "See inkly(1) for the format.\n"},
    {"import", cmd_import, "read a board's JSON Lines into a board",
     "usage: inkly import DIR BOARD [FILE] [--keep-numbers] [--dry-run]\n"
     "\n"
     "Reads an export (FILE, or standard input) into BOARD. Every line is\n"
     "checked first: a damaged line is reported with its line number and\n"
     "nothing is imported. The articles are appended with new numbers after\n"
     "the board's highest, each placed atomically under the board lock while\n"
     "the site keeps serving. --keep-numbers keeps their numbers; it needs an\n"
     "empty board and restores lastnum.conf and count.conf too. The settings\n"
     "are written only to a board that has no db.conf. --dry-run checks and\n"
     "tells what would be done.\n"},
    {"check", cmd_check, "look for damage; repair what is safe",
     "usage: inkly check DIR [BOARD] [--repair] [--user USER]\n"
     "\n"
     "Checks every board (or BOARD): settings and counters that cannot be\n"
     "read, broken or unreadable articles, lastnum.conf behind the highest\n"
     "article, stray temporary files, owners and modes that keep the web\n"
     "server's user (USER, default the owner of each board folder) from its\n"
     "files. --repair raises lastnum.conf, removes temporary files older than\n"
     "a minute and fixes modes (owners too, as root with --user), and says\n"
     "what it did. Exit status 0 only when nothing is wrong (after repairs).\n"},
    {"delete", cmd_delete, "delete articles",
     "usage: inkly delete DIR BOARD N...\n"
     "\n"
     "Deletes the articles with the numbers N. Their numbers are not given\n"
     "out again. A number without an article is reported (status 1); the\n"
     "others are still deleted.\n"},
};

void print_overview(std::FILE* out) {
    std::fprintf(out,
                 "usage: inkly COMMAND [ARGS...]   (inkly COMMAND --help for each)\n"
                 "\n"
                 "The operator's command of a guestbook installation. DIR is the\n"
                 "installation's folder (the one that holds data/).\n"
                 "\n");
    for (const Command& c : kCommands) std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
    std::fprintf(out, "\nSee inkly(1).\n");
}

}  // namespace

const char* help_text(const std::string& command) {
    for (const Command& c : kCommands)
        if (command == c.name) return c.help;
    return "";
}

}  // namespace inkly

int main(int argc, char** argv) {
    using namespace inkly;
    std::signal(SIGXFSZ, SIG_IGN);  // a write past a file-size limit fails with EFBIG
    if (sodium_init() < 0) {
        std::fputs("inkly: libsodium cannot start\n", stderr);
        return 1;
    }
    if (argc < 2) {
        print_overview(stderr);
        return 2;
    }
    const std::string_view name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        if (argc > 2) {
            const char* help = help_text(argv[2]);
            if (*help) {
                std::fputs(help, stdout);
                return 0;
            }
        }
        print_overview(stdout);
        return 0;
    }
    for (const Command& c : kCommands) {
        if (name != c.name) continue;
        try {
            return c.run(std::vector<std::string>(argv + 2, argv + argc));
        } catch (const Failure& f) {
            if (f.status != 0) std::fprintf(stderr, "inkly: %s\n", f.what());
            return f.status;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "inkly: %s\n", e.what());
            return 1;
        }
    }
    std::fprintf(stderr, "inkly: unknown command '%s' (see inkly --help)\n", argv[1]);
    return 2;
}
