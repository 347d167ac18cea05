# The Debian package: `cpack -G DEB` in a release build tree (see packaging/build_deb.sh).
set(CPACK_PACKAGE_NAME pelloran)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Pelloran developers")
set(CPACK_PACKAGE_CONTACT "Pelloran developers <team@pelloran.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "record meetings and transcribe audio and video files")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Only what was built: the tree builds the shipped executables, not the benchmarks or tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the Description's first line; this is the text under it.
set(CPACK_PACKAGE_DESCRIPTION
  "Pelloran lives in the desktop's tray. One click records a meeting: the
computer's sound and the microphone, through PipeWire or PulseAudio, mixed
into one file named after the meeting in the user's calendar. When the
recording stops it is turned into a speaker-labelled text transcript.
.
Any other audio or video file can be transcribed too, from the tray, from
the file manager or from a terminal, through the AssemblyAI service with
the user's own API key. Nothing is sent anywhere until a transcript is
asked for.")
# The libraries the executables link, found by dpkg-shlibdeps; ffmpeg, which every recording
# and transcription runs, is a program and so named here, and so are the libraries the
# programs load with dlopen on first use (HTTP and TLS for transcription and the update check,
# hashing, zip archives, calendar files), which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, libcurl4, libssl3, libzip4, libical3")
# Loaded at run time when present: the Secret Service client and a service that keeps the
# key; the calendar store behind GNOME Calendar and Evolution; notify-send for the file
# manager entry's messages; a sound server to record from; xdg-open for opening files.
# qt6-wayland: a Wayland session without Xwayland runs the tray natively.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "libsecret-1-0, gnome-keyring | keepassxc, libecal-2.0-2, evolution-data-server, libnotify-bin, pipewire-pulse | pulseaudio, xdg-utils, qt6-wayland")
# GNOME shows tray icons only with this extension, which Debian does not turn on.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-shell-extension-appindicator")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
