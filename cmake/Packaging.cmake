# Installation and the Debian packages (CPack's DEB generator).
#
#   shopshell             the program and its supervisor in /usr/lib/shopshell, the launcher
#                         /usr/bin/shopshell (the supervisor), shopshell-config,
#                         shopshell-check (with its link in /usr/bin), resources, desktop
#                         entry, man pages; creates the
#                         group "shopshell" and the admin settings (SHOPSHELL_ADMIN_DIR)
#   shopshell-simulators  the simulated card reader libraries (demo and tests only)
#
# scripts/package.sh configures a build with -DSHOPSHELL_ADMIN_DIR=/etc/shopshell and
# -DCMAKE_INSTALL_PREFIX=/usr and runs cpack.

set(SHOPSHELL_PROGRAM_DIR lib/shopshell)
set(SHOPSHELL_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(SHOPSHELL_ICON_DIR ${PROJECT_SOURCE_DIR}/src/resources/icons)

install(TARGETS shopshell RUNTIME DESTINATION ${SHOPSHELL_PROGRAM_DIR} COMPONENT program)
install(TARGETS shopshell-config RUNTIME DESTINATION bin COMPONENT program)
install(TARGETS shopshell-check RUNTIME DESTINATION ${SHOPSHELL_PROGRAM_DIR} COMPONENT program)
# The files the program reads from its own folder.
install(FILES ${PROJECT_SOURCE_DIR}/src/resources/attendance/kq.wav
              ${SHOPSHELL_ICON_DIR}/logo.ico ${SHOPSHELL_ICON_DIR}/Error.gif
        DESTINATION ${SHOPSHELL_PROGRAM_DIR} COMPONENT program)
install(TARGETS shopshell-supervisor RUNTIME DESTINATION ${SHOPSHELL_PROGRAM_DIR}
        COMPONENT program)
# The launcher on the path: a link to the supervisor, which starts the program beside it and
# starts it again after a crash (each finds its folder through the link).
file(CREATE_LINK ../lib/shopshell/shopshell-supervisor
     ${CMAKE_CURRENT_BINARY_DIR}/shopshell-launcher SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/shopshell-launcher DESTINATION bin
        RENAME shopshell COMPONENT program)
# IT's device check on the path as well: a link to the tool beside the program.
file(CREATE_LINK ../lib/shopshell/shopshell-check ${CMAKE_CURRENT_BINARY_DIR}/shopshell-check-link
     SYMBOLIC)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/shopshell-check-link DESTINATION bin
        RENAME shopshell-check COMPONENT program)
install(FILES ${SHOPSHELL_PACKAGING_DIR}/shopshell.desktop DESTINATION share/applications
        COMPONENT program)
install(FILES ${SHOPSHELL_ICON_DIR}/logo.png DESTINATION share/icons/hicolor/256x256/apps
        RENAME shopshell.png COMPONENT program)
# The optional systemd user unit (the same restart policy, where the session runs a user
# manager); the README says how a shop enables it.
install(FILES ${SHOPSHELL_PACKAGING_DIR}/shopshell.service DESTINATION lib/systemd/user
        COMPONENT program)
# The optional autostart entry; the README says how a shop enables it.
install(FILES ${SHOPSHELL_PACKAGING_DIR}/shopshell-autostart.desktop
        DESTINATION share/shopshell COMPONENT program)

# Man pages and the changelog, compressed as Debian wants them (gzip -9n).
set(SHOPSHELL_GZ_DIR ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${SHOPSHELL_GZ_DIR})
foreach(doc shopshell.1 shopshell-config.1 shopshell-check.1 changelog)
    execute_process(COMMAND gzip -9n -c ${SHOPSHELL_PACKAGING_DIR}/${doc}
                    OUTPUT_FILE ${SHOPSHELL_GZ_DIR}/${doc}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${SHOPSHELL_PACKAGING_DIR}/shopshell.1 ${SHOPSHELL_PACKAGING_DIR}/shopshell-config.1
             ${SHOPSHELL_PACKAGING_DIR}/shopshell-check.1 ${SHOPSHELL_PACKAGING_DIR}/changelog)
install(FILES ${SHOPSHELL_GZ_DIR}/shopshell.1.gz ${SHOPSHELL_GZ_DIR}/shopshell-config.1.gz
              ${SHOPSHELL_GZ_DIR}/shopshell-check.1.gz DESTINATION share/man/man1 COMPONENT program)
foreach(pkg shopshell shopshell-simulators)
    if(pkg STREQUAL "shopshell")
        set(component program)
    else()
        set(component simulators)
    endif()
    install(FILES ${SHOPSHELL_PACKAGING_DIR}/copyright DESTINATION share/doc/${pkg}
            COMPONENT ${component})
    install(FILES ${SHOPSHELL_GZ_DIR}/changelog.gz DESTINATION share/doc/${pkg}
            RENAME changelog.Debian.gz COMPONENT ${component})
endforeach()

if(NOT WIN32)
    install(TARGETS cardsim_mwic_32 cardsim_mwrf32 LIBRARY DESTINATION ${SHOPSHELL_PROGRAM_DIR}
            COMPONENT simulators)
endif()

# Dependencies that dpkg-shlibdeps cannot see in the binaries: one line each, with the
# reason in the README ("Debian package").
set(SHOPSHELL_DEB_DEPENDS
    adduser                   # postinst creates the group
    qt6-qpa-plugins           # the X11 platform plugin (libqxcb) is loaded at run time
    gstreamer1.0-plugins-good # the camera's GStreamer elements (Qt Multimedia back end)
    fonts-noto-cjk            # the windows', pages' and receipts' Chinese texts
    qt6-translations-l10n     # Qt's own zh_CN texts (standard dialogs and buttons)
)
set(SHOPSHELL_DEB_RECOMMENDS
    pcscd                     # the PC/SC daemon for card readers on PC/SC
)
list(JOIN SHOPSHELL_DEB_DEPENDS ", " SHOPSHELL_DEB_DEPENDS_TEXT)
list(JOIN SHOPSHELL_DEB_RECOMMENDS ", " SHOPSHELL_DEB_RECOMMENDS_TEXT)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME shopshell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ShopShell maintainers")
set(CPACK_PACKAGE_CONTACT
    "ShopShell maintainers <maintainers@users.noreply.c-seed-463b72db.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program simulators)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 2)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME shopshell)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS ${SHOPSHELL_DEB_DEPENDS_TEXT})
set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS ${SHOPSHELL_DEB_RECOMMENDS_TEXT})
set(CPACK_DEBIAN_PROGRAM_PACKAGE_CONTROL_EXTRA
    ${SHOPSHELL_PACKAGING_DIR}/postinst ${SHOPSHELL_PACKAGING_DIR}/postrm)
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION
    "shop counter shell for the store-management web application
One window with an embedded Chromium engine (Qt WebEngine) that opens the
hosted store-management web application and gives its pages the functions of
the counter's devices: membership IC cards, fingerprint reader, camera,
receipt printer and cash drawer. Counter users must be members of the group
shopshell.")

set(CPACK_DEBIAN_SIMULATORS_PACKAGE_NAME shopshell-simulators)
set(CPACK_DEBIAN_SIMULATORS_PACKAGE_DEPENDS "shopshell (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(CPACK_DEBIAN_SIMULATORS_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_SIMULATORS_DESCRIPTION
    "simulated card readers for ShopShell (demo and tests only)
Libraries with the card readers' functions that simulate a contact memory
card and a contactless MIFARE Classic 1K card, their state kept in the data
folder. For the demo and for tests; a shop uses its real readers instead.")

include(CPack)
