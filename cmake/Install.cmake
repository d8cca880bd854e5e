# `cmake --install` lays out a complete guestbook in CMAKE_INSTALL_PREFIX:
#
#   InklyGuestbook.cgi     the program; the web server runs it with this
#                          directory as its working directory
#   message/               page and mail templates, help.txt
#   icon/                  the icons the pages link to
#   locale/                the fixed texts' catalogs, one folder a language
#   data/                  boards (one folder each, made by tools/new-board);
#                          .htaccess keeps Apache from serving it
#   tools/inkly            the operator's command (boards, passwords, export,
#                          import, checks); its manual in tools/man/man1/
#   tools/new-board        creates a board
#   tools/mail-standin     a mail program that only stores mails (demo, tests)
#
# The whole tree is one site directory: the pages link message/ and icon/ by
# relative URL, so the web server serves it as it is (see docs/servers.md).

# The usual default prefix (/usr/local) would scatter a web site over it.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/var/www/inklyguestbook" CACHE PATH "Installation directory" FORCE)
endif()

install(TARGETS InklyGuestbook.cgi RUNTIME DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/message/ DESTINATION message
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/icon/ DESTINATION icon
        FILES_MATCHING PATTERN "*.gif")
install(DIRECTORY ${PROJECT_BINARY_DIR}/locale/ DESTINATION locale)
# data/ holds nothing but the rule that denies it; boards already there are
# left alone when an installation is updated.
install(FILES ${PROJECT_SOURCE_DIR}/data/.htaccess DESTINATION data)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/new-board ${PROJECT_SOURCE_DIR}/tools/mail-standin
        DESTINATION tools)
install(TARGETS inkly RUNTIME DESTINATION tools)
install(FILES ${PROJECT_SOURCE_DIR}/docs/inkly.1 DESTINATION tools/man/man1)
