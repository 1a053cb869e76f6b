# The update HTTP client: libcurl with OpenSSL on the host (OpenSSL adds the extra trust
# anchors of the tests), WinHTTP with the CryptoAPI certificate checks and zlib (for
# gzip transfers) on Windows.
if(ALPHA_WINDOWS)
  target_link_libraries(alpha_platform PUBLIC winhttp crypt32 alpha_zlib)
else()
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(alpha_platform PUBLIC CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
endif()
