// inkly: the operator's command of a guestbook installation.
#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "inkly.h"

namespace inkly {
namespace {

// Starts the program and hands control to one subcommand. A single table ties each command name to
// its function, its summary and its help text, and the dispatch in main, the overview and
// help_text all read it. main prepares the signal handling and libsodium, answers requests for
// general help itself, then calls the matching function with the words after the command name.
// Whatever the function returns becomes the exit status; a Failure thrown on the way is turned
// into a message and a status at this one place.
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
     "Creates the board folder DIR/data/BOARD (letters and digits only),\n"
     "guarded against spam with the recommended settings (guard.conf; a board\n"
     "that has one keeps it; `inkly guard` changes them), its db.conf with the\n"
     "recommended display settings: LineBreaks=yes, ShowAddress=no,\n"
     "ShowEmail=no, Pager=yes, SignIn=yes (the owner stays signed in after\n"
     "the password) and MailLinks=yes (action links in the notice mail); a\n"
     "board that has a db.conf keeps it. With --owner, the\n"
     "board and data/ are given to USER, the account the web server runs the\n"
     "program as. The board's first visit shows the first-contact page;\n"
     "`inkly passwd` sets a password before that.\n"},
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
     "their numbers, held articles among them (\"held\": true). Text that is\n"
     "not UTF-8 is written as {\"base64\": ...}. A broken or hand-edited\n"
     "article file is written whole (\"file\"). See inkly(1) for the format.\n"},
    {"import", cmd_import, "read a board's JSON Lines into a board",
     "usage: inkly import DIR BOARD [FILE] [--keep-numbers] [--dry-run]\n"
     "       inkly import DIR BOARD FILE --from FORMAT [--thread ID-OR-URL]\n"
     "                    [--with-pending] [--dry-run]\n"
     "\n"
     "Reads an export (FILE, or standard input) into BOARD. Every line is\n"
     "checked first: a damaged line is reported with its line number and\n"
     "nothing is imported. The articles are appended with new numbers after\n"
     "the board's highest, as one batch: staged out of the board lock while\n"
     "the site keeps serving, then counted with one move of lastnum.conf, so\n"
     "that a stopped import leaves nothing counted (inkly check --repair\n"
     "removes it); held articles stay held. --keep-numbers\n"
     "keeps their numbers; it needs an\n"
     "empty board and restores lastnum.conf and count.conf too. The settings\n"
     "are written only to a board that is not set up (no db.conf, or one\n"
     "without a password, as `inkly new` makes it). --dry-run checks and\n"
     "tells what would be done.\n"
     "\n"
     "With --from, FILE holds the comments of another comment system: disqus\n"
     "(a Disqus export, XML), wordpress (a WordPress export, WXR) or isso (an\n"
     "Isso database). Each comment becomes an article with its author's name,\n"
     "e-mail, home page, address and date, in the file's order; its HTML is\n"
     "kept through the allowlist on a board in HTML mode, otherwise reduced to\n"
     "text with its line breaks. Only published comments are taken; with\n"
     "--with-pending those awaiting approval go to the held articles. A file\n"
     "with the comments of several pages needs --thread (an id or the page's\n"
     "address). It says how many were taken and skipped and why; a damaged\n"
     "file is refused with nothing imported.\n"},
    {"check", cmd_check, "look for damage; repair what is safe",
     "usage: inkly check DIR [BOARD] [--repair] [--user USER]\n"
     "\n"
     "Checks every board (or BOARD): settings, guard settings and counters\n"
     "that cannot be read, broken or unreadable articles (held ones too),\n"
     "lastnum.conf behind the highest article, article files above it that a\n"
     "stopped post or import left, stray temporary files (<file>.new of a\n"
     "replacement, <file>.XXXXXX), owners and modes that keep the web\n"
     "server's user (USER, default the owner of each board folder) from its\n"
     "files. --repair raises lastnum.conf, removes what a stopped post or\n"
     "import left above it (never counting it) and\n"
     "stale temporary files (a <file>.XXXXXX once older than a minute), fixes\n"
     "modes (owners too, as root with --user), and says what it did. Exit\n"
     "status 0 only when nothing is wrong (after repairs).\n"},
    {"delete", cmd_delete, "delete articles",
     "usage: inkly delete DIR BOARD N...\n"
     "\n"
     "Deletes the articles with the numbers N (held ones too) as the delete\n"
     "page does, under the board lock. Their numbers are not given out again. A number without an article is reported (status 1); the\n"
     "others are still deleted.\n"},
    {"held", cmd_held, "list the articles that wait for approval",
     "usage: inkly held DIR BOARD\n"
     "\n"
     "Lists the held articles of BOARD (a board with Moderate=on keeps new\n"
     "articles in held/ until they are approved), newest first, as the\n"
     "held-articles page lists them: number, time, address, name and the\n"
     "start of the comment (control characters shown as '?').\n"},
    {"approve", cmd_approve, "approve held articles",
     "usage: inkly approve DIR BOARD N...\n"
     "\n"
     "Approves the held articles N, as the held-articles page's Approve\n"
     "button does: each is moved into the board under its number and listed.\n"
     "A number without a held article is reported (status 1); the others are\n"
     "still approved.\n"},
    {"reject", cmd_reject, "remove held articles",
     "usage: inkly reject DIR BOARD N...\n"
     "\n"
     "Rejects the held articles N, as the page's Reject button does: each is\n"
     "removed. A number without a held article is reported (status 1).\n"},
    {"guard", cmd_guard, "show or set the spam guard's settings",
     "usage: inkly guard DIR BOARD [NAME=VALUE...] [--recommended]\n"
     "\n"
     "Without NAME=VALUE, shows the guard settings of BOARD (guard.conf) with\n"
     "what each does. With them, sets those settings as the guard page saves\n"
     "them: from the settings in force (the recommended ones for a board\n"
     "without a guard, or with --recommended), every value checked, guard.conf\n"
     "replaced under the board lock. A value a setting cannot take is refused\n"
     "and nothing changes. Settings: FormToken, Honeypot, Duplicates,\n"
     "Blocklist, Moderate, NoFollow (on/off), MinSeconds, MaxAge (seconds),\n"
     "RateLimit (N/S or off), MaxLinks (a number or off).\n"},
    {"unlock", cmd_unlock, "lift the password gate's lockout of a board",
     "usage: inkly unlock DIR BOARD [ADDRESS]\n"
     "\n"
     "Clears the wrong passwords the gate counts for BOARD, so that the pages\n"
     "check the password again at once: every count (each address's and the\n"
     "board-wide one that slows down the whole board), or with ADDRESS only\n"
     "that address's (an IPv6 address: its /64, as the gate counts it). The\n"
     "addresses that signed in lately keep their standing. Run it with the\n"
     "web server's INKLY_* settings.\n"},
    {"forget", cmd_forget, "empty the visitors' addresses of old articles",
     "usage: inkly forget [DIR] BOARD --older-than DAYS\n"
     "\n"
     "(DIR, the installation, is the current folder when left out.)\n"
     "Empties the stored address and host (remote-addr, remote-host) of every\n"
     "article of BOARD written more than DAYS days ago, held ones too, and\n"
     "says how many it changed. Each article is replaced whole under the\n"
     "board lock, its other lines byte for byte: it stays readable, and a run\n"
     "stopped anywhere leaves every article whole. Run it daily (cron) to\n"
     "keep visitors' addresses no longer than DAYS days.\n"},
};

