# The update HTTP client: libcurl with OpenSSL on the host (OpenSSL adds the extra trust
# anchors of the tests), WinHTTP with the CryptoAPI certificate checks and zlib (for
# gzip transfers) on Windows. winhttp and crypt32 are not linked: they are not
# KnownDLLs, so the client finds their functions in the system folder at first use.
if(ALPHA_WINDOWS)
  target_link_libraries(alpha_platform PUBLIC alpha_zlib)
else()
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(alpha_platform PUBLIC CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
endif()
