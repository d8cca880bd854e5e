#!/bin/bash
# The guestbook when the file system fails it.
#
#   tests/faults/run-faults.sh BUILD_DIR [PART]
#
# The program is run as a web server runs it (CGI environment, request body on
# standard input, working directory = the installation) against a board with
# three articles, a password and no mail. The parts (PART, default all):
#   permissions  a board directory the program's user cannot write: posting
#                (the lock), saving the settings and the access counter give
#                their error pages or "Access : 0", a delete leaves the file, and nothing
#                in the board changes; also board files the user cannot read
#                (they must not be taken for missing ones);
#   fulldisk     a full disk (a 64 KiB tmpfs as data/, filled up; needs root):
#                the error page, the board unchanged, no temporary file left;
#   filesize     a file-size limit (ulimit -f): the same;
#   kills        a post, a save and a deletion killed at each of their system
#                calls in turn (strace signal injection; each run must really
#                end by the signal) and posts and saves killed at random
#                moments: the board stays consistent, the old state or the new
#                one, never a mix, and what a killed run leaves is removed by
#                the next post;
#   injection    each file operation on the board failing in turn (strace
#                fault injection on openat, read, write, pwrite64, fchmod,
#                fdatasync, fsync, close, rename, linkat, fcntl (the
#                locks), unlink):
#                either the error page and the board unchanged, or the whole
#                page with the change stored;
#   errorpaths   a second failure on each call of the error path that a first
#                one starts (the post taking its article back after its
#                counter failed, the save removing its unrenamed file): the
#                board stays old or new, lastnum.conf never past a missing
#                article;
#   flushes      the order of the calls of a post, a save, a deletion and the
#                held-articles page (strace -y): each directory flushed after
#                the names in it changed and before lastnum.conf points at a
#                new article or the page says the change is done;
#   locks        the lock calls of a post, a list view and a password check
#                (strace -y): each an open-file-description lock on the
#                regular lock file, opened read-write, and no flock;
#                simultaneous posts on a file system whose locks fail (strace
#                inject=flock,fcntl:error=ENOLCK), alone and mixed with posts
#                whose locks work: each post is refused or stored, never
#                acknowledged and lost; lock calls or writes interrupted
#                every time (EINTR) give the error page, or end the run,
#                instead of being retried without end; list views while a
#                post's flushes take seconds do not wait for them, and are all
#                counted;
#   held         on a moderated board, a held post and an approval killed at
#                each of their system calls: the held page lists what was
#                acknowledged and nothing else, approval refuses what a
#                killed post left, the next post takes its number with its
#                own article, and approving it lists it;
#   imports      inkly import of a batch (one article held) killed at each of
#                its system calls: the whole batch visible or none of it,
#                then inkly check --repair leaves a clean board and the
#                import run again stores each article once.
#
# As root the program runs as the system user "inkly-test" (created when
# missing); strace is installed with apt-get when missing. A part that cannot
# run here (not root, no tmpfs, no strace) is reported as skipped: exit status
# 77, CTest's skip status, when nothing failed. KEEP=1 keeps the temporary
# folder.
set -uo pipefail
export LC_ALL=C

(($# >= 1)) || { echo "usage: $0 BUILD_DIR [PART]" >&2; exit 2; }
build=$(cd "$1" && pwd) || exit 2
part=${2:-all}
case $part in
    all | permissions | fulldisk | filesize | kills | injection | errorpaths | flushes | locks | held | imports) ;;
    *) echo "unknown part $part" >&2; exit 2 ;;
esac
program=$build/InklyGuestbook.cgi
[[ -x $program ]] || { echo "no program at $program"; echo "0 passed, 1 failed"; exit 1; }
export PATH=$PATH:/usr/sbin:/sbin
# shellcheck source-path=SCRIPTDIR source=../lib/system.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib/system.sh"
cd /

say() { printf '%s\n' "$*"; }

# wanted PART: whether this run does PART.
wanted() { [[ $part == all || $part == "$1" ]]; }
# skip_part PART REASON: PART cannot run here; it counts as skipped.
skipped=0
skip_part() {
    skipped=$((skipped + 1))
    note "skipped: $1 ($2)"
}
# finish: the results line, and the exit status CTest reads (77: skipped).
finish() {
    if ((skipped)); then
        printf '%s passed, %s failed, %s skipped\n' "$passed" "$failed" "$skipped"
    else
        results_line
    fi
    ((failed == 0)) || exit 1
    ((skipped == 0)) || exit 77
    exit 0
}

# (as root strace is installed when missing; without it its parts are skipped)
if ((EUID == 0)) && { wanted kills || wanted injection || wanted errorpaths || wanted flushes || wanted locks ||
    wanted held || wanted imports; }; then
    need_commands strace:strace
fi
have_strace=
command -v strace > /dev/null && have_strace=1

test_user
strace_user=()
((EUID == 0)) && strace_user=(-u "$user")

work_dir faults
mounted=()
# run at exit by the library, before the folder goes
# shellcheck disable=SC2317 # called by the library's exit trap
cleanup_more() {
    local m
    for m in "${mounted[@]}"; do umount "$m" 2> /dev/null; done
}

# --- installations and requests -----------------------------------------------------
# make_inst DIR: the program, minimal templates and an empty data/ for the user
# (the board's own folders are made by each part).
make_inst() { minimal_site "$1" "$program"; }

# cgi INST OUT QUERY [BODY]: one run with the body (POST when given) on
# standard input; the page lands in OUT (through a pipe, as under a web server)
# and the exit status in $rc. $runner (an array) is put in front of the
# program: by default it only switches to the program's user. A run that takes
# more than a minute is killed (status 137: the page then says it hung).
runner=()
reset_runner() { runner=("${as_user[@]}"); }
reset_runner
cgi() {
    local inst=$1 out=$2 query=$3 method=GET body=
    if (($# >= 4)); then method=POST body=$4; fi
    (
        cd "$inst" || exit 99
        printf '%s' "$body" |
            env -i PATH=/usr/bin:/bin REQUEST_METHOD="$method" QUERY_STRING="$query" \
                CONTENT_LENGTH="${#body}" REMOTE_ADDR=127.0.0.1 REMOTE_HOST=localhost \
                INKLY_SENDMAIL="$inst/no-such-mailer" "${run_marker[@]}" timeout -s KILL 60 "${runner[@]}" \
                ./InklyGuestbook.cgi |
            cat > "$out"
        exit "${PIPESTATUS[1]}"
    ) 2>> "$work/shell.log"  # the shell's "Killed" reports of the runs killed on purpose
    rc=$?
}

password=secret7
save_body() { # save_body PASSWORD MESSAGE [NEW-PASSWORD]
    printf 'db=B&mode=adminsave&password=%s&cPassword=%s&cPassword2=%s&cMessage=%s&cHomeURL=&cHomeTarget=&cBackURL=&cBackTarget=&cLinkTarget=&cViewMode=0&cHTMLMode=false&cAdminName=Admin&cAdminEmail=admin%%40example.com&cMailToAdmin=false&cTableWidth=600&cArticlesPerPage=0&cWriteName=must&cWriteSex=false&cWriteBirth=false&cWriteEmail=true&cWriteHomeURL=true&cWriteHomeTitle=false&cWritePhone=false&cWriteAddress=false&cWriteText=must' \
        "$1" "${3-}" "${3-}" "$2"
}
# A post whose marker M ends its last comment line: a whole article ends with
# the line "query-text2=end M".
post_body() { printf 'Name=Name+%s&Text=line+one+%s%%0D%%0Aend+%s' "$1" "$1" "$1"; }

E_POST="Fatal error.<br>Please, check database(B) permission."
E_COUNTER="Please, check your database(B) permission."
E_SAVE="Permission denyed, when modifying database configuration.<br>Please, check your database permission."
is_error_page() { grep -a -q -F '<B>Error !!!</B>' "$1"; }
error_is() { grep -a -q -F "<i>$2</i>" "$1"; }
is_list_page() { grep -a -q 'Access : [0-9]' "$1" && grep -a -q -F '<!-- listtail template -->' "$1"; }
access_of() { grep -a -o -m 1 'Access : [0-9]*' "$1" | awk '{print $3}'; }
page_says() { # a short description of a page, for failure messages
    if [[ ! -s $1 ]]; then echo "no page at all (exit status $rc)"; return; fi
    if is_error_page "$1"; then
        echo "error page (exit $rc): $(grep -a -o '<i>.*</i>' "$1" | head -n 1)"
    elif is_list_page "$1"; then
        echo "list page (exit $rc), Access : $(access_of "$1")"
    else
        echo "other page (exit $rc): $(tr '\n' ' ' < "$1" | tail -c 200)"
    fi
}

# snap DIR: name, size, mode, owner and checksum of every file in a board
# (but its lock file .lock, which the first change makes and which holds no
# data).
snap() {
    (cd "$1" && find . -mindepth 1 ! -path ./.lock -printf '%P %s %m %u\n' | sort | while read -r f rest; do
        printf '%s %s %s\n' "$f" "$rest" "$(sha256sum < "$f" 2> /dev/null | cut -c1-16)"
    done)
}
# visible_snap DIR: snap without what no reader takes for data: an article
# file above the number in lastnum.conf (a post that did not get that far
# writes it; the next post takes the number again) and the replacement name
# db.conf.new (the next save removes it).
visible_snap() {
    local last
    last=$(head -c 20 "$1/lastnum.conf" 2> /dev/null | tr -dc '0-9')
    snap "$1" | while read -r f rest; do
        case $f in
            db.conf.new) continue ;;
            *.dat) [[ ${f%.dat} =~ ^[0-9]+$ ]] && ((${f%.dat} > ${last:-0})) && continue ;;
        esac
        printf '%s %s\n' "$f" "$rest"
    done
}
temps_in() { (cd "$1" && find . -mindepth 1 \( -name '*.??????' -o -name '*.new' \) -printf '%P ' | sort); }