// The stream is a parameter because the same text serves two cases: standard output when help was
// asked for, standard error when the command name is missing.
void print_overview(std::FILE* out) {
    std::fprintf(out,
                 "usage: inkly COMMAND [ARGS...]   (inkly COMMAND --help for each)\n"
                 "\n"
                 "The operator's command of a guestbook installation. DIR is the\n"
                 "installation's folder (the one that holds data/).\n"
                 "\n");
    // Names are padded to 8 columns so that the summaries line up; a longer name would push its
    // own summary to the right.
    for (const Command& c : kCommands) std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
    std::fprintf(out, "\nSee inkly(1).\n");
}

}  // namespace

// parse_args calls this for --help with the command name it was given, so that name must equal the
// one in the table. The result points to a string literal, or to an empty one for an unknown name;
// it is never null and needs no freeing.
const char* help_text(const std::string& command) {
    for (const Command& c : kCommands)
        if (command == c.name) return c.help;
    return "";
}

}  // namespace inkly

int main(int argc, char** argv) {
    using namespace inkly;
    std::signal(SIGXFSZ, SIG_IGN);  // a write past a file-size limit fails with EFBIG
    // Has to come before other libsodium calls. A result of 1 means that the library was already
    // initialized, so only negative values count as a failure.
    if (sodium_init() < 0) {
        std::fputs("inkly: libsodium cannot start\n", stderr);
        return 1;
    }
    // No command at all is treated as a wrong command line: the overview goes to standard error
    // and the status is 2, the same as for an unknown command. It also guards the reading of
    // argv[1] below.
    if (argc < 2) {
        print_overview(stderr);
        return 2;
    }
    const std::string_view name = argv[1];
    // These words are handled before the table is searched, so a row named "help" would never be
    // reached.
    if (name == "--help" || name == "-h" || name == "help") {
        if (argc > 2) {
            const char* help = help_text(argv[2]);
            // `inkly help export` prints the same text as `inkly export --help`. An empty string
            // means that the name is unknown; control then falls through to the overview, still
            // with status 0.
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
            // The range starts at argv + 2, so the function sees only the words after its own
            // name; for `inkly boards` the vector is empty. argc is at least 2 here, which keeps
            // the range valid.
            return c.run(std::vector<std::string>(argv + 2, argv + argc));
        } catch (const Failure& f) {
            // Status 0 is the --help case, thrown by parse_args after it has printed the text, so
            // no message may follow. This handler must stand before the one for std::exception,
            // from which Failure derives; otherwise its status would be lost and help would end
            // with 1.
            if (f.status != 0) std::fprintf(stderr, "inkly: %s\n", f.what());
            return f.status;
        } catch (const std::exception& e) {
            // Takes the remaining standard exceptions, for example one from the JSON library or
            // from a failed allocation, so that they end with a message and status 1 and do not
            // terminate the program abruptly.
            std::fprintf(stderr, "inkly: %s\n", e.what());
            return 1;
        }
    }
    // Reached only when no row matched, because a match returns from inside the loop.
    std::fprintf(stderr, "inkly: unknown command '%s' (see inkly --help)\n", argv[1]);
    return 2;
}
