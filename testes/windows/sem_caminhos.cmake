# O executável entregue não pode trazer caminhos do cache do build: no Windows eles cairiam em C:\,
# onde qualquer usuário cria pastas (configuração, engine ou módulo de outro usuário).
file(STRINGS "${EXE}" achados REGEX "${PROIBIDO}")
if(achados)
  message(FATAL_ERROR "${EXE} traz ${PROIBIDO}: ${achados}")
endif()
file(SIZE "${EXE}" tamanho)
if(tamanho LESS 100000)
  message(FATAL_ERROR "${EXE} pequeno demais para ser o programa: ${tamanho} bytes")
endif()
message(STATUS "${EXE}: nenhum caminho de ${PROIBIDO}")
