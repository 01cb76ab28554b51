# App-auth helpers, the sign-in and account answer readers and the date functions of qv_api.
# They need qv_json, fmt and OpenSSL only.
list(APPEND QV_API_APP_AUTH_SOURCES
  src/app_auth/pkce.cpp
  src/app_auth/form.cpp
  src/app_auth/prepared.cpp
  src/app_auth/refusal.cpp
  src/sign_in/text.cpp
  src/sign_in/error.cpp
  src/sign_in/error_from_api.cpp
  src/sign_in/values.cpp
  src/sign_in/session.cpp
  src/sign_in/refusal.cpp
  src/sign_in/account.cpp
  src/sign_in/dates_rfc3339.cpp
  src/sign_in/dates.cpp)

list(APPEND QV_API_APP_AUTH_TESTS
  tests/app_auth_test.cpp
  tests/app_auth_refusal_test.cpp
  tests/sign_in_test.cpp
  tests/account_test.cpp
  tests/dates_test.cpp)
list(APPEND QV_API_APP_AUTH_DEPS OpenSSL::Crypto)
