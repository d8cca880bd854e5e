#!/bin/bash
# The guestbook through real web servers, as a CGI program: lighttpd
# (mod_cgi), Apache httpd (mod_cgi) and nginx with fcgiwrap; and as a FastCGI
# server: lighttpd's mod_fastcgi starting it (lighttpd-fastcgi), nginx with the
# program started by spawn-fcgi (nginx-fastcgi) and Apache's mod_proxy_fcgi with
# the program started as the systemd units in docs/servers.md say
# (apache-fastcgi). For each one: a fresh installation from `cmake --install`
# of the build directory, a generated configuration on a free loopback port
# (FastCGI on a unix socket in the temporary folder), the server started as an
# ordinary user, and the same visitor and administrator requests made with curl.
#
#   tests/servers/run-servers.sh BUILD_DIR [SERVER ...]
#
# Missing packages (lighttpd, apache2, nginx, fcgiwrap, spawn-fcgi, systemd for
# systemd-analyze, curl) are installed with apt-get when run as root; as root
# the servers run as the system user "inkly-test" (created when missing).
# Otherwise they run as the caller, and missing packages skip the test (exit
# status 77).
# KEEP=1 keeps the temporary folder (configurations, logs, installations).
set -uo pipefail
export LC_ALL=C

all_servers=(lighttpd apache nginx lighttpd-fastcgi nginx-fastcgi apache-fastcgi)
usage() { echo "usage: $0 BUILD_DIR [${all_servers[*]} ...]" >&2; exit 2; }
(($# >= 1)) || usage
build=$(cd "$1" && pwd) || usage
shift
servers=("$@")
((${#servers[@]})) || servers=("${all_servers[@]}")
for s in "${servers[@]}"; do
    [[ " ${all_servers[*]} " == *" $s "* ]] || usage
done
docs=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../docs" && pwd) || exit 1
export PATH=$PATH:/usr/sbin:/sbin
# shellcheck source-path=SCRIPTDIR source=../lib/system.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib/system.sh"
# The servers must run the program in its own folder, whatever folder they
# were started from.
cd /

say() { printf '%s\n' "$*"; }

# --- packages, the user the servers run as, the work folder ----------------------------
declare -A need_cmd=([lighttpd]=lighttpd [apache]=apache2 [nginx]=nginx)
needs=(curl:curl)
for s in "${servers[@]}"; do
    needs+=("${need_cmd[${s%-fastcgi}]}:${need_cmd[${s%-fastcgi}]}")
    case $s in
        nginx) needs+=(fcgiwrap:fcgiwrap) ;;
        nginx-fastcgi) needs+=(spawn-fcgi:spawn-fcgi) ;;
        apache-fastcgi) needs+=(spawn-fcgi:spawn-fcgi systemd-analyze:systemd kill:procps) ;;
    esac
done
mapfile -t needs < <(printf '%s\n' "${needs[@]}" | sort -u)
need_for_test "${#servers[@]}" "${needs[@]}"
test_user
work_dir servers

current=

# --- requests ---------------------------------------------------------------------------
# get PATH / post PATH BODY-ARGS...: the response body lands in $body_file,
# the status code in $code, the content type in $ctype.
base=
body_file=
request() {
    local out
    out=$(curl -s --path-as-is --max-time 30 -o "$body_file" -w '%{http_code} %{content_type}' "$@") || out="000 "
    code=${out%% *}
    ctype=${out#* }
}
get() { request "$base$1"; }
post() { local path=$1; shift; request "$base$path" "$@"; }

has() { grep -a -F -q -e "$1" "$body_file"; }
# expect DESCRIPTION TEXT...: the last response was 200 and holds every TEXT;
# expect_status CODE DESCRIPTION TEXT...: the same with that status.
expect() { expect_status 200 "$@"; }
expect_status() {
    local status=$1 what=$2 t
    shift 2
    if [[ $code != "$status" ]]; then
        bad "$what" "status $code" "$(head -c 300 "$body_file" 2> /dev/null)"
        return 1
    fi
    for t in "$@"; do
        if ! has "$t"; then
            bad "$what" "missing: $t" "page: $(tr '\n' ' ' < "$body_file" | head -c 400)"
            return 1
        fi
    done
    ok "$what"
}
lacks() { ! has "$1"; }

# The admin form's fields as a browser sends them.
admin_fields() {
    local password=$1 message=$2
    printf '%s\0' db=Guest1 mode=adminsave "cPassword=$password" "cPassword2=$password" \
        "cMessage=$message" cHomeURL=http://example.com/ cHomeTarget=_top cBackURL= cBackTarget= \
        cLinkTarget=_top cViewMode=0 cHTMLMode=false "cAdminName=Board Owner" \
        cAdminEmail=admin@example.com cMailToAdmin=true cTableWidth=600 cArticlesPerPage=15 \
        cWriteName=must cWriteSex=false cWriteBirth=false cWriteEmail=true cWriteHomeURL=true \
        cWriteHomeTitle=false cWritePhone=false cWriteAddress=false cWriteText=must
}
form_args() { local f; while IFS= read -r -d '' f; do printf -- '--data-urlencode\0%s\0' "$f"; done; }

# --- the scenarios, the same for every server -------------------------------------------
scenarios() {
    local inst=$1 mail=$2 port=$3
    local board=$inst/data/Guest1
    local cgi=/InklyGuestbook.cgi
    local -a args
    body_file=$work/$current/response
    base=http://127.0.0.1:$port

    # The site itself: static files are served, so a refusal below means something.
    get /icon/write.gif
    if [[ $code == 200 && $ctype == image/gif* ]]; then ok "icon served as image/gif"
    else bad "icon served as image/gif" "status $code, type $ctype"; fi
    get /message/help.txt
    expect "help text served" "How to use this guestbook"

    get "$cgi?db=Guest1"
    expect "first-contact page on a new board" "Welcome to the InklyWorld." \
        "<a href='InklyGuestbook.cgi?db=Guest1&mode=admin'>Admin</a>"
    check "pages are text/html ($ctype)" [ "${ctype%%;*}" = text/html ]

    get "$cgi?db=Nothing"
    expect_status 404 "a board that does not exist (404)" "There is no database named 'Nothing'."

    get "$cgi?db=Guest1&mode=admin"
    # The templates are found by relative path: the program runs in its folder.
    expect "admin form without a password" "'InklyGuestbook' Admin Configuration" \
        "<title>Guestbook administration</title>" "name='cPassword'" &&
        check "new board: no password field in the form" lacks "name='password'"

    mapfile -d '' args < <(admin_fields pw1 "Server test board" | form_args)
    post "$cgi" "${args[@]}"
    expect "saving the settings shows the list" "Server test board" "Access : 1" \
        "<title>Guestbook</title>"
    if grep -q '^AdminEmail=admin@example.com$' "$board/db.conf" 2> /dev/null &&
        grep -Eq "^Password=[\$]y[\$][./0-9A-Za-z]+[\$][./0-9A-Za-z]+[\$][./0-9A-Za-z]{43}\$" "$board/db.conf"; then
        ok "db.conf written with the password hash (yescrypt, the default)"
    else
        bad "db.conf written with the password hash" "$(cat "$board/db.conf" 2>&1)"
    fi
    if [[ $(stat -c %U "$board/db.conf" 2> /dev/null) == "$user" ]]; then ok "db.conf written by $user"
    else bad "db.conf written by $user" "$(ls -l "$board" 2>&1)"; fi

    get "$cgi?db=Guest1"
    expect "list page" "Server test board" "Access : 2" "mode=write'><img src='icon/write.gif'" &&
        check "no article yet" lacks "Physical number"

    get "$cgi?db=Guest1&mode=write"
    expect "signing form" "<title>Sign the guestbook</title>" \
        "action='InklyGuestbook.cgi?db=Guest1&mode=writesave'" "<textarea name=Text"

    local text=$'Gr\xc3\xbc\xc3\x9fe vom Test\r\n\xec\x95\x88\xeb\x85\x95\xed\x95\x98\xec\x84\xb8\xec\x9a\x94 <b>'
    post "$cgi?db=Guest1&mode=writesave" --data-urlencode "Name=Ann Lee" \
        --data-urlencode "Email=ann@example.com" --data-urlencode "HomeURL=http://" \
        --data-urlencode "Text=$text"
    # (a board made by new-board keeps the comment's line breaks)
    expect "posting shows the new article" "<!-- Physical number 1 -->" "Ann Lee" \
        $'Gr\xc3\xbc\xc3\x9fe vom Test<br>\xec\x95\x88\xeb\x85\x95\xed\x95\x98\xec\x84\xb8\xec\x9a\x94 &lt;b&gt;'
    if grep -qx 'query-name=Ann Lee' "$board/1.dat" 2> /dev/null; then ok "article stored as data/Guest1/1.dat"
    else bad "article stored as data/Guest1/1.dat" "$(ls -la "$board" 2>&1)"; fi

    get "$cgi?db=Guest1"
    # (... and shows neither the visitor's e-mail nor address)
    expect "the article is on the list" "<!-- Physical number 1 -->" "Ann Lee" \
        "InklyGuestbook.cgi?db=Guest1&mode=delete&Num=1" &&
        check "the list shows no visitor's e-mail or address" lacks "ann@example.com" &&
        check "... nor the date line's address" lacks "' of '"

    local mails
    wait_mails "$mail" 1
    mails=("$mail"/*.eml)
    if ((${#mails[@]} == 1)) && [[ -f ${mails[0]} ]]; then
        local m=${mails[0]} head
        head=$(sed '/^$/q' "$m")
        local missing_line=
        for line in "To: admin@example.com" "Subject: [Guestbook] New article inserted." \
            "MIME-Version: 1.0" "Content-Type: text/plain; charset=UTF-8"; do
            grep -qxF -e "$line" <<< "$head" || missing_line+="header '$line'; "
        done
        for line in "@@ Name      : Ann Lee" "@@ Email     : ann@example.com" \
            "DB Location         : http://127.0.0.1:$port/InklyGuestbook.cgi?db=Guest1" \
            $'\xec\x95\x88\xeb\x85\x95\xed\x95\x98\xec\x84\xb8\xec\x9a\x94 <b>'; do
            grep -qaF -e "$line" "$m" || missing_line+="line '$line'; "
        done
        [[ $(cat "${m%.eml}.args" 2> /dev/null) == "-t -i" ]] || missing_line+="arguments -t -i; "
        if [[ -z $missing_line ]]; then ok "notice mail stored by the mail stand-in"
        else bad "notice mail stored by the mail stand-in" "$missing_line" "$(head -c 600 "$m")"; fi
    else
        bad "notice mail stored by the mail stand-in" "mails: $(ls "$mail" 2>&1)"
    fi

    hostile_checks "$board" "$mail" "$port"
    slow_mail_checks "$inst" "$mail"

    get "$cgi?db=Guest1&mode=delete&Num=1"
    expect "delete asks for the password" "Handling Number" "name='password'" \
        "<input type='hidden' name='Num' value='1'>"

    post "$cgi" -d db=Guest1 -d mode=delete -d Num=1 -d password=wrong
    expect_status 403 "delete with a wrong password is refused (403)" "The password is incorrect."
    check "the refused delete keeps 1.dat" [ -f "$board/1.dat" ]

    post "$cgi" -d db=Guest1 -d mode=delete -d Num=1 -d password=pw1
    expect "delete with the password shows the list" "Server test board" &&
        check "the deleted article is gone from the list" lacks "Physical number 1 "
    check "delete removes data/Guest1/1.dat" [ ! -e "$board/1.dat" ]

    # Changing the settings later: the password prompt's answer opens the form,
    # whose hidden field carries a token for the save.
    post "$cgi" -d db=Guest1 -d mode=admin -d password=pw1
    local token
    token=$(grep -ao "name='password' value='[0-9]*\.[0-9a-f]*'" "$body_file" | sed "s/.*value='//; s/'\$//")
    if [[ $code == 200 && $token =~ ^[0-9]+\.[0-9a-f]{64}$ ]]; then ok "admin form with the password carries a token"
    else bad "admin form with the password carries a token" "status $code, token '$token'"; fi
    mapfile -d '' args < <(admin_fields "" "Renamed board" | form_args)
    post "$cgi" "${args[@]}" --data-urlencode "password=$token"
    expect "saving with the token" "Renamed board"

    # What the server must never hand out.
    check "the admin secret exists" [ -f "$inst/data/.admin-secret" ]
    local path
    for path in /data/Guest1/db.conf /data/.admin-secret /data/Guest1/lastnum.conf /data/Guest1/ \
        /data/ //data/Guest1/db.conf /%64ata/Guest1/db.conf /data/Guest1/../.admin-secret \
        /icon/../data/Guest1/db.conf; do
        get "$path"
        if [[ $code == 403 || $code == 404 ]] && lacks "Password=" && lacks "AdminEmail"; then
            ok "refused: $path ($code)"
        else
            bad "refused: $path" "status $code" "$(head -c 200 "$body_file" | cat -v)"
        fi
    done
}

# wait_mails MAILBOX N: waits (up to about 30 seconds) until the mail stand-in
# has stored N mails: the mail program runs on its own after the page.
wait_mails() {
    local i found
    for ((i = 0; i < 300; i++)); do
        found=$(find "$1" -name '*.eml' | wc -l)
        ((found >= $2)) && return 0
        sleep 0.1
    done
    return 1
}

# A slow mail relay: the stand-in waits before it reads the message (a file
# "pause" in its folder), and the message is larger than a pipe holds. The
# page comes all the same while the mail program still waits; once it goes
# on, the mail arrives whole and the mail log has its line.
slow_mail_checks() {
    local inst=$1 mail=$2 cgi=/InklyGuestbook.cgi text='' i n before paused=''
    for ((i = 0; i < 250; i++)); do text+=$(printf "%0400d" "$i")$'\n'; done
    text+="slow relay end"
    before=$(find "$mail" -name '*.eml' | wc -l)
    : > "$mail/pause"
    local started
    started=$(date +%s%N)
    post "$cgi?db=Guest1&mode=writesave" --data-urlencode "Name=Slow Relay" --data-urlencode "Text=$text"
    # (a figure for the log, not a check)
    note "the post's page with a mail program that waits came after $((($(date +%s%N) - started) / 1000000)) ms"
    n=$(cat "$inst/data/Guest1/lastnum.conf" 2> /dev/null)
    expect "a post whose mail program waits before it reads: the page comes at once (well within curl's 30 s; the program waits 300 s)" \
        "<!-- Physical number $n -->" "slow relay end"
    for ((i = 0; i < 100; i++)); do
        paused=$(cat "$mail/paused" 2> /dev/null)
        [[ -n $paused ]] && break
        sleep 0.1
    done
    if [[ -n $paused ]] && kill -0 "$paused" 2> /dev/null; then
        ok "the mail program still waited when the page had come"
    else
        bad "the mail program still waited when the page had come" "paused: '${paused}'"
    fi
    rm -f "$mail/pause" "$mail/paused"
    [[ -n $paused ]] && kill "$paused" 2> /dev/null
    wait_mails "$mail" $((before + 1))
    local last
    last=$(find "$mail" -name '*.eml' -newer "$inst/data/Guest1/lastnum.conf" | sort | tail -n 1)
    if [[ -n $last ]] && grep -qx 'slow relay end' "$last" && grep -qxF "$(printf "%0400d" 249)" "$last"; then
        ok "the slow relay's mail arrived whole"
    else
        bad "the slow relay's mail arrived whole" "$(ls -l "$mail")"
    fi
    for ((i = 0; i < 100; i++)); do
        grep -q " board=Guest1 article=$n [^ ]*/tools/mail-standin: exit status 0\$" "$inst/data/.mail.log" 2> /dev/null && break
        sleep 0.1
    done
    check "data/.mail.log has the notice line of article $n" \
        grep -q " board=Guest1 article=$n [^ ]*/tools/mail-standin: exit status 0\$" "$inst/data/.mail.log"
}

# A hostile visitor through the server: the protective headers arrive, a post
# by GET changes nothing, and a Host header of the visitor's choice does not
# reach the administrator's mail (the configurations set INKLY_SITE_URL).
hostile_checks() {
    local board=$1 mail=$2 port=$3 cgi=/InklyGuestbook.cgi headers=$work/$current/headers h lost=""
    local -a mails
    curl -s --max-time 30 -D "$headers" -o /dev/null "$base$cgi?db=Guest1"
    for h in "X-Content-Type-Options: nosniff" "X-Frame-Options: SAMEORIGIN" \
        "Content-Security-Policy: frame-ancestors 'self'" "Referrer-Policy: same-origin"; do
        tr -d '\r' < "$headers" | grep -qixF -e "$h" || lost+="'$h'; "
    done
    curl -s --max-time 30 -D "$headers" -o /dev/null "$base$cgi?db=Guest1&mode=admin"
    tr -d '\r' < "$headers" | grep -qixF "Cache-Control: no-store" || lost+="no-store on the password prompt; "
    if [[ -z $lost ]]; then ok "protective headers pass the server"
    else bad "protective headers pass the server" "missing: $lost" "$(cat "$headers")"; fi

    get "$cgi?db=Guest1&mode=writesave&Name=Eve&Text=by+GET"
    expect_status 405 "a post by GET is refused (405)" "This request must be sent from the form." &&
        check "the post by GET stored nothing" [ ! -e "$board/2.dat" ]

    post "$cgi?db=Guest1&mode=writesave" -H "Host: evil.example:666" --data-urlencode "Name=Eve" \
        --data-urlencode "Text=From elsewhere"
    expect "a post with a Host header of the visitor's choice" "<!-- Physical number 2 -->"
    wait_mails "$mail" 2
    mails=("$mail"/*.eml)
    if ((${#mails[@]} >= 2)) && grep -qF "DB Location         : http://127.0.0.1:$port/InklyGuestbook.cgi?db=Guest1" "${mails[-1]}" &&
        ! grep -q evil "${mails[-1]}"; then
        ok "the mail names the site's address, not the visitor's Host"
    else
        bad "the mail names the site's address, not the visitor's Host" "mails: ${#mails[@]}" "$(head -c 600 "${mails[-1]}" 2> /dev/null)"
    fi
}

# fail2ban_log RUN: the file docs/servers.md points fail2ban's jails at for the
# current server, as this test's configurations place it: lighttpd's
# server.breakagelog (for CGI programs and for the program it starts itself,
# bin-path, alike); Apache's and nginx's error logs (Apache logs a CGI
# program's standard error, nginx what fcgiwrap -f passes on); for the
# program that spawn-fcgi -n or systemd starts, its standard error (the
# supervisor's log, the journal).
fail2ban_log() {
    case $current in
        lighttpd | lighttpd-fastcgi) echo "$1/breakage.log" ;;
        apache | nginx) echo "$1/error.log" ;;
        nginx-fastcgi | apache-fastcgi) echo "$1/program.log" ;;
    esac
}

# The docs' failregex lines (<HOST> an address), as extended regular expressions.
docs_failregex() {
    sed -n 's/^failregex = //p' "$docs/servers.md" | sed -e 's/<HOST>/[0-9a-fA-F.:]+/' -e 's/\\S/[^[:space:]]/g'
}

# A refused password and a post the spam guard refuses write their lines where
# fail2ban reads them, and each docs' filter matches its line there.
fail2ban_checks() {
    local board=$1 run=$2 cgi=/InklyGuestbook.cgi log i missing re
    log=$(fail2ban_log "$run")
    post "$cgi" -d db=Guest1 -d mode=admin -d password=not-the-password
    expect_status 403 "a wrong password is refused (403)" "password is incorrect."
    printf 'MaxLinks=0\n' > "$board/guard.conf"
    post "$cgi?db=Guest1&mode=writesave" --data-urlencode "Name=Spam" --data-urlencode "Text=see http://spam.example/"
    if [[ $code == 4* ]] && has "more links than this board takes"; then ok "a post the guard refuses ($code)"
    else bad "a post the guard refuses" "status $code" "$(head -c 300 "$body_file")"; fi
    rm -f "$board/guard.conf"
    local -a lines=("InklyGuestbook: board=Guest1 address=127.0.0.1 refused: wrong password"
        "InklyGuestbook: refused a post to board Guest1: links, from 127.0.0.1")
    for ((i = 0; i < 50; i++)); do
        missing=
        for line in "${lines[@]}"; do grep -aqF -e "$line" "$log" 2> /dev/null || missing+="'$line' "; done
        [[ -z $missing ]] && break
        sleep 0.1
    done
    if [[ -z $missing ]]; then ok "the refusal lines reach the file fail2ban reads (${log##*/})"
    else bad "the refusal lines reach the file fail2ban reads (${log##*/})" "missing: $missing" \
        "$(grep -arl InklyGuestbook: "$run" 2> /dev/null | tr '\n' ' ')"; fi
    missing=
    while IFS= read -r re; do grep -aqE -e "$re" "$log" 2> /dev/null || missing+="'$re' "; done < <(docs_failregex)
    if [[ -z $missing && $(docs_failregex | wc -l) == 2 ]]; then ok "the docs' two fail2ban filters match there"
    else bad "the docs' two fail2ban filters match there" "not matched: $missing"; fi
}

# --- the servers ---------------------------------------------------------------------------
# conf_NAME INST MAIL RUN PORT writes NAME's configuration into RUN, start_NAME
# (same arguments) starts it with in_background; NAME is the server's name with
# "_" for "-". The settings are those the CGI set-ups pass: the mail stand-in
# as INKLY_SENDMAIL and its folder as MAIL_STANDIN_DIR; comments up to
# $max_text bytes, so that a mail can be larger than a pipe holds.
max_text=200000

conf_lighttpd() {
    local inst=$1 mail=$2 run=$3 port=$4
    lighttpd_conf "$run/lighttpd.conf" "$inst" "$port" "$run/error.log" "data|tools" \
        "INKLY_SENDMAIL=$inst/tools/mail-standin" "MAIL_STANDIN_DIR=$mail" "INKLY_SITE_URL=http://127.0.0.1:$port/" \
        "INKLY_MAX_TEXT=$max_text"
}
start_lighttpd() { lighttpd_start "$3/lighttpd.conf" "$3/output.log"; }

# lighttpd starts the program itself (bin-path), the settings in its
# environment (bin-environment).
conf_lighttpd_fastcgi() {
    local inst=$1 mail=$2 run=$3 port=$4
    lighttpd_conf --fastcgi "$run/fastcgi.sock" "$run/lighttpd.conf" "$inst" "$port" "$run/error.log" \
        "data|tools" "INKLY_SENDMAIL=$inst/tools/mail-standin" "MAIL_STANDIN_DIR=$mail" \
        "INKLY_SITE_URL=http://127.0.0.1:$port/" "INKLY_MAX_TEXT=$max_text"
}
start_lighttpd_fastcgi() { start_lighttpd "$@"; }

# apache_conf RUN INST PORT HANDLER...: Apache's configuration, with the lines
# HANDLER (modules and directives for the program) in the installation's
# <Directory>. No rule for data/ here: the installation's data/.htaccess must
# do it.
apache_conf() {
    local run=$1 inst=$2 port=$3 m=/usr/lib/apache2/modules
    shift 3
    local handler pair marker_lines=()
    # (the run's marker for the programs Apache starts)
    for pair in "${run_marker[@]}"; do marker_lines+=("SetEnv ${pair%%=*} \"${pair#*=}\""); done
    handler=$(printf '    %s\n' "$@" "${marker_lines[@]}")
    cat > "$run/apache2.conf" << EOF
ServerRoot "$run"
DefaultRuntimeDir "$run"
PidFile "$run/apache2.pid"
ErrorLog "$run/error.log"
LogLevel warn
Listen 127.0.0.1:$port
ServerName 127.0.0.1
LoadModule mpm_prefork_module $m/mod_mpm_prefork.so
LoadModule authz_core_module $m/mod_authz_core.so
LoadModule mime_module $m/mod_mime.so
LoadModule env_module $m/mod_env.so
LoadModule cgi_module $m/mod_cgi.so
LoadModule proxy_module $m/mod_proxy.so
LoadModule proxy_fcgi_module $m/mod_proxy_fcgi.so
StartServers 2
MinSpareServers 1
MaxSpareServers 4
TypesConfig /etc/mime.types
AddType "text/plain; charset=utf-8" .txt
DocumentRoot "$inst"
<Directory />
    AllowOverride None
    Require all denied
</Directory>
<Directory "$inst">
$handler
    AllowOverride AuthConfig
    Require all granted
</Directory>
<Directory "$inst/tools">
    Require all denied
</Directory>
EOF
}
conf_apache() {
    local inst=$1 mail=$2 run=$3 port=$4
    apache_conf "$run" "$inst" "$port" "Options +ExecCGI" "AddHandler cgi-script .cgi" \
        "SetEnv INKLY_SENDMAIL \"$inst/tools/mail-standin\"" "SetEnv MAIL_STANDIN_DIR \"$mail\"" \
        "SetEnv INKLY_SITE_URL \"http://127.0.0.1:$port/\"" "SetEnv INKLY_MAX_TEXT $max_text"
}
start_apache() {
    local run=$3
    in_background "${as_user[@]}" apache2 -f "$run/apache2.conf" -DFOREGROUND >> "$run/output.log" 2>&1
}

# unit_file NAME: the systemd unit NAME as docs/servers.md shows it (the
# block after the line "# /etc/systemd/system/NAME").
unit_file() {
    awk -v head="# /etc/systemd/system/$1" '$0 == head { on = 1; next } on && /^```/ { exit } on' \
        "$docs/servers.md"
}
# unit_value FILE KEY: the value of KEY= in the unit FILE (the last one).
unit_value() { sed -n "s/^$2=//p" "$1" | tail -n 1; }

# Apache's mod_proxy_fcgi, to the program started as the systemd units in
# docs/servers.md describe: the units, with the installation, the socket's
# folder and the user changed to this test's, must pass systemd-analyze
# verify; then the program is started as systemd would start it (without
# systemd, which does not run here): its listening socket, made with the
# socket unit's path, owner and mode, as standard input, in the service's
# working directory, as its user, with only the service's environment (its
# INKLY_SENDMAIL replaced by the mail stand-in, which the test adds).
conf_apache_fastcgi() {
    local inst=$1 mail=$2 run=$3 port=$4 unit
    apache_conf "$run" "$inst" "$port" "<Files \"InklyGuestbook.cgi\">" \
        "    SetHandler \"proxy:unix:$run/fastcgi.sock|fcgi://localhost/\"" "</Files>"
    mkdir -p "$run/units"
    for unit in inklyguestbook.socket inklyguestbook.service; do
        unit_file "$unit" | sed -E -e "s|/var/www/inklyguestbook|$inst|g" -e "s|/run/inklyguestbook/|$run/|g" \
            -e "s/^(User|SocketUser)=www-data\$/\\1=$user/" -e "s/^(Group|SocketGroup)=www-data\$/\\1=$group/" \
            -e "s|^Environment=INKLY_SENDMAIL=.*|Environment=INKLY_SENDMAIL=$inst/tools/mail-standin MAIL_STANDIN_DIR=$mail INKLY_SITE_URL=http://127.0.0.1:$port/ INKLY_MAX_TEXT=$max_text|" \
            > "$run/units/$unit"
    done
}
start_apache_fastcgi() {
    local inst=$1 run=$3 s=$3/units/inklyguestbook.socket u=$3/units/inklyguestbook.service
    local -a cmd environment exec_start
    local line listen
    listen=$(unit_value "$s" ListenStream)
    read -ra exec_start <<< "$(unit_value "$u" ExecStart)"
    while IFS= read -r line; do
        read -ra line <<< "$line"
        environment+=("${line[@]}")
    done < <(sed -n 's/^Environment=//p' "$u")
    cmd=(spawn-fcgi -n -s "$listen" -M "$(unit_value "$s" SocketMode)")
    if ((EUID == 0)); then
        cmd+=(-u "$(unit_value "$u" User)" -g "$(unit_value "$u" Group)"
            -U "$(unit_value "$s" SocketUser)" -G "$(unit_value "$s" SocketGroup)")
    fi
    cmd+=(-d "$(unit_value "$u" WorkingDirectory)" -- /usr/bin/env -i PATH=/usr/bin:/bin "${environment[@]}"
        "${run_marker[@]}" "${exec_start[@]}")
    # (its standard error, which the service's journal would take)
    in_background "${cmd[@]}" >> "$run/program.log" 2>&1
    wait_socket "$listen"
    start_apache "$@"
}

conf_nginx() {
    local inst=$1 mail=$2 run=$3 port=$4
    nginx_conf "$run" "$inst" "127.0.0.1:$port" "$run/error.log" 64 \
        "fastcgi_param SCRIPT_FILENAME \$document_root/InklyGuestbook.cgi;" \
        "fastcgi_param INKLY_SENDMAIL $inst/tools/mail-standin;" "fastcgi_param MAIL_STANDIN_DIR $mail;" \
        "fastcgi_param INKLY_SITE_URL http://127.0.0.1:$port/;" "fastcgi_param INKLY_MAX_TEXT $max_text;" \
        "fastcgi_pass unix:$run/fcgiwrap.sock;"
}
start_nginx() {
    local run=$3
    # (-f as Debian's fcgiwrap service runs it: the program's standard error
    # goes to nginx's error log)
    in_background "${as_user[@]}" fcgiwrap -f -s "unix:$run/fcgiwrap.sock" >> "$run/output.log" 2>&1
    wait_socket "$run/fcgiwrap.sock"
    nginx_start "$run" "$run/error.log" "$run/output.log"
}

# nginx to the program started by spawn-fcgi on a unix socket of mode 0660, in
# the installation folder (-d), with two workers (INKLY_WORKERS), the settings
# in spawn-fcgi's environment, which it hands to the program (a request's
# variables set none: a FastCGI variable INKLY_SENDMAIL is sent here too, to a
# program of its own that must not run). nginx keeps its connections to the
# program open (fastcgi_keep_conn, an upstream with keepalive). As root
# spawn-fcgi itself switches to the user, as docs/servers.md shows.
conf_nginx_fastcgi() {
    local inst=$1 mail=$2 run=$3 port=$4
    printf '#!/bin/sh\ntouch "%s/request-sendmail-ran"\ncat > /dev/null\n' "$run" > "$run/request-sendmail"
    chmod 755 "$run/request-sendmail"
    nginx_http="upstream inklyguestbook { server unix:$run/fastcgi.sock; keepalive 4; }"
    nginx_conf "$run" "$inst" "127.0.0.1:$port" "$run/error.log" 64 \
        "fastcgi_param INKLY_SENDMAIL $run/request-sendmail;" "fastcgi_keep_conn on;" \
        "fastcgi_read_timeout 20s;" "fastcgi_pass inklyguestbook;"
    nginx_http=
}
start_nginx_fastcgi() {
    local inst=$1 mail=$2 run=$3 port=$4
    local -a owner=()
    ((EUID == 0)) && owner=(-u "$user" -g "$group" -U "$user" -G "$group")
    # (its standard error, which the supervisor's log would take)
    in_background env INKLY_WORKERS=2 "INKLY_SENDMAIL=$inst/tools/mail-standin" "MAIL_STANDIN_DIR=$mail" \
        "INKLY_SITE_URL=http://127.0.0.1:$port/" "INKLY_MAX_TEXT=$max_text" \
        spawn-fcgi -n -s "$run/fastcgi.sock" -M 0660 "${owner[@]}" -d "$inst" -- "$inst/InklyGuestbook.cgi" \
        >> "$run/program.log" 2>&1
    wait_socket "$run/fastcgi.sock"
    nginx_start "$run" "$run/error.log" "$run/output.log"
}

# verify_units DIR: the test's copies of the systemd units pass
# systemd-analyze verify, without a complaint.
verify_units() {
    local out
    if [[ ! -s $1/inklyguestbook.socket || ! -s $1/inklyguestbook.service ]]; then
        bad "systemd units found in docs/servers.md" "$(ls -l "$1" 2>&1)"
        return
    fi
    if out=$(cd "$1" && systemd-analyze verify ./inklyguestbook.socket ./inklyguestbook.service 2>&1) &&
        [[ -z $out ]]; then
        ok "systemd-analyze verify accepts the units"
    else
        bad "systemd-analyze verify accepts the units" "$out"
    fi
}

# program_pids INST: the processes (ids) of the program INST/InklyGuestbook.cgi.
program_pids() {
    local p
    for p in /proc/[0-9]*; do
        [[ $(readlink "$p/exe" 2> /dev/null) == "$1/InklyGuestbook.cgi" ]] && printf '%s ' "${p#/proc/}"
    done
}
# programs_running INST: the processes of the program still running after
# about 5 seconds.
programs_running() {
    local i left
    for ((i = 0; i < 50; i++)); do
        left=$(program_pids "$1")
        [[ -z $left ]] && return 0
        sleep 0.1
    done
    echo "$left"
}

# try_server PORT TRY: the current server configured and started on PORT, its
# configuration and logs in $dir/runTRY.
try_server() {
    local port=$1
    run=$dir/run$2
    mkdir -p "$run" "$mail"
    chown "$user:$group" "$run" "$mail" 2> /dev/null
    "conf_${server//-/_}" "$inst" "$mail" "$run" "$port"
    chown -R "$user:$group" "$run" 2> /dev/null
    "start_${server//-/_}" "$inst" "$mail" "$run" "$port"
}

for server in "${servers[@]}"; do
    current=$server
    result_tag="[$current] "
    failed_before=$failed
    dir=$work/$server
    inst=$dir/site mail=$dir/mail
    mkdir -p "$dir"
    if ! cmake --install "$build" --prefix "$inst" > "$dir/install.log" 2>&1; then
        bad "cmake --install" "$(tail -5 "$dir/install.log")"
        continue
    fi
    if ((EUID == 0)); then
        "$inst/tools/new-board" "$inst" Guest1 "$user" > /dev/null
    else
        "$inst/tools/new-board" "$inst" Guest1 > /dev/null
    fi
    # new-board guards the board against spam; the checks below post the way a
    # script does, so they run on the board without its guard (the guard has
    # its own page and browser tests).
    if [[ -f $inst/data/Guest1/guard.conf ]]; then ok "new-board writes guard.conf"
    else bad "new-board writes guard.conf" "$(ls -la "$inst/data/Guest1" 2>&1)"; fi
    rm -f "$inst/data/Guest1/guard.conf"
    run=$dir/run1
    if ! start_on_free_port 3 try_server; then
        bad "$server starts on a loopback port" "$(tail -5 "$run/error.log" "$run/output.log" 2> /dev/null)"
        continue
    fi
    ok "$server runs as $user on 127.0.0.1:$port"
    [[ $server == apache-fastcgi ]] && verify_units "$run/units"
    scenarios "$inst" "$mail" "$port"
    if [[ $server == nginx-fastcgi ]]; then
        check "a request's INKLY_SENDMAIL (fastcgi_param) is not run" [ ! -e "$run/request-sendmail-ran" ]
        # The requests went over connections nginx kept: some worker still
        # has one open beside its listening socket (standard input).
        kept=0
        for p in $(program_pids "$inst"); do
            for fd in /proc/"$p"/fd/*; do
                [[ ${fd##*/} != 0 && $(readlink "$fd" 2> /dev/null) == socket:* ]] && kept=$((kept + 1))
            done
        done
        check "nginx's kept connections serve request after request ($kept open)" [ "$kept" -ge 1 ]
    fi
    fail2ban_checks "$inst/data/Guest1" "$run"
    if [[ $server == *-fastcgi ]]; then
        # A CGI run would have ended with its request. (nginx-fastcgi: the
        # parent and its two workers; apache-fastcgi: the parent and a worker
        # per core, at most 8, as the unit asks. A mail's reaper is a copy of
        # the program too, for the moment it takes to end.)
        expected=1
        [[ $server == nginx-fastcgi ]] && expected=3
        [[ $server == apache-fastcgi ]] && expected=$(($(nproc) < 8 ? $(nproc) + 1 : 9))
        for ((i = 0; i < 50; i++)); do
            pids=$(program_pids "$inst")
            (($(wc -w <<< "$pids") <= expected)) && break
            sleep 0.1
        done
        check "the requests were served by FastCGI processes that stay (${pids:-none})" \
            [ "$(wc -w <<< "$pids")" = "$expected" ]
    fi
    stop_servers
    check "$server stopped" [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" = 000 ]
    if [[ $server == *-fastcgi ]]; then
        # The FastCGI process ends on SIGTERM, from the test or from lighttpd
        # as it stops.
        left=$(programs_running "$inst")
        if [[ -z $left ]]; then ok "the FastCGI process ended"
        else
            bad "the FastCGI process ended" "still running: $left"
            # (processes of this test's own installation)
            for p in $left; do kill -KILL "$p" 2> /dev/null; done
        fi
    fi
    if ((failed > failed_before)); then
        say "       $server logs (last lines):"
        tail -n 5 "$run/error.log" "$run/output.log" "$run/program.log" 2> /dev/null | sed 's/^/         /'
    fi
done

results_line
((failed == 0))
