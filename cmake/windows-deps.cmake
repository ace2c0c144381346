# What the libraries link on Windows, under the names the Linux build gets from
# find_package: header-only Boost (Asio; Boost.URL compiled into core), nlohmann, fmt and
# date from the build machine's own headers, and the static libcurl (Schannel) and PCRE2
# that scripts/win-deps builds from Debian's source packages (BRIMLET_WIN_DEPS: its output
# folder, holding a file "prefixes").

set(BRIMLET_WIN_DEPS "${PROJECT_BINARY_DIR}/deps" CACHE PATH
    "the folder scripts/win-deps built the third-party libraries into")
if(NOT EXISTS "${BRIMLET_WIN_DEPS}/prefixes")
  message(FATAL_ERROR "${BRIMLET_WIN_DEPS}/prefixes is missing: run scripts/win-deps first")
endif()
file(STRINGS "${BRIMLET_WIN_DEPS}/prefixes" prefixes)
foreach(prefix IN LISTS prefixes)
  get_filename_component(name "${prefix}" NAME)
  string(REGEX REPLACE "-[^-]*-?[^-]*$" "" name "${name}")
  set(prefix_${name} "${prefix}")
endforeach()
foreach(name curl pcre2)
  if(NOT prefix_${name} OR NOT EXISTS "${prefix_${name}}/.built")
    message(FATAL_ERROR "no built ${name} among ${BRIMLET_WIN_DEPS}/prefixes: run scripts/win-deps")
  endif()
endforeach()

# Only the header-only libraries of the build machine are seen, through a folder of links,
# never /usr/include as a whole (its headers are Linux's).
set(linked_headers "${PROJECT_BINARY_DIR}/linux-headers")
file(MAKE_DIRECTORY "${linked_headers}")
foreach(folder boost nlohmann fmt date)
  if(NOT EXISTS "${linked_headers}/${folder}")
    file(CREATE_LINK "/usr/include/${folder}" "${linked_headers}/${folder}" SYMBOLIC)
  endif()
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE "${linked_headers}")
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
# Boost.URL's compiled part, from its own one-file source.
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/boost_url.cpp" CONTENT "#include <boost/url/src.hpp>\n")
add_library(brimlet_boost_url STATIC "${PROJECT_BINARY_DIR}/boost_url.cpp")
target_link_libraries(brimlet_boost_url PUBLIC Boost::headers)
add_library(Boost::url ALIAS brimlet_boost_url)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${linked_headers}")
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE "${linked_headers}")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(Threads::Threads INTERFACE IMPORTED)

add_library(PkgConfig::PCRE2 STATIC IMPORTED)
set_target_properties(PkgConfig::PCRE2 PROPERTIES
  IMPORTED_LOCATION "${prefix_pcre2}/lib/libpcre2-8.a")
target_include_directories(PkgConfig::PCRE2 SYSTEM INTERFACE "${prefix_pcre2}/include")
target_compile_definitions(PkgConfig::PCRE2 INTERFACE PCRE2_STATIC)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${prefix_curl}/lib/libcurl.a")
target_include_directories(CURL::libcurl SYSTEM INTERFACE "${prefix_curl}/include")
target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)
target_link_libraries(CURL::libcurl INTERFACE ws2_32 crypt32 secur32 bcrypt advapi32 normaliz)
