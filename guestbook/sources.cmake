# The guestbook's sources (without main.cpp), shared by the program's build
# and the fuzz build.
set(INKLY_GUESTBOOK_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/jot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_write.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_delete.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_admin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_guard_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_held.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_feed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_site.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_template.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_i18n.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_pager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/article.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_gate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_token.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_reply.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_maillink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_html.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_fold.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jot_fastcgi.cpp)
