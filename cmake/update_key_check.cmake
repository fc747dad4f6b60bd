# A build for use must never trust the committed test key: its secret half is in the
# repository. The key line (algorithm, key id, key) of KV_UPDATE_PUBLIC_KEY is compared
# with the test key's, so a changed comment line does not slip past.
if(NOT KV_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/=]+$")
  message(FATAL_ERROR "KV_UPDATE_PUBLIC_KEY must be the base64 of a minisign public-key file")
endif()
if(NOT KV_LATEST_MANIFEST_URL MATCHES "^https://")
  message(FATAL_ERROR "KV_LATEST_MANIFEST_URL must be an https URL")
endif()
if(NOT KV_TESTING)
  execute_process(
    COMMAND sh -c "printf '%s' \"$0\" | base64 -d | sed -n 2p" "${KV_UPDATE_PUBLIC_KEY}"
    OUTPUT_VARIABLE kv_update_key_line OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE kv_update_key_rc)
  file(STRINGS ${CMAKE_SOURCE_DIR}/libs/fleet/tests/data/test-release.pub kv_test_key_lines)
  list(GET kv_test_key_lines 1 kv_test_key_line)
  if(NOT kv_update_key_rc EQUAL 0 OR kv_update_key_line STREQUAL "")
    message(FATAL_ERROR "KV_UPDATE_PUBLIC_KEY is not the base64 of a minisign public-key file")
  endif()
  if(kv_update_key_line STREQUAL kv_test_key_line)
    message(FATAL_ERROR "KV_UPDATE_PUBLIC_KEY is the committed test key; a build for use needs the release key")
  endif()
endif()
