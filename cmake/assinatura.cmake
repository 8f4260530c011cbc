# Assinatura Authenticode (osslsigncode) do kelvara.exe e do MSI, quando o build recebe certificado e
# chave. O executável é assinado logo depois de ligado: todo kelvara.exe do build, inclusive o que
# kelvara-assinar publicar copia, já é o assinado.
set(KELVARA_ASSINATURA_CERT "" CACHE FILEPATH "certificado Authenticode (PEM ou DER, com a cadeia)")
set(KELVARA_ASSINATURA_CHAVE "" CACHE FILEPATH "chave privada do certificado (PEM ou DER)")
set(KELVARA_ASSINATURA_SENHA "" CACHE FILEPATH "arquivo com a senha da chave privada (opcional)")
set(KELVARA_ASSINATURA_CARIMBO "" CACHE STRING "URL de um servidor de carimbo de tempo RFC 3161 (opcional)")

set(kelvara_assinatura_args)
if(WIN32 AND (KELVARA_ASSINATURA_CERT OR KELVARA_ASSINATURA_CHAVE))
  foreach(arq KELVARA_ASSINATURA_CERT KELVARA_ASSINATURA_CHAVE)
    if(NOT EXISTS "${${arq}}")
      message(FATAL_ERROR "${arq}: arquivo não encontrado: '${${arq}}' (certificado e chave vão juntos)")
    endif()
  endforeach()
  find_program(OSSLSIGNCODE osslsigncode REQUIRED)
  set(kelvara_assinatura_args --cert ${KELVARA_ASSINATURA_CERT} --chave ${KELVARA_ASSINATURA_CHAVE})
  if(KELVARA_ASSINATURA_SENHA)
    list(APPEND kelvara_assinatura_args --senha-arquivo ${KELVARA_ASSINATURA_SENHA})
  endif()
  if(KELVARA_ASSINATURA_CARIMBO)
    list(APPEND kelvara_assinatura_args --carimbo ${KELVARA_ASSINATURA_CARIMBO})
  endif()
endif()

function(kelvara_assinar_depois alvo)
  if(kelvara_assinatura_args)
    add_custom_command(TARGET ${alvo} POST_BUILD
      COMMAND ${PROJECT_SOURCE_DIR}/empacotamento/assinar.sh ${kelvara_assinatura_args} $<TARGET_FILE:${alvo}>
      COMMENT "assinando ${alvo}" VERBATIM)
  endif()
endfunction()
