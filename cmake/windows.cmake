# Dependências do build para Windows. Das bibliotecas do Linux só entram as só-cabeçalho (Boost,
# nlohmann/json, fmt), por uma pasta de inclusão própria: a /usr/include inteira esconderia os
# cabeçalhos C do mingw.
set(inclusoes ${CMAKE_BINARY_DIR}/inclusoes-linux)
file(MAKE_DIRECTORY ${inclusoes})
foreach(d boost nlohmann fmt)
  if(NOT EXISTS /usr/include/${d})
    message(FATAL_ERROR "falta /usr/include/${d} (scripts/dependencias.sh instala)")
  endif()
  file(CREATE_LINK /usr/include/${d} ${inclusoes}/${d} SYMBOLIC)
endforeach()

include_directories(SYSTEM ${inclusoes})
# Windows 10 nos cabeçalhos (SetupDiGetDevicePropertyW, LOAD_LIBRARY_SEARCH_SYSTEM32) e um windows.h
# sem as macros min/max.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

add_library(fmt::fmt INTERFACE IMPORTED)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)

# OpenSSL estático, compilado do pacote-fonte do Debian (scripts/dependencias_windows.sh).
set(KELVARA_OPENSSL_WIN "" CACHE PATH "pasta do OpenSSL compilado para Windows")
if(NOT EXISTS ${KELVARA_OPENSSL_WIN}/lib/libcrypto.a)
  message(FATAL_ERROR "KELVARA_OPENSSL_WIN não tem o OpenSSL para Windows: ${KELVARA_OPENSSL_WIN}")
endif()
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${KELVARA_OPENSSL_WIN}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${KELVARA_OPENSSL_WIN}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;user32;advapi32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${KELVARA_OPENSSL_WIN}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# Executáveis e DLLs numa pasta só: o Windows acha a DLL simulada ao lado de quem a carrega.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
