# Compiled-in settings. Defaults are the production values; the dev preset
# points them at the local devserver.
set(NIBWRIGHT_APP_HOST "app.quenfoldlabs.com" CACHE STRING "Host of the web application")
set(NIBWRIGHT_APP_PORT "" CACHE STRING "Port of the web application (empty: https default)")
set(NIBWRIGHT_UPDATE_ENDPOINT "https://releases.quenfoldlabs.com/desktop/latest.json"
    CACHE STRING "Update manifest URL")
set(NIBWRIGHT_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjBBNzI5MjJDNkI0MDc4RApSV1NOQjdUR0lpbW5ZT2x1T24vdWJqbXdhVmZrMHhtMmZ5dzFvUUdxSHYyUVVIWC9yUFQ1TGt5bAo="
    CACHE STRING "Updater public key: base64 of a minisign public-key file")
set(NIBWRIGHT_WEBSITE "https://www.quenfoldlabs.com/" CACHE STRING "The maker's web site home page")
option(NIBWRIGHT_DEV "Development build: local devserver, throwaway keys" OFF)
option(NIBWRIGHT_BUILD_TESTS "Build the tests" OFF)
set(NIBWRIGHT_DEV_PORT "47443" CACHE STRING "Devserver port for the dev build")

if(NIBWRIGHT_APP_PORT STREQUAL "")
  set(NIBWRIGHT_APP_URL "https://${NIBWRIGHT_APP_HOST}/")
else()
  set(NIBWRIGHT_APP_URL "https://${NIBWRIGHT_APP_HOST}:${NIBWRIGHT_APP_PORT}/")
endif()
