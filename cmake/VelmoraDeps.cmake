# Imported targets for the Debian libraries the core links.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
# SQLite is for the task history store; linked by the subsystem that uses it.
find_package(SQLite3 REQUIRED)
# CMake 4 renamed the imported target; keep one name for the rest of the build.
if(TARGET SQLite3::SQLite3)
  set(VELMORA_SQLITE_TARGET SQLite3::SQLite3)
else()
  set(VELMORA_SQLITE_TARGET SQLite::SQLite3)
endif()
# libcurl: linked by the subsystems that speak HTTP (translate).
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
# simdjson: the task index's fast reading of session files during a rebuild.
find_package(simdjson 3 REQUIRED)
find_package(tomlplusplus 3 REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
# Unicode properties and case mapping of the hallucination filter.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Only to switch off ALSA's own printing of failed device probes.
  pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
endif()
