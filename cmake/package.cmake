# Installing the Linux program like any Debian tool, and the .deb made of that installation:
# bin/playonce, our libbass.so in a folder of its own (the system's library folder could hold
# another library of that name), the man page and the licence.
# Under the multiarch folder, as Debian keeps private libraries, where the system has one: the
# folder is no loader's, so the package needs no ldconfig call either.
if(CMAKE_LIBRARY_ARCHITECTURE)
    set(PLAYONCE_PRIVATE_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/playonce)
else()
    set(PLAYONCE_PRIVATE_LIBDIR lib/playonce)
endif()
# Two packages from one build: playonce (this default component) and, where the FFmpeg module is
# built, playonce-ffmpeg (component "ffmpeg").
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME main)
install(TARGETS playonce RUNTIME DESTINATION bin)
install(TARGETS bass LIBRARY DESTINATION ${PLAYONCE_PRIVATE_LIBDIR})

# Debian's documentation rules: the pages and the changelog compressed, without a time stamp.
set(PLAYONCE_DOC_DIR share/doc/playonce)
function(playonce_gzip source output)
    add_custom_command(OUTPUT ${output}
        COMMAND gzip -9n -c ${source} > ${output}
        DEPENDS ${source} VERBATIM)
endfunction()
playonce_gzip(${CMAKE_SOURCE_DIR}/doc/playonce.1 ${CMAKE_BINARY_DIR}/playonce.1.gz)
playonce_gzip(${CMAKE_SOURCE_DIR}/doc/changelog ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_target(documentation ALL
    DEPENDS ${CMAKE_BINARY_DIR}/playonce.1.gz ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/playonce.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${PLAYONCE_DOC_DIR})

# The licence in Debian's machine-readable copyright format: its body indented, blank lines as " .".
file(READ ${CMAKE_SOURCE_DIR}/LICENSE PLAYONCE_LICENSE)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${PLAYONCE_LICENSE}")
set(PLAYONCE_COPYRIGHT_HOLDER "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^MIT License\n\nCopyright[^\n]*\n\n" ""
    PLAYONCE_LICENSE_BODY "${PLAYONCE_LICENSE}")
string(REGEX REPLACE "\n+$" "" PLAYONCE_LICENSE_BODY "${PLAYONCE_LICENSE_BODY}")
string(REPLACE "\n\n" "\n.\n" PLAYONCE_LICENSE_BODY "${PLAYONCE_LICENSE_BODY}")
string(REPLACE "\n" "\n " PLAYONCE_LICENSE_BODY " ${PLAYONCE_LICENSE_BODY}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/copyright @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: playonce

Files: *
Copyright: @PLAYONCE_COPYRIGHT_HOLDER@
License: Expat
@PLAYONCE_LICENSE_BODY@
")
install(FILES ${CMAKE_BINARY_DIR}/copyright DESTINATION ${PLAYONCE_DOC_DIR})

# The FFmpeg module beside libbass.so, which opens it from its own folder. Debian builds FFmpeg
# with --enable-gpl: the module linked with it goes under the GPL's terms, our code stays MIT.
if(TARGET bass_ffmpeg)
    set(PLAYONCE_FFMPEG_DOC_DIR share/doc/playonce-ffmpeg)
    install(TARGETS bass_ffmpeg LIBRARY DESTINATION ${PLAYONCE_PRIVATE_LIBDIR} COMPONENT ffmpeg)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/copyright-ffmpeg @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: playonce
Comment: This package holds playonce's FFmpeg module. Its source code is under the
 Expat licence below. The module is linked with Debian's FFmpeg libraries, which
 Debian builds with --enable-gpl, so the module as distributed here, linked with
 them, is distributed under the terms of the GNU General Public License, version
 2 or later.
License: GPL-2+
 On Debian systems, the full text of the GNU General Public License version 2
 can be found in the file /usr/share/common-licenses/GPL-2.

Files: *
Copyright: @PLAYONCE_COPYRIGHT_HOLDER@
License: Expat
@PLAYONCE_LICENSE_BODY@
")
    install(FILES ${CMAKE_BINARY_DIR}/copyright-ffmpeg DESTINATION ${PLAYONCE_FFMPEG_DOC_DIR}
        RENAME copyright COMPONENT ffmpeg)
    install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${PLAYONCE_FFMPEG_DOC_DIR}
        COMPONENT ffmpeg)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_MAIN_PACKAGE_NAME playonce)
set(CPACK_DEBIAN_MAIN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_NAME playonce)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT
    "playonce maintainers <maintainers@users.noreply.c-seed-c121a7e3.example>")
# Each package's synopsis is its description's first line; CPack indents the rest as Debian's
# format wants (a summary of its own would stand before every package's synopsis).
set(CPACK_DEBIAN_MAIN_DESCRIPTION "one-shot audio file player for scripts
playonce plays an audio file once at full volume on the default output,
waits for as long as the file lasts and exits 0. It prints nothing and
takes no options: a script plays a notification or a cue with it and goes
on once the cue has been heard.

It reads WAV, AIFF, FLAC, Ogg Vorbis, Opus and MP3 (and, with the package
playonce-ffmpeg, what FFmpeg decodes: AAC, ALAC, WMA ...), and plays through
a PulseAudio or PipeWire server, or straight through ALSA where no server
runs.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps is told where our own library lies, so that only the system's become dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(TARGET bass_ffmpeg)
    set(CPACK_COMPONENTS_ALL main ffmpeg)
    # Suggested, not recommended: apt installs recommendations by default, and a user who plays
    # cues in the formats of our own readers need not get FFmpeg's hundred and more libraries.
    set(CPACK_DEBIAN_MAIN_PACKAGE_SUGGESTS playonce-ffmpeg)
    set(CPACK_DEBIAN_FFMPEG_PACKAGE_NAME playonce-ffmpeg)
    set(CPACK_DEBIAN_FFMPEG_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_FFMPEG_PACKAGE_DEPENDS "playonce (= ${PROJECT_VERSION})")
    set(CPACK_DEBIAN_FFMPEG_DESCRIPTION "FFmpeg's formats for playonce
playonce plays WAV, AIFF, FLAC, Ogg Vorbis, Opus and MP3 by itself. With
this package it also plays what FFmpeg decodes: AAC and ALAC (.m4a), WMA,
Matroska and WebM audio, WavPack, TTA, AC-3, E-AC-3, Speex and more.
FFmpeg's libraries are loaded only when such a file is played.")
else()
    set(CPACK_COMPONENTS_ALL main)
endif()
include(CPack)
