# Development build: a throwaway TLS certificate for the devserver and a
# throwaway updater key pair, both generated into the build tree, and
# dev-config.json, the one description of the dev setup that the devserver,
# the demo and the tests read.
find_program(OPENSSL_EXE openssl REQUIRED)
find_program(MINISIGN_EXE minisign REQUIRED)
find_program(BASE64_EXE base64 REQUIRED)

set(NW_DEV_DIR "${CMAKE_BINARY_DIR}/dev")
file(MAKE_DIRECTORY "${NW_DEV_DIR}")
set(NW_DEV_TLS_CERT "${NW_DEV_DIR}/tls-cert.pem")
set(NW_DEV_TLS_KEY "${NW_DEV_DIR}/tls-key.pem")
set(NW_DEV_SIGN_PUB "${NW_DEV_DIR}/updater.pub")
set(NW_DEV_SIGN_KEY "${NW_DEV_DIR}/updater.key")
set(NW_DEV_HOST "localhost")
math(EXPR NW_DEV_ALT_PORT "${NIBWRIGHT_DEV_PORT} + 1")

if(NOT EXISTS "${NW_DEV_TLS_CERT}" OR NOT EXISTS "${NW_DEV_TLS_KEY}")
  execute_process(
    COMMAND ${OPENSSL_EXE} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
            -nodes -days 3650 -subj "/CN=${NW_DEV_HOST}"
            -addext "subjectAltName=DNS:${NW_DEV_HOST}"
            -keyout "${NW_DEV_TLS_KEY}" -out "${NW_DEV_TLS_CERT}"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not generate the devserver certificate (openssl exit ${rc})")
  endif()
endif()

if(NOT EXISTS "${NW_DEV_SIGN_PUB}" OR NOT EXISTS "${NW_DEV_SIGN_KEY}")
  file(REMOVE "${NW_DEV_SIGN_PUB}" "${NW_DEV_SIGN_KEY}")
  execute_process(
    COMMAND ${MINISIGN_EXE} -G -W -p "${NW_DEV_SIGN_PUB}" -s "${NW_DEV_SIGN_KEY}"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not generate the updater key pair (minisign exit ${rc})")
  endif()
endif()
execute_process(COMMAND ${BASE64_EXE} -w0 "${NW_DEV_SIGN_PUB}"
                OUTPUT_VARIABLE NW_DEV_PUBKEY_B64 OUTPUT_STRIP_TRAILING_WHITESPACE)

# Locales with a decimal comma, for the tests that run the shell and the
# unit tests under them (LOCPATH names this folder): generated here, so the
# machine's own locale set stays as it is. The sources come with Debian's
# `locales` package.
find_program(LOCALEDEF_EXE localedef REQUIRED)
set(NW_DEV_LOCALES "${NW_DEV_DIR}/locale")
foreach(locale IN ITEMS de_DE tr_TR)
  if(NOT EXISTS "${NW_DEV_LOCALES}/${locale}.UTF-8/LC_NUMERIC")
    file(MAKE_DIRECTORY "${NW_DEV_LOCALES}")
    execute_process(
      COMMAND ${LOCALEDEF_EXE} -i ${locale} -f UTF-8 "${NW_DEV_LOCALES}/${locale}.UTF-8"
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not generate the ${locale}.UTF-8 locale (localedef exit ${rc}; "
                          "the locales package has its sources): ${err}")
    endif()
  endif()
endforeach()

# The dev build points everything at the devserver.
set(NIBWRIGHT_APP_HOST "${NW_DEV_HOST}" CACHE STRING "" FORCE)
set(NIBWRIGHT_APP_PORT "${NIBWRIGHT_DEV_PORT}" CACHE STRING "" FORCE)
set(NIBWRIGHT_UPDATE_ENDPOINT "https://${NW_DEV_HOST}:${NIBWRIGHT_DEV_PORT}/desktop/latest.json" CACHE STRING "" FORCE)
set(NIBWRIGHT_UPDATER_PUBKEY "${NW_DEV_PUBKEY_B64}" CACHE STRING "" FORCE)
set(NIBWRIGHT_APP_URL "https://${NIBWRIGHT_APP_HOST}:${NIBWRIGHT_APP_PORT}/")
set(NIBWRIGHT_DEV_TLS_CERT "${NW_DEV_TLS_CERT}")

file(WRITE "${CMAKE_BINARY_DIR}/dev-config.json.tmp" "{
  \"app_host\": \"${NW_DEV_HOST}\",
  \"app_port\": ${NIBWRIGHT_DEV_PORT},
  \"app_origin\": \"https://${NW_DEV_HOST}:${NIBWRIGHT_DEV_PORT}\",
  \"app_url\": \"${NIBWRIGHT_APP_URL}\",
  \"alt_port\": ${NW_DEV_ALT_PORT},
  \"alt_origin\": \"https://${NW_DEV_HOST}:${NW_DEV_ALT_PORT}\",
  \"update_endpoint\": \"${NIBWRIGHT_UPDATE_ENDPOINT}\",
  \"tls_cert\": \"${NW_DEV_TLS_CERT}\",
  \"tls_key\": \"${NW_DEV_TLS_KEY}\",
  \"locale_dir\": \"${NW_DEV_LOCALES}\",
  \"updater_public_key\": \"${NW_DEV_SIGN_PUB}\",
  \"updater_secret_key\": \"${NW_DEV_SIGN_KEY}\",
  \"updater_pubkey_b64\": \"${NW_DEV_PUBKEY_B64}\",
  \"version\": \"${NIBWRIGHT_VERSION}\",
  \"identifier\": \"${NW_IDENTIFIER}\",
  \"product_name\": \"${NW_PRODUCT_NAME}\",
  \"link_scheme\": \"${NW_LINK_SCHEME}\",
  \"website\": \"${NIBWRIGHT_WEBSITE}\",
  \"source_dir\": \"${PROJECT_SOURCE_DIR}\",
  \"build_dir\": \"${CMAKE_BINARY_DIR}\",
  \"binary\": \"${CMAKE_BINARY_DIR}/nibwright\"
}
")
file(COPY_FILE "${CMAKE_BINARY_DIR}/dev-config.json.tmp" "${CMAKE_BINARY_DIR}/dev-config.json" ONLY_IF_DIFFERENT)
file(REMOVE "${CMAKE_BINARY_DIR}/dev-config.json.tmp")
