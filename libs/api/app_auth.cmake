# App-auth helpers, the sign-in and account answer readers and the date functions of qv_api.
# They need qv_json, fmt and OpenSSL only.
list(APPEND QV_API_APP_AUTH_SOURCES
  src/app_auth_pkce.cpp
  src/app_auth_form.cpp
  src/app_auth_prepared.cpp
  src/app_auth_refusal.cpp
  src/sign_in_text.cpp
  src/sign_in_error.cpp
  src/sign_in_error_from_api.cpp
  src/sign_in_values.cpp
  src/sign_in_session.cpp
  src/sign_in_refusal.cpp
  src/account.cpp
  src/dates_rfc3339.cpp
  src/dates.cpp)

list(APPEND QV_API_APP_AUTH_TESTS
  tests/app_auth_test.cpp
  tests/app_auth_refusal_test.cpp
  tests/sign_in_test.cpp
  tests/account_test.cpp
  tests/dates_test.cpp)
list(APPEND QV_API_APP_AUTH_DEPS OpenSSL::Crypto)
