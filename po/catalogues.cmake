# The window's catalogues: po/LINGUAS names the languages, po/LANG.po holds
# each. Built into build/locale/LANG/LC_MESSAGES/upgrade.mo, where
# build/upgrade finds them as an installed updater finds its own beside it.
# The pot target writes po/upgrade.pot anew from the sources.
find_program(MSGFMT msgfmt REQUIRED)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/LINGUAS upgrade_languages)
set(upgrade_catalogues)
foreach(lang ${upgrade_languages})
  set(mo ${CMAKE_BINARY_DIR}/locale/${lang}/LC_MESSAGES/upgrade.mo)
  add_custom_command(OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/locale/${lang}/LC_MESSAGES
    COMMAND ${MSGFMT} --check -o ${mo} ${CMAKE_CURRENT_LIST_DIR}/${lang}.po
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${lang}.po
    VERBATIM)
  list(APPEND upgrade_catalogues ${mo})
  # An installation keeps them beside the updater; the Debian package where
  # every package keeps its own, which the updater reads when its folder
  # has none.
  install(FILES ${mo} DESTINATION locale/${lang}/LC_MESSAGES)
  install(FILES ${mo} DESTINATION share/locale/${lang}/LC_MESSAGES COMPONENT deb EXCLUDE_FROM_ALL)
endforeach()
add_custom_target(catalogues ALL DEPENDS ${upgrade_catalogues})
add_custom_target(pot COMMAND ${CMAKE_CURRENT_LIST_DIR}/extract.sh VERBATIM)
