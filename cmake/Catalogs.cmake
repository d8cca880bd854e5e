# The fixed texts' catalogs: po/<language>.po compiled by msgfmt into
# <build>/locale/<language>/LC_MESSAGES/inkly.mo, which the installation
# carries as locale/ (the program finds it in its working directory).
find_program(MSGFMT_EXECUTABLE msgfmt REQUIRED)
set(INKLY_LANGUAGES en ko de fr es ja)
set(INKLY_CATALOGS)
foreach(language IN LISTS INKLY_LANGUAGES)
  set(po ${PROJECT_SOURCE_DIR}/po/${language}.po)
  set(mo ${PROJECT_BINARY_DIR}/locale/${language}/LC_MESSAGES/inkly.mo)
  add_custom_command(OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/locale/${language}/LC_MESSAGES
    COMMAND ${MSGFMT_EXECUTABLE} --check -o ${mo} ${po}
    DEPENDS ${po}
    COMMENT "catalog ${language}")
  list(APPEND INKLY_CATALOGS ${mo})
endforeach()
add_custom_target(catalogs ALL DEPENDS ${INKLY_CATALOGS})
