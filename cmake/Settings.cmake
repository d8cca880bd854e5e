# The installation settings' build-time defaults, shared by the program's
# build and the fuzz build: each one a cache value INKLY_DEFAULT_<KEY> that
# the build can change, and one compile definition of the toolkit.
#
# key | default | text (a string) or number | what it is
set(INKLY_SETTINGS
  "SENDMAIL|/usr/lib/sendmail|text|Mail submission program"
  "SALT|Vw|text|Salt of the board password hash"
  "MAX_BODY|1048576|number|Largest request body accepted, in bytes"
  "TOKEN_LIFETIME|3600|number|Seconds an admin form token stays valid"
  "CHARSET|UTF-8|text|Character set of the pages and the fixed texts"
  "MAX_PARAMS|1000|number|Most parameters accepted in one request"
  "MAX_TEXT|16384|number|Longest comment accepted, in bytes"
  "MAX_LINES|300|number|Most lines accepted in a comment"
  "BODY_TIMEOUT|30|number|Seconds the request body may take to arrive"
  "SITE_URL||text|The guestbook's address written in the mail (empty: from the request)"
  "MAIL_FROM||text|Sender address of the notice mail (empty: the board owner's own address)"
  "FRAME_ANCESTORS||text|Origins besides the site's own that may frame the pages"
  "PASSWORD_HASH|yescrypt|text|Hash of new board passwords: yescrypt or des"
  "GATE_TRIES|5|number|Wrong passwords an address may try within the window"
  "GATE_WINDOW|900|number|Seconds over which wrong passwords are counted"
  "LOCK_WAIT|10|number|Seconds a change waits for a board's lock"
  "SESSION_LIFETIME|3600|number|Seconds an owner's sign-in lasts after its last use"
  "MAIL_LINK_LIFETIME|604800|number|Seconds the action links of a notice mail stay valid"
  "LANGUAGE||text|Language of the fixed texts of a board that names none (empty: English)")

set(INKLY_SETTING_DEFINITIONS)
foreach(entry IN LISTS INKLY_SETTINGS)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 key)
  list(GET fields 1 fallback)
  list(GET fields 2 kind)
  list(GET fields 3 doc)
  set(INKLY_DEFAULT_${key} "${fallback}" CACHE STRING "${doc}")
  if(kind STREQUAL "text")
    list(APPEND INKLY_SETTING_DEFINITIONS "INKLY_DEFAULT_${key}=\"${INKLY_DEFAULT_${key}}\"")
  else()
    list(APPEND INKLY_SETTING_DEFINITIONS "INKLY_DEFAULT_${key}=${INKLY_DEFAULT_${key}}")
  endif()
endforeach()
