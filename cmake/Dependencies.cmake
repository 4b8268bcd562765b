find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
# The Secret Service client needs GLib but not GTK, so the core (and its tests) reach the keyring.
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
# GIO (GLib, no window system) for the session bus.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
if(STORLOOM_GUI)
  pkg_check_modules(GUI REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  # The Node that builds the window and runs its end-to-end client test: the one scripts/setup
  # puts into .node/ where the system's is missing or older than web/package.json allows, else
  # the system's. Searched at every configure, so a Node installed since is found.
  find_program(STORLOOM_WINDOW_NODE node HINTS "${PROJECT_SOURCE_DIR}/.node/bin" NO_CACHE REQUIRED)
endif()
# The platform's audio decoders for the waveform of Ogg Vorbis and MP3 takes.
pkg_check_modules(AUDIO REQUIRED IMPORTED_TARGET libmpg123 vorbisfile)