# article_problem FILE: prints what is wrong with an article file, nothing when
# it is whole (every time and address key, and the line feed ending the last
# comment line, or the empty line ending an article without a comment).
# (Plain shell, no commands: it runs for every article after every run.)
article_problem() {
    local f=$1 k text='' body last n nl=$'\n'
    IFS= read -r -d '' text < "$f"
    for k in time-year time-mon time-day time-hour time-min remote-addr remote-host; do
        [[ $nl$text == *"$nl$k="* ]] || { echo "${f##*/}: no $k"; return; }
    done
    if [[ $text != *"$nl" ]]; then
        echo "${f##*/}: no final line feed"
    elif [[ $nl$text == *"${nl}query-text1="* ]]; then
        body=${text%"$nl"}
        last=${body##*"$nl"}
        n=${last#query-text}
        n=${n%%=*}
        # (a trimmed comment never ends in a carriage return: a last line
        # ending in one was followed by another)
        if [[ $last != query-text* || ! $n =~ ^[0-9]+$ || $last == *$'\r' ||
            $nl$text == *"${nl}query-text$((n + 1))="* ]]; then
            echo "${f##*/}: cut in its comment"
        fi
    elif [[ $text != *"$nl$nl" ]]; then
        echo "${f##*/}: no final empty line"
    fi
}

# The article a deletion removes.
DELETED=2

# consistent BEFORE AFTER KIND MARKER [NEW-DB-CONF...]: the board AFTER a post
# (KIND post, with MARKER), a save (KIND save, db.conf becoming one of
# NEW-DB-CONF) or a deletion (KIND delete, of article $DELETED) that may have
# stopped anywhere, compared with the board BEFORE. Fills $problems; what a
# run ended early may leave (an article file above lastnum.conf, db.conf.new)
# is allowed and counted in $temps; $state says "old" or "new".
consistent() {
    local before=$1 after=$2 kind=$3 marker=$4
    shift 4
    problems=()
    state=old
    local f n p L0 L C0 C base
    L0=$(cat "$before/lastnum.conf")
    C0=$(cat "$before/count.conf")
    if grep -q -x '[0-9][0-9]*' "$after/lastnum.conf" 2> /dev/null && (($(wc -l < "$after/lastnum.conf") == 1)); then
        L=$(cat "$after/lastnum.conf")
        if [[ $kind == post ]] && ((L == L0 + 1)); then
            state=new
            tail -n 1 "$after/$L.dat" 2> /dev/null | grep -a -q -x "query-text2=end $marker" ||
                problems+=("lastnum.conf says $L but $L.dat is not the new post")
        elif ((L != L0)); then
            problems+=("lastnum.conf went from $L0 to $L")
        fi
    else
        problems+=("lastnum.conf holds no number: '$(head -c 40 "$after/lastnum.conf" 2> /dev/null)'")
        L=$L0
    fi
    # every article up to lastnum.conf whole (above it: no article yet)
    for f in "$after"/*.dat; do
        [[ -e $f ]] || continue
        n=$(basename "$f" .dat)
        [[ $n =~ ^[0-9]+$ ]] && ((n > L)) && continue
        p=$(article_problem "$f")
        [[ -n $p ]] && problems+=("$p")
    done
    # the articles there were before: each one unchanged, no deleted one back
    local listed=()
    for ((n = 1; n <= L0; n++)); do
        [[ $kind == delete && $n == "$DELETED" ]] && continue
        listed+=("$n.dat")
    done
    if ((L0)); then
        diff <(cd "$before" && sha256sum "${listed[@]}" 2> /dev/null) \
            <(cd "$after" && sha256sum "${listed[@]}" 2> /dev/null) > "$work/articles.diff" ||
            problems+=("articles changed: $(grep '^[<>]' "$work/articles.diff" | tr '\n' ' ' | head -c 300)")
    fi
    if [[ $kind == delete ]]; then
        if [[ ! -e $after/$DELETED.dat ]]; then
            [[ -e $before/$DELETED.dat ]] && state=new
        else
            cmp -s "$before/$DELETED.dat" "$after/$DELETED.dat" || problems+=("$DELETED.dat changed")
        fi
    fi
    if grep -q -x -- '-*[0-9][0-9]*' "$after/count.conf" 2> /dev/null && (($(wc -l < "$after/count.conf") == 1)); then
        C=$(cat "$after/count.conf")
        ((C == C0 || C == C0 + 1)) || problems+=("count.conf went from $C0 to $C")
    else
        problems+=("count.conf holds no number: '$(head -c 40 "$after/count.conf" 2> /dev/null)'")
    fi
    local same=
    cmp -s "$before/db.conf" "$after/db.conf" && same=1
    if [[ $kind == save && -z $same ]]; then
        for f in "$@"; do cmp -s "$f" "$after/db.conf" && same=1 state=new; done
    fi
    [[ -n $same ]] || problems+=("db.conf is neither the old nor the new one ($(wc -c < "$after/db.conf" 2> /dev/null) bytes)")
    temps=0
    for f in "$after"/* "$after"/.[!.]*; do
        [[ -e $f ]] || continue
        base=$(basename "$f")
        # A leftover an earlier run made, untouched by this one, is not this
        # run's (a save does not take the place of a stopped post's article
        # above lastnum.conf, nor a post that of a stopped save's db.conf.new).
        if [[ -e $before/$base ]] && cmp -s "$f" "$before/$base"; then
            case $base in
                db.conf.new | *.??????) continue ;;
                *.dat) [[ ${base%.dat} =~ ^[1-9][0-9]*$ ]] && ((${base%.dat} > L)) && continue ;;
            esac
        fi
        case $base in
            db.conf | lastnum.conf | count.conf | .lock) ;;
            db.conf.new | *.??????) temps=$((temps + 1)) ;;
            *.dat)
                n=${base%.dat}
                if [[ ! $n =~ ^[1-9][0-9]*$ ]] || ((n > L0 + 1)); then
                    problems+=("unexpected article $base")
                elif ((n > L)); then
                    temps=$((temps + 1))
                fi
                ;;
            *) problems+=("unexpected file $base") ;;
        esac
    done
}

# outcome BEFORE AFTER PAGE KIND MARKER NEW-DB-CONF [FLUSH]: a run that was
# not killed: either its error page and the board as before (only what no
# reader takes for data may differ), or the whole list page with the change
# stored. With FLUSH set the failure was a flush after the change, which
# cannot be taken back: the error page may then come with the new board.
outcome() {
    local before=$1 after=$2 page=$3 kind=$4 marker=$5 new=$6 flush=${7:-}
    problems=()
    result=$(page_says "$page")
    if is_error_page "$page" && ((rc == 1)); then
        # After a save the new settings are read back for the list page; when
        # only that read fails, the save is stored whole and the page says the
        # board cannot be read.
        if [[ $kind == save ]] && cmp -s "$new" "$after/db.conf" &&
            grep -aq 'There is a fatal error in database' "$page"; then
            result="error page after the stored save: the settings could not be read back"
            return
        fi
        result="error page: $(grep -a -o '<i>.*</i>' "$page" | head -n 1 | sed 's/<\/*i>//g')"
        if [[ $(visible_snap "$before") == "$(visible_snap "$after")" ]]; then
            [[ $(snap "$before") == "$(snap "$after")" ]] || result+=" (left: $(temps_in "$after"))"
            return
        fi
        if [[ -n $flush ]]; then
            consistent "$before" "$after" "$kind" "$marker" "$new"
            result+=", the change made but its flush failed"
            return
        fi
        problems+=("error page but the board changed: $(diff <(visible_snap "$before") <(visible_snap "$after") | grep '^[<>]' | tr '\n' ' ' | head -c 300)")
        return
    fi
    if ! is_list_page "$page" || ((rc != 0)); then
        problems+=("neither an error page nor the list page: $(page_says "$page")")
        return
    fi
    consistent "$before" "$after" "$kind" "$marker" "$new"
    local L0 C0 access
    L0=$(cat "$before/lastnum.conf")
    C0=$(cat "$before/count.conf")
    access=$(access_of "$page")
    [[ $state == new ]] || problems+=("the list page was shown but the $kind is not stored")
    if [[ $access == 0 ]]; then
        [[ $(cat "$after/count.conf") == "$C0" ]] || problems+=("Access : 0 but count.conf changed")
        result="list page, Access : 0"
    elif [[ $access == "$C0" ]]; then
        # (the counter's lock could not be taken: the count as it stands)
        [[ $(cat "$after/count.conf") == "$C0" ]] || problems+=("Access : $C0 not advanced but count.conf changed")
        result="list page, count not advanced"
    else
        [[ $access == $((C0 + 1)) && $(cat "$after/count.conf") == "$access" ]] ||
            problems+=("Access : $access, count.conf $(cat "$after/count.conf"), before $C0")
        result="list page"
    fi
    ((temps == 0)) || problems+=("$temps temporary file(s) left: $(temps_in "$after")")
}

# --- the board every part starts from -------------------------------------------------
main=$work/inst
make_inst "$main"
mkdir -p "$main/data/B"
chown "$user:$group" "$main/data/B"
cgi "$main" "$work/p" "" "$(save_body '' 'First+settings' "$password")"
setup_ok=1
[[ $rc == 0 ]] && is_list_page "$work/p" || setup_ok=
for m in A1 A2 A3; do
    cgi "$main" "$work/p" "db=B&mode=writesave" "$(post_body "$m")"
    [[ $rc == 0 ]] && is_list_page "$work/p" || setup_ok=
done
cgi "$main" "$work/p" "db=B"
pristine=$work/pristine
cp -a "$main/data/B" "$pristine"
if [[ -n $setup_ok && $(cat "$pristine/lastnum.conf") == 3 && -s $pristine/count.conf ]] && grep -q '^Password=..' "$pristine/db.conf"; then
    ok "a board with a password, three articles and an access counter is made through the program"
else
    bad "the starting board is made" "$(page_says "$work/p")"
    finish
fi
# The two settings files a save can write, made by saves that do not fail.
for v in A B; do
    rm -rf "$main/data/B" && cp -a "$pristine" "$main/data/B"
    cgi "$main" "$work/p" "" "$(save_body "$password" "Settings+$v")"
    cp "$main/data/B/db.conf" "$work/db.conf.$v"
done
if ! grep -q -x 'Message=Settings A' "$work/db.conf.A" || ! grep -q -x 'Message=Settings B' "$work/db.conf.B"; then
    bad "a save writes the new settings" "$(page_says "$work/p")"
fi
reset_board() {
    chmod -R u+w "$main/data/B" 2> /dev/null  # (left read-only by part 1 when not root)
    rm -rf "$main/data/B" && cp -a "$pristine" "$main/data/B"
}

# --- permissions: a board the program's user cannot write -----------------------------
if wanted permissions; then
say "--- a board directory the program's user cannot write"
reset_board
cgi "$main" "$work/admin" "" "db=B&mode=admin&password=$password"  # makes data/.admin-secret
token=$(grep -a -o "name='password' value='[^']*'" "$work/admin" | sed "s/.*value='//; s/'$//")
ro=$main/data/B
if ((EUID == 0)); then
    chown -R root:root "$ro"
    chmod 644 "$ro"/*
    chmod 755 "$ro"
else
    chmod a-w "$ro"/* "$ro"
fi
before=$(snap "$ro")
# A table of requests: description | query | body | the error message expected.
while IFS='|' read -r what query body want; do
    cgi "$main" "$work/p" "$query" "$body"
    if ((rc == 1)) && is_error_page "$work/p" && error_is "$work/p" "$want" && ! is_list_page "$work/p"; then
        ok "$what: \"$want\""
    else
        bad "$what: \"$want\"" "$(page_says "$work/p")"
    fi
done << EOF
posting (the board's lock file cannot be opened for writing)|db=B&mode=writesave|$(post_body RO1)|$E_COUNTER
saving the settings with the typed password (whose count cannot be written)|db=B|$(save_body "$password" Read+only)|$E_COUNTER
saving the settings from the admin form (its token)|db=B|$(save_body "$token" Read+only)|$E_SAVE
EOF
[[ -n $token ]] || bad "the admin form carries a token" "$(page_says "$work/admin")"
cgi "$main" "$work/p" "db=B"
if ((rc == 0)) && is_list_page "$work/p" && [[ $(access_of "$work/p") == 0 ]] &&
    [[ $(grep -a -c '<!-- Physical number' "$work/p") == 3 ]]; then
    ok "the list page shows the three articles with \"Access : 0\""
else
    bad "the list page shows the three articles with \"Access : 0\"" "$(page_says "$work/p")"
fi
cgi "$main" "$work/p" "" "db=B&mode=delete&Num=2&password=$password"
if [[ -e $ro/2.dat ]]; then
    ok "deleting article 2 leaves 2.dat"
else
    bad "deleting article 2 leaves 2.dat"
fi
if is_list_page "$work/p" && grep -a -q '<!-- Physical number 2 -->' "$work/p"; then
    note "deleting article 2 of the read-only board: $(page_says "$work/p"), no error, article 2 still listed"
else
    note "deleting article 2 of the read-only board: $(page_says "$work/p")"
fi
after=$(snap "$ro")
if [[ $before == "$after" ]]; then
    ok "nothing in the board changed (checksum listing)"
else
    bad "nothing in the board changed" "$(diff <(echo "$before") <(echo "$after") | grep '^[<>]')"
fi

# A new board the user cannot write: the first save is refused too.
mkdir -p "$main/data/N"
((EUID == 0)) || chmod a-w "$main/data/N"
cgi "$main" "$work/p" "" "$(save_body '' First "$password" | sed 's/^db=B/db=N/')"
if ((rc == 1)) && error_is "$work/p" "$E_SAVE" && [[ -z $(ls -A "$main/data/N") ]]; then
    ok "the first save of a board the user cannot write: \"$E_SAVE\", nothing written"
else
    bad "the first save of a board the user cannot write" "$(page_says "$work/p")" "$(ls -A "$main/data/N")"
fi
chmod -R u+w "$main/data/N" 2> /dev/null
rm -rf "$main/data/N"

# Board files the program's user cannot read, in a board it can write: an
# unreadable file must not be taken for a missing one.
say "--- board files the program's user cannot read"
# unreadable FILE: the program's user can no longer read FILE.
unreadable() {
    if ((EUID == 0)); then chown root:root "$1" && chmod 600 "$1"; else chmod 000 "$1"; fi
}
{
    # lastnum.conf: read as "no article yet", a post would take number 1 again.
    reset_board
    unreadable "$main/data/B/lastnum.conf"
    cgi "$main" "$work/p" "db=B&mode=writesave" "$(post_body UR1)"
    changed=()
    for n in 1 2 3; do cmp -s "$pristine/$n.dat" "$main/data/B/$n.dat" || changed+=("$n.dat"); done
    if ((${#changed[@]} == 0)); then
        ok "a post when lastnum.conf cannot be read replaces no article ($(page_says "$work/p"))"
    else
        bad "a post when lastnum.conf cannot be read replaces no article" \
            "replaced: ${changed[*]}; lastnum.conf now '$(cat "$main/data/B/lastnum.conf")'; $(page_says "$work/p")"
    fi
    # count.conf: read as "never counted", the counter would start again at 1.
    reset_board
    unreadable "$main/data/B/count.conf"
    inode=$(stat -c %i "$main/data/B/count.conf")
    cgi "$main" "$work/p" "db=B"
    # (a file still unreadable is the old one, not replaced)
    c0=$(cat "$pristine/count.conf") c1=$c0
    [[ $(stat -c %i "$main/data/B/count.conf") == "$inode" ]] || c1=$(cat "$main/data/B/count.conf")
    if ((c1 >= c0)); then
        ok "a list view when count.conf cannot be read does not lower the counter ($(page_says "$work/p"))"
    else
        bad "a list view when count.conf cannot be read does not lower the counter" \
            "count.conf went from $c0 to $c1; $(page_says "$work/p")"
    fi
    # db.conf: read as "board not set up yet", a save would need no password.
    reset_board
    unreadable "$main/data/B/db.conf"
    inode=$(stat -c %i "$main/data/B/db.conf")
    cgi "$main" "$work/p" "" "$(save_body wrong Taken+over takeover)"
    if [[ $rc == 1 ]] && is_error_page "$work/p" && [[ $(stat -c %i "$main/data/B/db.conf") == "$inode" ]]; then
        ok "a save with a wrong password when db.conf cannot be read is refused ($(page_says "$work/p"))"
    else
        bad "a save with a wrong password when db.conf cannot be read is refused" \
            "$(page_says "$work/p"); db.conf now: $(head -c 60 "$main/data/B/db.conf" 2> /dev/null | tr '\n' ' ')"
    fi
}

fi  # permissions

# --- fulldisk: a disk that fills up -----------------------------------------------------
if wanted fulldisk; then
say "--- a full disk"
full=$work/full
make_inst "$full"
if ((EUID == 0)) && mount -t tmpfs -o size=64k,mode=755 tmpfs "$full/data" 2> /dev/null; then
    mounted+=("$full/data")
    chown "$user:$group" "$full/data"
    fb=$full/data/B
    # fill FREE-PAGES: the file system full but for so many 4 KiB pages.
    fill() {
        rm -f "$full/data/fill"
        dd if=/dev/zero of="$full/data/fill" bs=4096 status=none 2> /dev/null
        (($1 == 0)) || truncate -s "-$(($1 * 4096))" "$full/data/fill"
    }
    big=$(head -c 9000 /dev/zero | tr '\0' 'x')
    # The installation's secret exists, as it does once an admin page was
    # opened (the password check keys the client's address with it).
    rm -rf "$fb" && cp -a "$pristine" "$fb"
    cgi "$full" "$work/p" "db=B&mode=admin" "password=$password"
    [[ -s $full/data/.admin-secret ]] || bad "the admin page makes the installation's secret" "$(page_says "$work/p")"
    # free pages | description | kind | body | the error message expected
    while IFS='|' read -r pages what kind body want; do
        rm -rf "$fb" && cp -a "$pristine" "$fb"
        rm -rf "$work/before" && cp -a "$fb" "$work/before"
        fill "$pages"
        cgi "$full" "$work/p" "db=B&mode=$kind" "$body"
        rm -f "$full/data/fill"
        outcome "$work/before" "$fb" "$work/p" "$([[ $kind == writesave ]] && echo post || echo save)" DF "$work/db.conf.A"
        if [[ $want == stored ]]; then
            [[ $result == "list page"* ]] || problems+=("expected the list page with the change stored, got: $result")
        elif [[ -n $want && $result != "error page: $want" ]]; then
            problems+=("expected the error page \"$want\", got: $result")
        fi
        if ((${#problems[@]} == 0)); then
            ok "$what: $result, board as it should be, no temporary file"
        else
            bad "$what" "${problems[@]}"
        fi
    done << EOF
0|a post on a full disk|writesave|$(post_body DF)|$E_POST
1|a post with room for the article only (lastnum.conf is rewritten where it is)|writesave|$(post_body DF)|stored
2|a post of 9000 bytes with room for 8 KiB|writesave|Name=DF&Text=$big|$E_POST
0|a save on a full disk|adminsave|$(save_body "$password" Settings+A | sed 's/^db=B&mode=adminsave&//')|$E_SAVE
2|a post with room for the article and more|writesave|$(post_body DF)|stored
EOF
elif ((EUID != 0)); then
    skip_part fulldisk "not root: no tmpfs can be mounted"
else
    bad "a 64 KiB tmpfs is mounted as data/" "mount -t tmpfs failed"
fi
fi  # fulldisk

# --- filesize: a file-size limit -----------------------------------------------------------
if wanted filesize; then
say "--- a file-size limit (ulimit -f 1: 1024 bytes)"
big=$(head -c 3000 /dev/zero | tr '\0' 'y')
bigmsg=$(head -c 2000 /dev/zero | tr '\0' 'm')
while IFS='|' read -r what kind body want; do
    reset_board
    rm -rf "$work/before" && cp -a "$main/data/B" "$work/before"
    runner=(bash -c 'ulimit -f 1 && exec "$@"' limit "${as_user[@]}")
    cgi "$main" "$work/p" "db=B&mode=$kind" "$body"
    reset_runner
    outcome "$work/before" "$main/data/B" "$work/p" "$([[ $kind == writesave ]] && echo post || echo save)" "" "$work/db.conf.A"
    [[ $result == "error page: $want" ]] || problems+=("expected the error page \"$want\"")
    if ((${#problems[@]} == 0)); then
        ok "$what: $result, board unchanged"
    else
        ((rc > 128)) && problems+=("the program was killed by signal $((rc - 128)) ($(kill -l $((rc - 128)) 2> /dev/null))")
        problems+=("temporary files: $(temps_in "$main/data/B")")
        bad "$what" "${problems[@]}"
    fi
done << EOF
a post of 3000 bytes|writesave|Name=FL&Text=$big|$E_POST
a save of 2000 bytes|adminsave|$(save_body "$password" "$bigmsg" | sed 's/^db=B&mode=adminsave&//')|$E_SAVE
EOF

fi  # filesize

if [[ -z $have_strace ]]; then
    for p in kills injection errorpaths flushes locks held imports; do
        wanted "$p" && skip_part "$p" "no strace (run as root to install it)"
    done
    finish
fi

# --- requests that change the board, and their traces -------------------------------------
request_of() { # request_of KIND MARKER -> the query and body of one request, in $q and $b
    case $1 in
        post) q="db=B&mode=writesave" b=$(post_body "$2") ;;
        save) q="" b=$(save_body "$password" Settings+A) ;;
        delete) q="" b="db=B&mode=delete&Num=$DELETED&password=$password" ;;
    esac
}
# trace KIND [INJECT...]: the system calls of one post, save or deletion (with
# the strace arguments INJECT, if any), one per line, as strace prints them
# with the paths of file descriptors (-y), in $work/calls.KIND.
trace() {
    local kind=$1
    shift
    reset_board
    request_of "$kind" TR
    trace_run "$kind" "$q" "$b" "$@"
}
# trace_run NAME QUERY BODY [INJECT...]: the same for one request on the board
# as it stands, in $work/calls.NAME.
trace_run() {
    local name=$1 query=$2 body=$3
    shift 3
    runner=(strace -qq -y -o "$work/trace.$name" "${strace_user[@]}" "$@")
    cgi "$main" "$work/p" "$query" "$body"
    reset_runner
    grep -E '^[a-z_0-9]+\(' "$work/trace.$name" > "$work/calls.$name"
}
# leftovers_removed KIND: after a run that left files no reader takes for
# data, one undisturbed run of KIND removes them (the next post takes the
# number of an article file above lastnum.conf and removes db.conf.new, the
# next save removes db.conf.new). Adds to $problems.
leftovers_removed() {
    local kept=("${problems[@]}") marker="L$RANDOM" left
    # A save of the settings the board already holds would look unstored.
    if [[ $1 == save ]] && cmp -s "$main/data/B/db.conf" "$work/db.conf.A"; then
        cat "$work/db.conf.B" > "$main/data/B/db.conf"
    fi
    rm -rf "$work/before" && cp -a "$main/data/B" "$work/before"
    request_of "$1" "$marker"
    cgi "$main" "$work/p" "$q" "$b"
    outcome "$work/before" "$main/data/B" "$work/p" "$1" "$marker" "$work/db.conf.A"
    left=$(temps_in "$main/data/B")
    [[ -z $left ]] || problems+=("the next $1 left $left")
    problems=("${kept[@]}" "${problems[@]}")
}

if wanted kills; then
    say "--- killed at each system call (strace -e inject=SYSCALL:signal=SIGKILL:when=K)"
    for kind in post save delete; do
        trace "$kind"
        runs=0 bad_runs=() temp_runs=0
        # every system call of the run is the K-th call of its name
        declare -A seen=()
        while read -r name; do
            seen[$name]=$((${seen[$name]:-0} + 1))
            k=${seen[$name]}
            # (the exec that starts the program comes before strace can inject)
            [[ $name == execve && $k == 1 ]] && continue
            reset_board
            request_of "$kind" "K$runs"
            runner=(strace -qq -o /dev/null "${strace_user[@]}" -e "inject=$name:signal=SIGKILL:when=$k")
            cgi "$main" "$work/p" "$q" "$b"
            reset_runner
            consistent "$pristine" "$main/data/B" "$kind" "K$runs" "$work/db.conf.A"
            # (strace ends with the signal that ended the program)
            ((rc == 137)) || problems+=("the run was not killed (exit status $rc)")
            if ((temps)); then
                temp_runs=$((temp_runs + 1))
                # the next post removes what any of them left
                leftovers_removed post
            fi
            ((${#problems[@]})) && bad_runs+=("killed at $name #$k: ${problems[*]}")
            runs=$((runs + 1))
        done < <(sed 's/(.*//' "$work/calls.$kind")
        unset seen
        if ((${#bad_runs[@]} == 0)); then
            ok "a $kind killed at each of its $runs system calls (each run ended by SIGKILL) leaves a consistent board"
        else
            bad "a $kind killed at each of its $runs system calls leaves a consistent board" "${bad_runs[@]:0:10}"
        fi
        ((temp_runs)) && note "$temp_runs of the $runs killed ${kind}s left a file no reader takes for data; the next post removed it"
    done

    # Random moments, on one board that keeps changing: posts and saves of two
    # different settings, each killed after a random delay of up to twice the
    # time an undisturbed run takes.
    start=$(date +%s%N)
    for i in 1 2 3 4 5; do
        reset_board
        cgi "$main" "$work/p" "db=B&mode=writesave" "$(post_body "T$i")"
    done
    span=$((($(date +%s%N) - start) / 5 / 1000))  # microseconds per run
    ((span < 1000)) && span=1000
    reset_board
    bad_runs=() kills=0
    for i in $(seq 1 80); do
        rm -rf "$work/before" && cp -a "$main/data/B" "$work/before"
        delay=$((RANDOM * 32768 + RANDOM))
        delay=$((delay % (2 * span)))
        t=$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))
        runner=(timeout -s KILL "$t" "${as_user[@]}")
        if ((i % 3 == 0)); then
            v=$([[ $((i % 2)) == 0 ]] && echo A || echo B)
            cgi "$main" "$work/p" "" "$(save_body "$password" "Settings+$v")"
            consistent "$work/before" "$main/data/B" save "" "$work/db.conf.$v"
        else
            cgi "$main" "$work/p" "db=B&mode=writesave" "$(post_body "R$i")"
            consistent "$work/before" "$main/data/B" post "R$i"
        fi
        reset_runner
        # each run ended by the signal, or whole
        if ((rc == 137)); then
            kills=$((kills + 1))
        elif ((rc != 0)) || ! is_list_page "$work/p"; then
            problems+=("neither killed nor whole: $(page_says "$work/p")")
        fi
        ((${#problems[@]})) && bad_runs+=("run $i (delay ${t}s, exit $rc): ${problems[*]}")
    done
    ((kills)) || bad_runs+=("no run was killed: the delays never reached into a run")
    if ((${#bad_runs[@]} == 0)); then
        ok "80 posts and saves killed after random delays (0..$((2 * span)) µs, $kills ended by SIGKILL, the others whole) leave a consistent board"
    else
        bad "posts and saves killed after random delays leave a consistent board" "${bad_runs[@]:0:10}"
    fi
    left=$(temps_in "$main/data/B")
    problems=()
    leftovers_removed save
    leftovers_removed post
    if ((${#problems[@]} == 0)); then
        ok "what the randomly killed runs left (${left:-nothing}) is gone after the next save and post"
    else
        bad "what the randomly killed runs left ($left) is gone after the next save and post" "${problems[@]}"
    fi
fi

# --- each file operation on the board failing in turn --------------------------------------
# A failing close is not injected on the board's lock file: the kernel always
# releases a descriptor, even when close reports an error, while an injected
# failure skips the call and would leave the board's lock held.
declare -A errno_of=([openat]=EACCES [read]=EIO [write]=ENOSPC [pwrite64]=ENOSPC [fchmod]=EPERM
    [fdatasync]=EIO [fsync]=EIO [close]=EIO [rename]=EIO [fcntl]=ENOLCK [unlink]=EIO [link]=EIO
    [linkat]=EIO [ftruncate]=EIO [unlinkat]=EIO [renameat]=EIO [renameat2]=EIO [mkdirat]=EIO)
# injectable CALL: whether CALL (a line of a trace) works on the board and
# gets an injected failure.
injectable() {
    local name=${1%%(*}
    [[ -n ${errno_of[$name]:-} && $1 == *data/* ]] || return 1
    [[ $name == close && $1 =~ data/B/[.]lock\> ]] && return 1
    return 0
}
if wanted injection; then
    say "--- each operation on the board failing in turn (strace -e inject=SYSCALL:error=ERRNO:when=K)"
    for kind in post save delete; do
        trace "$kind"
        declare -A seen=()
        cases=0 bad_cases=() summary=()
        while IFS= read -r call; do
            name=${call%%(*}
            seen[$name]=$((${seen[$name]:-0} + 1))
            k=${seen[$name]}
            injectable "$call" || continue
            # the file the call works on, for the report
            file=$(grep -o 'data/[^">]*' <<< "$call" | head -n 1)
            reset_board
            request_of "$kind" "F$cases"
            runner=(strace -qq -o /dev/null "${strace_user[@]}" -e "inject=$name:error=${errno_of[$name]}:when=$k")
            cgi "$main" "$work/p" "$q" "$b"
            reset_runner
            # (a failed flush of the directory comes after the change it flushes)
            outcome "$pristine" "$main/data/B" "$work/p" "$kind" "F$cases" "$work/db.conf.A" \
                "$([[ $name == fsync ]] && echo flush)"
            cases=$((cases + 1))
            summary+=("$name #$k ($file) ${errno_of[$name]}: $result")
            if ((${#problems[@]})); then
                bad_cases+=("$name #$k on $file failing with ${errno_of[$name]} ($(page_says "$work/p")): ${problems[*]}")
            fi
        done < "$work/calls.$kind"
        unset seen
        for line in "${summary[@]}"; do say "       $kind: $line"; done
        if ((${#bad_cases[@]} == 0)); then
            ok "a $kind with each of its $cases operations on the board failing: its error page and the board unchanged, or the whole page with the $kind stored"
        else
            bad "a $kind with each of its $cases operations on the board failing: error page and board unchanged, or whole page and $kind stored" "${bad_cases[@]}"
        fi
    done
fi

# --- a second failure on the error path of a first one ---------------------------------------
# A first failure sends a run down an error path that changes the board again
# (taking a post's article back, removing a save's unrenamed file); each board
# call on that path, in a trace of the run with the first failure, then fails
# too. Two failures of one system call are one expression (when=K1..K2+STEP).
if wanted errorpaths; then
    say "--- a second failure on each call of an error path"
    # kind | system call | the file it works on | errno: the first failure
    while IFS='|' read -r kind first_name first_file first_errno; do
        # the first failure: the first call of that name on that file
        trace "$kind"
        k1=$(awk -v n="$first_name" -v f="$first_file" '
            { name = $0; sub(/\(.*/, "", name) }
            name == n { k++; if (index($0, f)) { print k; exit } }' "$work/calls.$kind")
        if [[ -z $k1 ]]; then
            bad "$kind: a first failure of $first_name on $first_file" "no such call in an undisturbed $kind"
            continue
        fi
        first=(-e "inject=$first_name:error=$first_errno:when=$k1")
        trace "$kind" "${first[@]}"
        declare -A seen=()
        cases=0 bad_cases=() summary=() after=
        while IFS= read -r call; do
            name=${call%%(*}
            seen[$name]=$((${seen[$name]:-0} + 1))
            k=${seen[$name]}
            # the calls after the first failure only: its error path
            if [[ -z $after ]]; then
                [[ $name == "$first_name" && $k == "$k1" ]] && after=1
                continue
            fi
            injectable "$call" || continue
            file=$(grep -o 'data/[^">]*' <<< "$call" | head -n 1)
            if [[ $name == "$first_name" ]]; then
                second=(-e "inject=$name:error=${errno_of[$name]}:when=$k1..$k+$((k - k1))")
            else
                second=("${first[@]}" -e "inject=$name:error=${errno_of[$name]}:when=$k")
            fi
            reset_board
            request_of "$kind" "E$cases"
            runner=(strace -qq -o /dev/null "${strace_user[@]}" "${second[@]}")
            cgi "$main" "$work/p" "$q" "$b"
            reset_runner
            if is_error_page "$work/p" && ((rc == 1)); then
                consistent "$pristine" "$main/data/B" "$kind" "E$cases" "$work/db.conf.A"
                result="error page, board $state"
                ((temps)) && result+=" (left: $(temps_in "$main/data/B"))"
            else
                problems=("not the error page: $(page_says "$work/p")")
                result=$(page_says "$work/p")
            fi
            cases=$((cases + 1))
            summary+=("then $name #$k ($file) ${errno_of[$name]}: $result")
            ((${#problems[@]})) && bad_cases+=("then $name #$k on $file failing: ${problems[*]}")
        done < "$work/calls.$kind"
        unset seen
        for line in "${summary[@]}"; do say "       $kind, $first_name on $first_file $first_errno: $line"; done
        what="a $kind whose $first_name on $first_file fails, with each of the $cases board calls of its error path failing too"
        if ((cases == 0)); then
            bad "$what" "no board call after the first failure"
        elif ((${#bad_cases[@]} == 0)); then
            ok "$what: the error page, the board old or new, lastnum.conf never past a missing article"
        else
            bad "$what" "${bad_cases[@]}"
        fi
    done << END
post|pwrite64|lastnum.conf|ENOSPC
post|fdatasync|lastnum.conf|EIO
post|fsync|data/B>|EIO
save|renameat|db.conf.new|EIO
END
fi

# --- the flushes of a change, in their order ----------------------------------------------------
# Whether a change lasts through a power failure cannot be seen on a disk that
# keeps running; the order of the calls can: each name a change makes or
# removes is flushed with its directory (fsync on the directory) after the
# change and before the next step that relies on it: before lastnum.conf
# points at a new article, and before the page says the change is done.
# in_order CALLS PATTERN...: the lines of the trace CALLS match the extended
# regular expressions PATTERN, in this order (other lines between them).
in_order() {
    local calls=$1
    shift
    awk -v pats="$(printf '%s\n' "$@")" '
        BEGIN { n = split(pats, p, "\n"); i = 1 }
        i <= n && $0 ~ p[i] { i++ }
        END { exit !(i > n) }' "$calls"
}
if wanted flushes; then
    say "--- the flushes of a change, in their order (strace -y)"
    # what | the board (plain; moderated; held: moderated, holding article 4
    # of an undisturbed post) | query | body | the calls in their order, one a
    # word: dir:D the flush of data/B (and D below it), counter the write of
    # lastnum.conf, page the page's first write, else a pattern
    while IFS='|' read -r what board query body order; do
        reset_board
        [[ $board == plain ]] || printf 'Moderate=on\n' > "$main/data/B/guard.conf"
        if [[ $board == held ]]; then
            cgi "$main" "$work/p" "db=B&mode=writesave" "$(post_body H4)"
            [[ -e $main/data/B/held/4.dat ]] || bad "a post to a moderated board is held" "$(page_says "$work/p")"
        fi
        read -r -a pats <<< "$order"
        for i in "${!pats[@]}"; do
            case ${pats[$i]} in
                dir:*) pats[i]="^fsync[(][0-9]+<[^>]*/data/B${pats[$i]#dir:}>[)] = 0" ;;
                counter) pats[i]='^pwrite64[(][0-9]+<[^>]*/data/B/lastnum.conf>' ;;
                page) pats[i]='^write[(]1<' ;;
            esac
        done
        trace_run order "$query" "$body"
        if ((rc != 0)) || ! grep -a -q -F -e '<!-- listtail template -->' -e 'Held articles' "$work/p"; then
            bad "$what" "not the page of a change made: $(page_says "$work/p")"
        elif in_order "$work/calls.order" "${pats[@]}"; then
            ok "$what"
        else
            bad "$what" "expected in this order: $order" "$(grep -E '^(openat.*O_CREAT|unlink|rename|fsync|fdatasync|pwrite64|write[(]1<)' "$work/calls.order" |
                cut -c1-110 | tail -n 25)"
        fi
    done << EOF
a post: the article's name flushed before lastnum.conf points at it|plain|db=B&mode=writesave|$(post_body O1)|^openat[(][0-9]+<[^>]*/data/B>,..4[.]dat..*O_CREAT ^fdatasync[(][0-9]+<[^>]*/4[.]dat> dir: counter ^fdatasync[(][0-9]+<[^>]*/lastnum[.]conf> page
a held post: held/ flushed before lastnum.conf points at the article|moderated|db=B&mode=writesave|$(post_body O2)|^openat[(][0-9]+<[^>]*/data/B/held>,..4[.]dat..*O_CREAT ^fdatasync[(][0-9]+<[^>]*/4[.]dat> dir:/held counter page
a deletion of a listed article: flushed before the page|plain||db=B&mode=delete&Num=2&password=$password|^unlinkat[(][0-9]+<[^>]*/data/B>,..2[.]dat. dir: page
a deletion of a held article: held/ flushed before the page|held||db=B&mode=delete&Num=4&password=$password|^unlinkat[(][0-9]+<[^>]*/data/B/held>,..4[.]dat. dir:/held page
a rejection on the held-articles page: held/ flushed before the page|held||db=B&mode=held&action=reject&Num=4&password=$password|^unlinkat[(][0-9]+<[^>]*/data/B/held>,..4[.]dat. dir:/held page
an approval: both directories flushed before the page|held||db=B&mode=held&action=approve&Num=4&password=$password|^renameat2?[(][0-9]+<[^>]*/data/B/held>,..4[.]dat. dir: dir:/held page
a save of the settings: flushed before the page|plain||$(save_body "$password" Settings+A)|^renameat2?[(][0-9]+<[^>]*/data/B>,..db[.]conf[.]new. dir: page
EOF
fi

# --- locks that cannot be taken --------------------------------------------------------------
# posts N FAILING: N simultaneous posts; those whose index matches the pattern
# FAILING run with every lock call failing. Pages in $work/lp.I, exit statuses in
# $work/lrc.I.
posts() {
    local n=$1 failing=$2 i
    local pids=()
    for ((i = 1; i <= n; i++)); do
        (
            # shellcheck disable=SC2053 # a pattern on purpose
            if [[ $i == $failing ]]; then
                runner=(strace -qq -o /dev/null "${strace_user[@]}" -e "inject=flock,fcntl:error=ENOLCK")
            fi
            cgi "$main" "$work/lp.$i" "db=B&mode=writesave" "$(post_body "P$i")"
            echo "$rc" > "$work/lrc.$i"
        ) &
        pids+=($!)
    done
    wait "${pids[@]}"
}
# check_posts N WHAT: every post refused (its error page, its marker nowhere)
# or stored (the list page, its marker in exactly one article); lastnum.conf
# advanced by the stored ones, with no gap.
check_posts() {
    local n=$1 what=$2 i stored=0 refused=0 found L0 L status
    problems=()
    L0=$(cat "$pristine/lastnum.conf")
    for ((i = 1; i <= n; i++)); do
        found=$(grep -l -a -x "query-text2=end P$i" "$main/data/B"/*.dat 2> /dev/null | wc -l)
        status=$(cat "$work/lrc.$i")
        if [[ $status == 0 ]] && is_list_page "$work/lp.$i"; then
            stored=$((stored + 1))
            ((found == 1)) || problems+=("post $i was acknowledged but is in $found articles")
        elif [[ $status == 1 ]] && error_is "$work/lp.$i" "$E_COUNTER"; then
            refused=$((refused + 1))
            ((found == 0)) || problems+=("post $i was refused but is stored")
        else
            problems+=("post $i: exit status $status, $(rc=$status page_says "$work/lp.$i")")
        fi
    done
    L=$(cat "$main/data/B/lastnum.conf")
    ((L == L0 + stored)) || problems+=("$stored posts acknowledged, lastnum.conf went from $L0 to $L")
    for ((i = L0 + 1; i <= L; i++)); do
        [[ -e $main/data/B/$i.dat ]] || problems+=("article $i is missing")
    done
    [[ -z $(temps_in "$main/data/B") ]] || problems+=("left: $(temps_in "$main/data/B")")
    if ((${#problems[@]} == 0)); then
        ok "$what: $refused refused, $stored stored, none acknowledged and lost"
    else
        bad "$what" "${problems[@]:0:10}"
    fi
}
# lock_calls NAME WHAT LOCK-FILE BYTE: the lock calls in the trace NAME (from
# trace_run): the lock file opened read-write, every lock an open-file-
# description lock of byte BYTE on that regular file, no flock at all.
lock_calls() {
    local name=$1 what=$2 file=$3 byte=$4 calls=$work/calls.$1 locks call
    problems=()
    # (opened by its whole name, or by its last name from its folder)
    local dir=${file%/*} base=${file##*/}
    grep -q -E "^openat[(].*(${file//./[.]}\"|${dir//./[.]}>, \"${base//./[.]}\").*O_RDWR" "$calls" ||
        problems+=("no read-write open of $file: $(grep -F "$file" "$calls" | head -n 2 | tr '\n' ' ')")
    grep -q -E '^flock[(]' "$calls" && problems+=("a flock call: $(grep -E '^flock[(]' "$calls" | head -n 1)")
    locks=$(grep -E '^fcntl[(].*F_(OFD_)?SETLKW?' "$calls")
    [[ -n $locks ]] || problems+=("no lock call")
    while IFS= read -r call; do
        [[ -z $call ]] && continue
        [[ $call == *"${file}>"*F_OFD_SETLK* && $call == *"l_type=F_WRLCK"* && $call == *"l_start=$byte,"* ]] ||
            problems+=("not an exclusive lock of byte $byte of $file: $call")
    done <<< "$locks"
    [[ -f $main/$file && ! -L $main/$file ]] || problems+=("$file is not a regular file")
    if ((${#problems[@]} == 0)); then
        ok "$what: locked on the regular file $file (byte $byte), opened read-write; no flock"
    else
        bad "$what: locked on the regular file $file, opened read-write" "${problems[@]:0:5}"
    fi
}

if wanted locks; then
    say "--- the lock calls (strace -y -e trace=openat,fcntl,flock)"
    reset_board
    request_of post LC
    trace_run lockpost "$q" "$b" -e trace=openat,fcntl,flock
    # (its list page then takes the counter's byte)
    grep -v 'l_start=1,' "$work/calls.lockpost" > "$work/calls.lockpost0"
    mv "$work/calls.lockpost0" "$work/calls.lockpost"
    lock_calls lockpost "a post" data/B/.lock 0
    trace_run lockview "db=B" "" -e trace=openat,fcntl,flock
    lock_calls lockview "a list view (the access counter)" data/B/.lock 1
    rm -f "$main/data/.gate/B.lock"
    trace_run lockgate "db=B&mode=admin" "password=wrong" -e trace=openat,fcntl,flock
    grep -v 'data/B/[.]lock' "$work/calls.lockgate" > "$work/calls.lockgate0"
    mv "$work/calls.lockgate0" "$work/calls.lockgate"
    lock_calls lockgate "a password check (the gate)" data/.gate/B.lock 0

    say "--- calls interrupted every time (strace -e inject=SYSCALLS:error=EINTR)"
    # A run that retried without end would be killed after a minute (exit 137).
    while IFS='|' read -r what calls query body want; do
        reset_board
        runner=(strace -qq -o /dev/null "${strace_user[@]}" -e "inject=$calls:error=EINTR")
        cgi "$main" "$work/p" "$query" "$body"
        reset_runner
        good=
        case $want in
            list)
                want="the list page with the count as it stands"
                ((rc == 0)) && is_list_page "$work/p" && [[ $(access_of "$work/p") == "$(cat "$pristine/count.conf")" ]] && good=1
                ;;
            ends)
                # (its page cannot be written either)
                want="the run ends"
                ((rc != 137)) && good=1
                ;;
            *) ((rc == 1)) && error_is "$work/p" "$want" && good=1 ;;
        esac
        if [[ -n $good && $(snap "$pristine") == "$(snap "$main/data/B")" ]]; then
            ok "$what, every $calls call interrupted: $want, the board unchanged"
        else
            bad "$what, every $calls call interrupted: $want, the board unchanged" "$(page_says "$work/p")" \
                "$(diff <(snap "$pristine") <(snap "$main/data/B") | grep '^[<>]' | tr '\n' ' ' | head -c 300)"
        fi
    done << EOF
a post|flock,fcntl|db=B&mode=writesave|$(post_body I1)|$E_COUNTER
a save of the settings|flock,fcntl||$(save_body "$password" Settings+A)|$E_COUNTER
a deletion|flock,fcntl||db=B&mode=delete&Num=2&password=$password|$E_COUNTER
a list view|flock,fcntl|db=B||list
a post|write,pwrite64|db=B&mode=writesave|$(post_body I2)|ends
a list view|write,pwrite64|db=B||ends
EOF

    say "--- list views while a post's flushes take seconds (strace -e inject=fdatasync,fsync:delay_exit=1500000)"
    reset_board
    views=6
    count0=$(cat "$pristine/count.conf")
    rm -f "$work"/view.* "$work"/slowpost*
    (
        runner=(strace -qq -f -o /dev/null "${strace_user[@]}" -e "inject=fdatasync,fsync:delay_exit=1500000")
        cgi "$main" "$work/slowpost" "db=B&mode=writesave" "$(post_body S1)"
        echo "$rc" > "$work/slowpost.rc"
    ) &
    slow=$!
    # The post holds the board's lock from before its article is written
    # until its counter is flushed: once the article has its name, the
    # board's folder is flushed (seconds) before lastnum.conf says 4. A view
    # that waited for the lock comes back after that.
    for ((i = 0; i < 500; i++)); do
        [[ -e $main/data/B/4.dat ]] && break
        sleep 0.02
    done
    pids=()
    for ((i = 1; i <= views; i++)); do
        (
            cgi "$main" "$work/view.$i" "db=B"
            echo "$rc" > "$work/view.$i.rc"
            [[ $(cat "$main/data/B/lastnum.conf") == 3 ]] && touch "$work/view.$i.first"
        ) &
        pids+=($!)
    done
    wait "${pids[@]}"
    wait "$slow"
    problems=()
    [[ -e $main/data/B/4.dat ]] || problems+=("the post never wrote its article")
    if [[ $(cat "$work/slowpost.rc") != 0 ]] || ! is_list_page "$work/slowpost"; then
        problems+=("the post: $(rc=$(cat "$work/slowpost.rc") page_says "$work/slowpost")")
    fi
    counts=("$(access_of "$work/slowpost")")
    for ((i = 1; i <= views; i++)); do
        [[ -e $work/view.$i.first ]] || problems+=("view $i came back only once the post had counted its article")
        if [[ $(cat "$work/view.$i.rc") != 0 ]] || ! is_list_page "$work/view.$i"; then
            problems+=("view $i: $(page_says "$work/view.$i")")
        fi
        counts+=("$(access_of "$work/view.$i")")
    done
    expected=$(seq $((count0 + 1)) $((count0 + views + 1)) | tr '\n' ' ')
    got=$(printf '%s\n' "${counts[@]}" | sort -n | tr '\n' ' ')
    [[ $got == "$expected" ]] || problems+=("counts seen: $got; expected $expected")
    [[ $(cat "$main/data/B/count.conf") == $((count0 + views + 1)) ]] ||
        problems+=("count.conf: $(cat "$main/data/B/count.conf")")
    if ((${#problems[@]} == 0)); then
        ok "$views list views during a post's slow flushes came back without waiting for it, each counted once"
    else
        bad "$views list views during a post's slow flushes came back without waiting for it, each counted once" \
            "${problems[@]:0:8}"
    fi

    say "--- simultaneous posts on a file system whose locks fail (strace -e inject=flock,fcntl:error=ENOLCK)"
    reset_board
    posts 40 '*'
    check_posts 40 "40 simultaneous posts, every lock failing"
    if [[ $(snap "$pristine") == "$(snap "$main/data/B")" ]]; then
        ok "the board is unchanged after 40 refused posts"
    else
        bad "the board is unchanged after 40 refused posts" \
            "$(diff <(snap "$pristine") <(snap "$main/data/B") | grep '^[<>]' | tr '\n' ' ' | head -c 300)"
    fi
    reset_board
    posts 40 '*[13579]'
    check_posts 40 "40 simultaneous posts, the odd ones' locks failing"
fi

# --- held posts and approvals killed at each system call --------------------------------------
# held_numbers PAGE: the article numbers a page lists, newest first.
held_numbers() { grep -a -o '<!-- Physical number [0-9]* -->' "$1" | tr -dc '0-9 \n' | awk '{print $1}' | tr '\n' ' '; }
# moderated_board [HELD]: the starting board, moderated; with HELD, holding
# article 4 from an undisturbed post (marker H4).
moderated_board() {
    reset_board
    printf 'Moderate=on\n' > "$main/data/B/guard.conf"
    chown "$user:$group" "$main/data/B/guard.conf"
    if [[ -n ${1:-} ]]; then
        cgi "$main" "$work/p" "db=B&mode=writesave" "$(post_body H4)"
        [[ -e $main/data/B/held/4.dat ]] || problems+=("a post to the moderated board is held: $(page_says "$work/p")")
    fi
}
held_page() { cgi "$main" "$work/hp" "" "db=B&mode=held&password=$password"; }
approve() { cgi "$main" "$work/ap" "" "db=B&mode=held&action=approve&Num=$1&password=$password"; }
# marker_count MARKER: in how many article files (board and held/) a post's
# marker ends the last comment line.
marker_count() { cat "$main/data/B"/*.dat "$main/data/B"/held/*.dat 2> /dev/null | grep -a -c -x "query-text2=end $1"; }
# after_held_kill MARKER: the board after a held post (MARKER) or an approval
# of article 4 stopped anywhere; then the next post and its approval. Adds to
# $problems.
after_held_kill() {
    local marker=$1 L listed want n
    L=$(cat "$main/data/B/lastnum.conf")
    [[ $L == 3 || $L == 4 ]] || { problems+=("lastnum.conf is '$L'"); return; }
    for n in 1 2 3; do
        cmp -s "$pristine/$n.dat" "$main/data/B/$n.dat" || problems+=("$n.dat changed")
    done
    # acknowledged: held/4 or 4.dat with its marker; else neither is anybody's
    if ((L == 4)); then
        [[ $(cat "$main/data/B/held/4.dat" "$main/data/B/4.dat" 2> /dev/null | grep -a -c -x "query-text2=end $marker") == 1 ]] ||
            problems+=("lastnum.conf says 4 but article 4 is not whole once")
    fi
    held_page
    listed=$(held_numbers "$work/hp")
    want=
    ((L == 4)) && [[ -e $main/data/B/held/4.dat ]] && want="4 "
    [[ $listed == "$want" ]] || problems+=("the held page lists '${listed}', expected '${want}'")
    approve 4
    if [[ -n $want ]]; then
        ((rc == 0)) && ! is_error_page "$work/ap" || problems+=("approving 4: $(page_says "$work/ap")")
    elif ((L == 3)); then
        error_is "$work/ap" "There is no held article number 4." || problems+=("approving the leftover 4: $(page_says "$work/ap")")
        [[ ! -e $main/data/B/4.dat ]] || problems+=("the leftover 4 was put in place")
    fi
    # the next post takes the next number with its own article, and its approval lists it
    n=$((L + 1))
    cgi "$main" "$work/p" "db=B&mode=writesave" "$(post_body "N$marker")"
    [[ $(cat "$main/data/B/lastnum.conf") == "$n" ]] || problems+=("the next post: lastnum.conf $(cat "$main/data/B/lastnum.conf"), expected $n")
    grep -a -q -x "query-text2=end N$marker" "$main/data/B/held/$n.dat" 2> /dev/null ||
        problems+=("the next post is not held/$n.dat: $(page_says "$work/p")")
    approve "$n"
    ((rc == 0)) && ! is_error_page "$work/ap" || problems+=("approving $n: $(page_says "$work/ap")")
    cgi "$main" "$work/lp" "db=B"
    listed=$(held_numbers "$work/lp")
    if ((L == 4)); then want="5 4 3 2 1 "; else want="4 3 2 1 "; fi
    [[ $listed == "$want" ]] || problems+=("the list page after the approvals: '$listed', expected '$want'")
    [[ $(marker_count "N$marker") == 1 ]] || problems+=("the next post is stored $(marker_count "N$marker") times")
    ((L == 3)) && [[ $(marker_count "$marker") != 0 ]] && problems+=("the killed post's article is still there")
    [[ -z $(temps_in "$main/data/B") ]] || problems+=("left: $(temps_in "$main/data/B")")
}
if wanted held; then
    say "--- a held post and an approval killed at each system call"
    for kind in heldpost approval; do
        problems=()
        moderated_board "$([[ $kind == approval ]] && echo held)"
        if [[ $kind == heldpost ]]; then
            q="db=B&mode=writesave" b=$(post_body HT)
        else
            q="" b="db=B&mode=held&action=approve&Num=4&password=$password"
        fi
        trace_run "$kind" "$q" "$b"
        runs=0 bad_runs=()
        declare -A seen=()
        while read -r name; do
            seen[$name]=$((${seen[$name]:-0} + 1))
            k=${seen[$name]}
            [[ $name == execve && $k == 1 ]] && continue
            problems=()
            moderated_board "$([[ $kind == approval ]] && echo held)"
            marker="K$runs"
            [[ $kind == heldpost ]] && b=$(post_body "$marker")
            [[ $kind == approval ]] && marker=H4
            runner=(strace -qq -o /dev/null "${strace_user[@]}" -e "inject=$name:signal=SIGKILL:when=$k")
            cgi "$main" "$work/p" "$q" "$b"
            reset_runner
            ((rc == 137)) || problems+=("the run was not killed (exit status $rc)")
            after_held_kill "$marker"
            ((${#problems[@]})) && bad_runs+=("killed at $name #$k: ${problems[*]}")
            runs=$((runs + 1))
        done < <(sed 's/(.*//' "$work/calls.$kind")
        unset seen
        what=$([[ $kind == heldpost ]] && echo "a held post" || echo "an approval")
        if ((${#bad_runs[@]} == 0)); then
            ok "$what killed at each of its $runs system calls: the held page lists only what was acknowledged, the next post and its approval work"
        else
            bad "$what killed at each of its $runs system calls" "${bad_runs[@]:0:10}"
        fi
    done
fi

# --- an import killed at each system call -------------------------------------------------
inkly=$build/tools/inkly/inkly
# the batch: three articles, the last one held, each ending with its marker
import_article() { printf 'time-year=2026\ntime-mon=1\ntime-day=2\ntime-hour=3\ntime-min=4\nremote-addr=10.0.0.1\nremote-host=\nquery-name=Imported\nquery-text1=line one\nquery-text2=end %s\n' "$1"; }
json_text() { awk 'BEGIN { ORS = "" } { gsub(/\\/, "\\\\"); gsub(/"/, "\\\""); print $0 "\\n" }'; }
# inkly_as ARGS...: the operator's command as the program's user.
inkly_as() {
    (cd / && "${runner[@]}" "$inkly" "$@" > "$work/inkly.out" 2>&1) 2>> "$work/shell.log"
    irc=$?
}
# after_import_kill: the board after an import of the batch stopped anywhere:
# the whole batch counted or none of it; repair and the import again.
after_import_kill() {
    local L m n listed
    L=$(cat "$main/data/B/lastnum.conf")
    [[ $L == 3 || $L == 6 ]] || { problems+=("lastnum.conf is '$L': part of the batch counted"); return; }
    for n in 1 2 3; do
        cmp -s "$pristine/$n.dat" "$main/data/B/$n.dat" || problems+=("$n.dat changed")
    done
    cgi "$main" "$work/p" "db=B"
    listed=$(held_numbers "$work/p")
    held_page
    if ((L == 3)); then
        [[ $listed == "3 2 1 " ]] || problems+=("the list page shows '$listed' of a batch never counted")
        [[ -z $(held_numbers "$work/hp") ]] || problems+=("the held page lists '$(held_numbers "$work/hp")' of a batch never counted")
    else
        [[ $listed == "5 4 3 2 1 " && $(held_numbers "$work/hp") == "6 " ]] ||
            problems+=("the counted batch: list '$listed', held '$(held_numbers "$work/hp")'")
    fi
    inkly_as check "$main" B --repair
    ((irc == 0)) || problems+=("check --repair: exit $irc: $(tr '\n' ' ' < "$work/inkly.out" | head -c 300)")
    inkly_as check "$main" B
    ((irc == 0)) || problems+=("check after the repair: exit $irc: $(tr '\n' ' ' < "$work/inkly.out" | head -c 300)")
    if ((L == 3)); then
        inkly_as import "$main" B "$work/batch.jsonl"
        ((irc == 0)) || problems+=("the import again: exit $irc: $(tr '\n' ' ' < "$work/inkly.out" | head -c 300)")
    fi
    for m in I1 I2 I3; do
        [[ $(marker_count "$m") == 1 ]] || problems+=("article $m stored $(marker_count "$m") times")
    done
    [[ $(cat "$main/data/B/lastnum.conf") == 6 ]] || problems+=("lastnum.conf $(cat "$main/data/B/lastnum.conf") after the import")
    [[ -z $(find "$main/data/B" -name '.import.*') ]] || problems+=("a staging folder is left")
}
if wanted imports; then
    say "--- an import killed at each system call"
    {
        printf '{"type":"settings","board":"B"}\n'
        for m in I1 I2 I3; do
            held=
            [[ $m == I3 ]] && held=',"held":true'
            printf '{"type":"article","number":1%s,"file":"%s"}\n' "$held" "$(import_article "$m" | json_text)"
        done
    } > "$work/batch.jsonl"
    chmod 644 "$work/batch.jsonl"
    chmod 755 "$work"
    reset_board
    runner=(strace -qq -o "$work/trace.import" "${strace_user[@]}")
    inkly_as import "$main" B "$work/batch.jsonl"
    reset_runner
    grep -E '^[a-z_0-9]+\(' "$work/trace.import" > "$work/calls.import"
    if ((irc != 0)) || [[ $(cat "$main/data/B/lastnum.conf") != 6 ]]; then
        bad "an undisturbed import of the batch" "exit $irc: $(cat "$work/inkly.out")"
    else
        runs=0 bad_runs=()
        declare -A seen=()
        while read -r name; do
            seen[$name]=$((${seen[$name]:-0} + 1))
            k=${seen[$name]}
            [[ $name == execve && $k == 1 ]] && continue
            problems=()
            reset_board
            runner=(strace -qq -o /dev/null "${strace_user[@]}" -e "inject=$name:signal=SIGKILL:when=$k")
            inkly_as import "$main" B "$work/batch.jsonl"
            reset_runner
            ((irc == 137)) || problems+=("the run was not killed (exit status $irc)")
            after_import_kill
            ((${#problems[@]})) && bad_runs+=("killed at $name #$k: ${problems[*]}")
            runs=$((runs + 1))
        done < <(sed 's/(.*//' "$work/calls.import")
        unset seen
        if ((${#bad_runs[@]} == 0)); then
            ok "an import killed at each of its $runs system calls: the whole batch or none of it, check --repair leaves a clean board, the import again stores each article once"
        else
            bad "an import killed at each of its $runs system calls" "${bad_runs[@]:0:10}"
        fi
    fi
fi

finish
