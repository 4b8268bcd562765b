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
endif()
# The platform's audio decoders for the waveform of Ogg Vorbis and MP3 takes.
pkg_check_modules(AUDIO REQUIRED IMPORTED_TARGET libmpg123 vorbisfile)
