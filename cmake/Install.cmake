# What `cmake --install <build> --prefix <dir>` puts under the prefix: the
# vendor's tool, the stub it packs, their manual pages and the bash
# completion.
#
# pack-installer looks for its default stub beside itself (a build tree),
# then at ../libexec/bootstrap-installer/bootstrap-installer from its own
# real path (packer/packing.cc): the two directories below are fixed for
# that reason, whatever GNUInstallDirs would choose.
include(GNUInstallDirs)

install(TARGETS pack-installer RUNTIME DESTINATION bin)
# The stub is no command of its own: it is only ever copied into
# installers. Its debug information stays in the build tree.
install(PROGRAMS $<TARGET_FILE:bootstrap-installer>
        DESTINATION libexec/bootstrap-installer)
install(FILES man/pack-installer.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES man/bootstrap-installer.7 DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)
install(FILES completion/pack-installer.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME pack-installer)
install(FILES packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/bootstrap-installer)
