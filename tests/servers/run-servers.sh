#!/bin/bash
# The guestbook through real web servers: lighttpd (mod_cgi), Apache httpd
# (mod_cgi) and nginx with fcgiwrap. For each one: a fresh installation from
# `cmake --install` of the build directory, a generated configuration on a free
# loopback port, the server started as an ordinary user, and the same visitor
# and administrator requests made with curl.
#
#   tests/servers/run-servers.sh BUILD_DIR [lighttpd|apache|nginx ...]
#
# Missing packages (lighttpd, apache2, nginx, fcgiwrap, curl) are installed with
# apt-get when run as root; as root the servers run as the system user
# "inkly-test" (created when missing). Otherwise they run as the caller, and
# missing packages skip the test (exit status 77).
# KEEP=1 keeps the temporary folder (configurations, logs, installations).
set -uo pipefail
export LC_ALL=C

usage() { echo "usage: $0 BUILD_DIR [lighttpd|apache|nginx ...]" >&2; exit 2; }
(($# >= 1)) || usage
build=$(cd "$1" && pwd) || usage
shift
servers=("$@")
((${#servers[@]})) || servers=(lighttpd apache nginx)
for s in "${servers[@]}"; do
    [[ $s == lighttpd || $s == apache || $s == nginx ]] || usage
done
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
    needs+=("${need_cmd[$s]}:${need_cmd[$s]}")
    [[ $s == nginx ]] && needs+=(fcgiwrap:fcgiwrap)
done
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
# expect DESCRIPTION TEXT...: the last response was 200 and holds every TEXT.
expect() {
    local what=$1 t
    shift
    if [[ $code != 200 ]]; then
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
# check DESCRIPTION COMMAND...: passes when the command succeeds.
check() {
    local what=$1
    shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}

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
    expect "posting shows the new article" "<!-- Physical number 1 -->" "Ann Lee" \
        $'Gr\xc3\xbc\xc3\x9fe vom Test \xec\x95\x88\xeb\x85\x95\xed\x95\x98\xec\x84\xb8\xec\x9a\x94 &lt;b&gt;'
    if grep -qx 'query-name=Ann Lee' "$board/1.dat" 2> /dev/null; then ok "article stored as data/Guest1/1.dat"
    else bad "article stored as data/Guest1/1.dat" "$(ls -la "$board" 2>&1)"; fi

    get "$cgi?db=Guest1"
    expect "the article is on the list" "<!-- Physical number 1 -->" "Ann Lee" \
        "mailto:ann@example.com" "InklyGuestbook.cgi?db=Guest1&mode=delete&Num=1"

    local mails=("$mail"/*.eml)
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

    get "$cgi?db=Guest1&mode=delete&Num=1"
    expect "delete asks for the password" "Handling Number" "name='password'" \
        "<input type='hidden' name='Num' value='1'>"

    post "$cgi" -d db=Guest1 -d mode=delete -d Num=1 -d password=wrong
    expect "delete with a wrong password is refused" "The password is incorrect."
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

# --- the servers ---------------------------------------------------------------------------
conf_lighttpd() {
    local inst=$1 mail=$2 run=$3 port=$4
    lighttpd_conf "$run/lighttpd.conf" "$inst" "$port" "$run/error.log" "data|tools" \
        "INKLY_SENDMAIL=$inst/tools/mail-standin" "MAIL_STANDIN_DIR=$mail"
}
start_lighttpd() { lighttpd_start "$3/lighttpd.conf" "$3/output.log"; }

conf_apache() {
    local inst=$1 mail=$2 run=$3 port=$4 m=/usr/lib/apache2/modules
    # No rule for data/ here: the installation's data/.htaccess must do it.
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
    Options +ExecCGI
    AddHandler cgi-script .cgi
    AllowOverride AuthConfig
    Require all granted
    SetEnv INKLY_SENDMAIL "$inst/tools/mail-standin"
    SetEnv MAIL_STANDIN_DIR "$mail"
</Directory>
<Directory "$inst/tools">
    Require all denied
</Directory>
EOF
}
start_apache() {
    local run=$3
    in_background "${as_user[@]}" apache2 -f "$run/apache2.conf" -DFOREGROUND >> "$run/output.log" 2>&1
}

conf_nginx() {
    local inst=$1 mail=$2 run=$3 port=$4
    mkdir -p "$run/tmp"
    cat > "$run/nginx.conf" << EOF
daemon off;
worker_processes 1;
pid $run/nginx.pid;
error_log $run/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $run/tmp/body;
    fastcgi_temp_path $run/tmp/fastcgi;
    proxy_temp_path $run/tmp/proxy;
    scgi_temp_path $run/tmp/scgi;
    uwsgi_temp_path $run/tmp/uwsgi;
    include /etc/nginx/mime.types;
    server {
        listen 127.0.0.1:$port;
        server_name 127.0.0.1;
        root $inst;
        location ^~ /data/ { deny all; }
        location ^~ /tools/ { deny all; }
        location ^~ /message/ { charset utf-8; }
        location = /InklyGuestbook.cgi {
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME \$document_root/InklyGuestbook.cgi;
            fastcgi_param INKLY_SENDMAIL $inst/tools/mail-standin;
            fastcgi_param MAIL_STANDIN_DIR $mail;
            fastcgi_pass unix:$run/fcgiwrap.sock;
        }
    }
}
EOF
}
start_nginx() {
    local run=$3 i
    in_background "${as_user[@]}" fcgiwrap -s "unix:$run/fcgiwrap.sock" >> "$run/output.log" 2>&1
    for ((i = 0; i < 100; i++)); do
        [[ -S $run/fcgiwrap.sock ]] && break
        sleep 0.1
    done
    in_background "${as_user[@]}" nginx -p "$run" -c "$run/nginx.conf" -e "$run/error.log" >> "$run/output.log" 2>&1
}

# try_server PORT TRY: the current server configured and started on PORT, its
# configuration and logs in $dir/runTRY.
try_server() {
    local port=$1
    run=$dir/run$2
    mkdir -p "$run" "$mail"
    chown "$user:$group" "$run" "$mail" 2> /dev/null
    "conf_$server" "$inst" "$mail" "$run" "$port"
    chown -R "$user:$group" "$run" 2> /dev/null
    "start_$server" "$inst" "$mail" "$run" "$port"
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
    scenarios "$inst" "$mail" "$port"
    stop_servers
    check "$server stopped" [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/")" = 000 ]
    if ((failed > failed_before)); then
        say "       $server logs (last lines):"
        tail -n 5 "$run/error.log" "$run/output.log" 2> /dev/null | sed 's/^/         /'
    fi
done

results_line
((failed == 0))
