// A janela que mostra a página: uma interface, duas cascas (GTK/WebKit e navegador).
// Cabeçalho leve de propósito: nada de GTK, WebKit ou Beast aqui.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/erro.h"

namespace kelvara::janela {

struct Opcoes {
  std::string titulo;
  int largura = 560, altura = 780;
  int larguraMinima = 400, alturaMinima = 480;
  unsigned char fundo[4] = {11, 11, 12, 255};
  // Modo do programa ("tecnico" ou "cliente"), para nomes de arquivos da casca.
  std::string modo;
  // Só no executável de teste: não abrir navegador algum, e gravar (0600) o endereço da página com o
  // segredo neste arquivo.
  bool semNavegador = false;
  std::string arquivoEndereco;
  // Só no executável de teste, janela GTK: quando a página desenha uma tela (a que tem `capturaTexto`,
  // se dado), grava a imagem em captura.png e os títulos e o texto em captura.txt.
  std::string captura, capturaTexto;
  // Chamados pela casca: ao abrir a janela (retorna logo) e ao fechar (volta quando tudo parou).
  std::function<void()> aoIniciar;
  std::function<void()> aoFechar;
  // Método ligado: nome e argumentos (lista JSON) → resposta JSON, ou erro quando o pedido não serve.
  // Roda numa tarefa da casca, nunca na tarefa da interface.
  std::function<base::Resultado<std::string>(const std::string& metodo, const std::string& args)> chamar;
};

class Janela {
 public:
  virtual ~Janela() = default;
  // Abre, roda até o fechamento (aoFechar incluído) e volta.
  virtual base::Status Rodar() = 0;
  // Evento à página (nome e um argumento JSON); de qualquer tarefa. Sem página aberta, se perde.
  virtual void Emitir(const std::string& evento, const std::string& json) = 0;
  virtual void DefinirTitulo(const std::string& titulo) = 0;
  // Pede o fechamento ordenado; de qualquer tarefa.
  virtual void Sair() = 0;
  // Outra execução no mesmo modo pediu: traz a janela para a frente.
  virtual void Trazer() = 0;
};

// Endereço file:// de um arquivo local para o navegador: barras normais e tudo o que não é ASCII
// seguro em %XX (o espaço e os acentos de "C:\Users\João Silva" não quebram a linha de comando).
std::string EnderecoDeArquivo(const std::string& caminho);
// Parâmetros do navegador do Windows (Edge no modo aplicativo) para abrir o endereço numa janela
// desse tamanho.
std::string ParametrosDoNavegador(const std::string& endereco, int largura, int altura);

// Página servida em 127.0.0.1 com um segredo por execução e aberta num navegador.
std::unique_ptr<Janela> NovaJanelaNavegador(Opcoes o);
#ifdef KELVARA_COM_GTK
// Janela GTK com WebKitGTK.
std::unique_ptr<Janela> NovaJanelaGtk(Opcoes o);
#endif

// Trava de instância única por id e pasta do usuário. Quando outra execução já a tem, avisa a outra
// (ela traz a janela) e devolve nulo; senão devolve a trava, que chama aoTrazer a cada aviso.
class Instancia {
 public:
  virtual ~Instancia() = default;
  virtual void AoTrazer(std::function<void()> f) = 0;
};
base::Resultado<std::unique_ptr<Instancia>> TomarInstancia(const std::string& id, const std::string& escopo,
                                                             bool& outraAberta);

}  // namespace kelvara::janela
