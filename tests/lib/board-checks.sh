# shellcheck shell=bash
# shellcheck disable=SC2154 # $board, $data, $inst, $pages, $password and the result arrays are the caller's
# What the load tests (tests/load, tests/scaling) share: their start with the
# load client compiled, requests whose page is kept, the board set up through
# the admin form and seeded with 20 articles, and the checks, after the load,
# of the board on disk and of the access counter.
#
#   . "$repo/tests/lib/system.sh"
#   . "$repo/tests/lib/board-checks.sh"
#
# Only functions are defined here. They read the caller's $board, $data (the
# board's folder), $inst (the installation), $pages (where every page is
# kept) and $password, and report through ok/bad/check.

_board_checks_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# load_test_program BUILD_DIR: the start of a load test's script: $build and
# $program (the guestbook built there, or the test fails), the system folders
# on PATH (the servers live there), / as the folder, and say.
load_test_program() {
    (($# >= 1)) || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
    build=$(cd "$1" && pwd) || exit 2
    program=$build/InklyGuestbook.cgi
    [[ -x $program ]] || { echo "no program at $program"; echo "0 passed, 1 failed"; exit 1; }
    export PATH=$PATH:/usr/sbin:/sbin
    cd / || exit 1
}
say() { printf '%s\n' "$*"; }

# load_test_start NAME: what a load test starts with once its packages are
# there: a C++ compiler ($CXX, or c++; none ends the test as skipped), the
# servers' user (test_user), the folder $work (work_dir NAME) and $client, the
# load client (tests/load/load_client.cpp) compiled in it. A compile that
# fails fails the test.
load_test_start() {
    local cxx=${CXX:-c++}
    if ! command -v "$cxx" > /dev/null; then
        printf '%s\n' "no C++ compiler ($cxx); skipping" "0 passed, 0 failed, 1 skipped"
        exit 77
    fi
    test_user
    work_dir "$1"
    client=$work/load_client
    if ! "$cxx" -std=c++20 -O2 -pthread -o "$client" "$_board_checks_lib/../load/load_client.cpp" 2> "$work/compile.log"; then
        bad "the load client compiles" "$(head -5 "$work/compile.log")"
        results_line
        exit 1
    fi
}

# send NAME CURL-ARGS...: one request; the page lands in $pages/NAME, the status in $code.
send() {
    local name=$1
    shift
    code=$(curl -s --max-time 30 -o "$pages/$name" -w '%{http_code}' "$@") || code=000
}
is_list_page() { grep -a -q 'Access : [0-9]' "$1" && grep -a -q -F '<!-- listtail template -->' "$1"; }
is_error_page() { grep -a -q -F 'Error !!!' "$1"; }

# setup_form MESSAGE: the admin form's fields for $board as a save sends them:
# the password $password, the board message MESSAGE (URL-encoded), no mail,
# all articles on one page.
setup_form() {
    printf '%s' "db=$board&mode=adminsave&cPassword=$password&cPassword2=$password&cMessage=$1&cHomeURL=&cHomeTarget=&cBackURL=&cBackTarget=&cLinkTarget=&cViewMode=0&cHTMLMode=false&cAdminName=Admin&cAdminEmail=admin%40example.com&cMailToAdmin=false&cTableWidth=600&cArticlesPerPage=0&cWriteName=must&cWriteSex=false&cWriteBirth=false&cWriteEmail=true&cWriteHomeURL=true&cWriteHomeTitle=false&cWritePhone=false&cWriteAddress=false&cWriteText=must"
}

# set_up_board MESSAGE URL TEXT [LOG]: the board set up through the admin
# save sent to URL (setup_form MESSAGE), which must answer with the list page
# and leave a db.conf with a password and no mail. Reports TEXT when it does;
# otherwise reports the failure (with the last lines of LOG, a server's error
# log) and returns 1.
set_up_board() {
    local message=$1 url=$2 text=$3 log=${4:-}
    send setup --data "$(setup_form "$message")" "$url"
    if [[ $code == 200 ]] && is_list_page "$pages/setup" && ! is_error_page "$pages/setup" &&
        grep -q '^Password=..' "$data/db.conf" && grep -qx 'MailToAdmin=false' "$data/db.conf"; then
        ok "$text"
        return 0
    fi
    bad "$text" "status $code" "$(tr '\n' ' ' < "$pages/setup" | head -c 400)" \
        ${log:+"$(tail -n 5 "$log" 2> /dev/null)"}
    return 1
}

# seed_articles TEXT URL...: 20 articles posted one after another, the first to
# the first URL, the next to the next and so on round; each must be stored
# under its number, 1.dat .. 20.dat, with its marker S<i>Z. Reports TEXT when
# all are; 1 at the first that is not.
seed_articles() {
    local text=$1 i url
    shift
    local -a urls=("$@")
    for i in $(seq -w 1 20); do
        url=${urls[(10#$i - 1) % ${#urls[@]}]}
        send "seed$i" --data "db=$board&mode=writesave&Name=Seed+S${i}Z&Text=seed+text+S${i}Z" "$url"
        if [[ $code != 200 ]] || ! is_list_page "$pages/seed$i" || is_error_page "$pages/seed$i" ||
            ! grep -q "S${i}Z" "$data/$((10#$i)).dat" 2> /dev/null; then
            bad "seed article $i stored as $((10#$i)).dat" "status $code" "$(tr '\n' ' ' < "$pages/seed$i" | head -c 300)"
            return 1
        fi
    done
    ok "$text"
}

# post_accepted MARKER RESPONSE: the post with MARKER got the list page
# RESPONSE. Adds it to $accepted and, when the page starts at the new
# article (its first article holds the marker), that article's number to
# post_number[MARKER]; otherwise to $post_page_bad.
post_accepted() {
    local marker=$1 resp=$2 first block
    accepted+=("$marker")
    first=$(grep -a -o -m 1 '<!-- Physical number [0-9]* -->' "$resp" | grep -o '[0-9]*')
    block=$(awk '/<!-- Physical number/{n++} n==1{print} n==1 && /<\/table>/{exit}' "$resp")
    if [[ -n $first ]] && grep -q -F "$marker" <<< "$block"; then
        # shellcheck disable=SC2004 # post_number is the caller's associative array
        post_number[$marker]=$first
    else
        post_page_bad+=("$marker (first article ${first:-none})")
    fi
}

# check_board MARKER KEY...: the board on disk after the load, the 20 seed
# articles deleted and the posts sent with markers MARKER (a basic regular
# expression, "P[0-9]*Q"; the comment's last line is "second line MARKER"):
#   - every post in $accepted is stored exactly once, under the number
#     post_number gives it, and none in $refused (MARKER or MARKER:DETAIL) is;
#     every article in $imported (markers of articles an import brought in at
#     the same time, when the caller sets it) is stored exactly once, and no
#     article file holds two markers;
#   - the seed articles are gone and the accepted posts' numbers differ;
#   - lastnum.conf counts the accepted posts (and the imported articles) and
#     the board holds exactly 21..that; with posts in $unanswered (no answer of the program, so
#     stored or not) only that the board holds lastnum.conf - 20 articles;
#   - every article file has the fields KEY... and ends with its whole last
#     comment line; no temporary file is left in data/; no kept page showed a
#     half-written article.
imported=()
check_board() {
    local marker=$1 f m r i k want numbers dups last stored total expected_files actual_files temps broken
    shift
    local -a keys=("$@") stored_bad=() ghost=() left=() incomplete=() shared=()
    local -A files_of=()  # marker -> the article files holding it
    for f in "$data"/*.dat; do
        [[ -e $f ]] || continue
        k=0
        while read -r m; do
            [[ -n $m ]] && files_of[$m]+="$(basename "$f") " && k=$((k + 1))
        done < <(grep -a -o "$marker\\|S[0-9]*Z" "$f" | sort -u)
        ((k <= 1)) || shared+=("$(basename "$f")")
    done
    check "no article file holds two articles' markers${shared[*]:+ (${shared[*]:0:5})}" [ "${#shared[@]}" = 0 ]
    if ((${#imported[@]})); then
        for m in "${imported[@]}"; do
            [[ ${files_of[$m]:-} =~ ^[0-9]+\.dat\ $ ]] || stored_bad+=("imported $m in [${files_of[$m]:-nowhere}]")
        done
    fi
    for m in "${accepted[@]}"; do
        want="${post_number[$m]:-?}.dat "
        [[ ${files_of[$m]:-} == "$want" ]] || stored_bad+=("$m in [${files_of[$m]:-nowhere}], page said $want")
    done
    if ((${#stored_bad[@]} == 0)); then
        ok "every accepted post is stored exactly once, as the article its page showed${imported[*]:+, and every imported article once}"
    else
        bad "every accepted post${imported[*]:+ and imported article} is stored exactly once" "${stored_bad[@]:0:10}"
    fi
    for r in "${refused[@]}"; do
        m=${r%%:*}
        [[ -n ${files_of[$m]:-} ]] && ghost+=("$m in ${files_of[$m]}")
    done
    check "no post the program refused left an article" [ "${#ghost[@]}" = 0 ]
    for i in $(seq -w 1 20); do
        [[ -e $data/$((10#$i)).dat || -n ${files_of[S${i}Z]:-} ]] && left+=("$i")
    done
    if ((${#left[@]} == 0)); then
        ok "the 20 deleted articles are gone"
    else
        bad "the 20 deleted articles are gone" "still there: ${left[*]}"
    fi

    numbers=$(printf '%s\n' "${post_number[@]}" | sort -n)
    dups=$(uniq -d <<< "$numbers" | tr '\n' ' ')
    check "the accepted posts got different numbers${dups:+ (shared: $dups)}" [ -z "$dups" ]
    last=$(tr -d '\n' < "$data/lastnum.conf" 2> /dev/null)
    total=$((20 + ${#accepted[@]} + ${#imported[@]}))
    if ((${#unanswered[@]} == 0)); then
        check "lastnum.conf ($last) equals the number of accepted posts and imported articles ($total)" [ "$last" = "$total" ]
        expected_files=$(seq 21 "$total" | sed 's/$/.dat/' | sort)
        actual_files=$(find "$data" -maxdepth 1 -name '*.dat' -printf '%f\n' | sort)
        check "the board holds exactly the articles 21..$total" [ "$expected_files" = "$actual_files" ]
    else
        stored=$(find "$data" -maxdepth 1 -name '*.dat' | wc -l)
        check "the board holds lastnum.conf - 20 articles ($last - 20 = $stored)" [ "$((last - 20))" = "$stored" ]
    fi
    for f in "$data"/*.dat; do
        [[ -e $f ]] || continue
        for k in "${keys[@]}"; do
            grep -a -q "^$k=" "$f" || { incomplete+=("$(basename "$f"): no $k"); break; }
        done
        # The line feed after the comment ends its last line: a whole article
        # ends with the second comment line, marker included, and a line feed.
        [[ $(tail -c 1 "$f" | od -An -c | tr -d ' ') == '\n' ]] &&
            tail -n 1 "$f" | grep -a -q -x "query-text2=second line $marker" ||
            incomplete+=("$(basename "$f"): does not end with the whole last comment line")
    done
    if ((${#incomplete[@]} == 0)); then
        ok "every article file is complete"
    else
        bad "every article file is complete" "${incomplete[@]:0:10}"
    fi
    temps=$(cd "$inst/data" && find . -name '*.??????' -o -name '*.new' | tr '\n' ' ')
    check "no temporary file is left in data/${temps:+ ($temps)}" [ -z "$temps" ]
    broken=$(grep -a -l -F 'This article is brocken' "$pages"/* 2> /dev/null | wc -l)
    check "no page showed a half-written article ($broken did)" [ "$broken" = 0 ]
}

# check_counter WORK: count.conf equals the list pages kept in $pages, and
# those showed the Access numbers 1..count.conf, each once (WORK: a folder for
# a scratch file).
check_counter() {
    local access=$1/access served=0 f count
    : > "$access"
    for f in "$pages"/*; do
        if is_list_page "$f" && ! is_error_page "$f"; then
            served=$((served + 1))
            grep -a -o 'Access : [0-9]*' "$f" | head -n 1 | awk '{print $3}' >> "$access"
        fi
    done
    count=$(tr -d '\n' < "$data/count.conf" 2> /dev/null)
    check "count.conf ($count) equals the number of list pages served ($served)" [ "$count" = "$served" ]
    if [[ $(sort -n "$access") == "$(seq 1 "$served")" ]]; then
        ok "the list pages showed the Access numbers 1..$served, each once"
    else
        bad "the list pages showed the Access numbers 1..$served, each once" \
            "repeated: $(sort -n "$access" | uniq -d | head -n 10 | tr '\n' ' ')"
    fi
}
