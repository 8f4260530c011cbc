// O pacote de atualização contra um kelvara-servidor de verdade (TLS com certificado fixado).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agente/clientehttp.h"
#include "atualizacao/atualizacao.h"
#include "atualizacao/publicar.h"
#include "base/pasta_temporaria.h"
#include "cripto/cripto.h"
#include "servidor/servidor.h"

using namespace kelvara;
using namespace kelvara::atualizacao;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Must be the public half of the key that chavePrivadaTeste reads: the tests sign with that PEM
// and check with this value, so replacing one alone turns the accepted envelopes into
// ErrAssinatura.
const std::string kChavePublica = "4bcdfcd8be22138f4e932959456718376a70cc7b7e4c9ab6c54404e346ce3867";

// A file that cannot be opened reads as "", the same as an empty one, so tests that care about
// absence also ask fs::exists. Binary mode keeps the bytes exact for size and digest comparisons.
std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}
// Replaces the whole content. The stream closes when the function returns, so the server or a
// child process started afterwards reads the complete file.
void gravar(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}
std::string chavePrivadaTeste() { return ler(fs::path(KELVARA_PASTA_TESTE) / "assinatura-teste.pem"); }

// The same seed yields the same bytes on each run, because the mt19937 sequence is fixed by the
// standard; the cast keeps the low 8 bits of each number.
std::string bytesAleatorios(size_t n, unsigned semente) {
  std::mt19937 g(semente);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}
// Two lowercase digits per byte, with the leading zero kept: 0x0a becomes "0a", so the text has 64
// digits, as the manifest carries it.
std::string sha(std::string_view s) {
  auto r = cripto::Sha256(s);
  std::string h;
  for (uint8_t b : r) h += fmt::format("{:02x}", b);
  return h;
}

}  // namespace

TEST(Versoes, ComparacaoNumerica) {
  // The parts compare as numbers: 0.2.10 is newer than 0.2.9 although it sorts lower as text.
  // Surrounding blanks and leading zeros are accepted. A malformed version on either side, such as
  // 1.0, dev or a part too large for 64 bits, yields false, so doubt never triggers an update.
  struct {
    const char *candidato, *atual;
    bool nova;
  } casos[] = {
      {"0.3.0", "0.2.5", true},   {"0.2.10", "0.2.9", true},  {"0.2.6", "0.2.5", true},
      {"1.0.0", "0.9.99", true},  {" 0.2.6\n", "0.2.5", true}, {"00.02.006", "0.2.5", true},
      {"0.2.5", "0.2.5", false},  {"0.2.4", "0.2.5", false},  {"1.0", "0.2.5", false},
      {"1.0.0.1", "0.2.5", false}, {"9.9.9", "dev", false},   {"9.9.9", "", false},
      {"0.3.x", "0.2.5", false},  {"-1.0.0", "0.2.5", false}, {"0..3", "0.2.5", false},
      {"0.3.0", "0.2", false},    {"+1.0.0", "0.2.5", false}, {"99999999999999999999.0.0", "0.2.5", false},
  };
  for (const auto& c : casos) EXPECT_EQ(MaisNova(c.candidato, c.atual), c.nova) << c.candidato << " / " << c.atual;
}

// ------------------------------------------------------------------ o servidor e a cena publicada

class Publicado : public ::testing::Test {
 protected:
  // Declared before srv, so it is destroyed after it: the server's data and publication folders
  // lie inside and must outlive the server.
  base::PastaTemporaria pasta{"kelvara-atualizacao"};
  fs::path pub, exe;
  std::unique_ptr<servidor::Servidor> srv;
  std::string pem = chavePrivadaTeste();

  // Builds an installed program with known content and a real server publishing from an empty
  // folder. Each test then writes its own manifest and file into pub, which the server reads at
  // request time.
  void SetUp() override {
    pub = pasta.p / "atualizacoes";
    fs::create_directories(pub);
    fs::create_directories(pasta.p / "programa");
    exe = pasta.p / "programa" / "kelvara";
    gravar(exe, "programa 0.2.5");
    servidor::Opcoes o;
    o.endereco = "127.0.0.1";
    // Port 0 lets the system choose a free one, so parallel runs do not collide. The real number
    // comes from srv->Porta(), which base() uses.
    o.porta = 0;
    o.dados = (pasta.p / "dados").string();
    o.atualizacoes = pub.string();
    o.tarefas = 2;
    auto s = servidor::Servidor::Iniciar(o);
    // A fatal failure inside SetUp makes gtest skip the test body, so no test goes on to use a
    // null srv.
    ASSERT_TRUE(s) << s.error().Texto();
    srv = std::move(*s);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(srv->Porta()); }
  // Pins the certificate of this very server; any other pinned value makes the connection fail, as
  // the last case of RecusasSemTrocarNada shows.
  agente::Cliente cliente() const { return agente::Cliente(30s, srv->Fixado()); }
  // The 0.2.5 here is the installed version that a published one has to exceed. The program name
  // selects the entry of the manifest's Programas.
  Origem origem(std::string programa = "tecnico") const { return {base(), programa, "0.2.5", kChavePublica}; }
};

// Cada recusa com o texto dela, e nada trocado: o programa continua o mesmo e não sobra ".novo".
TEST_F(Publicado, RecusasSemTrocarNada) {
  const std::string novo = bytesAleatorios(300001, 7);
  // The defaults, together with what the loop fills in, describe a release that would be accepted.
  // Each case spoils one aspect, so the error obtained can be traced to that aspect.
  struct Cena {
    Manifesto m;
    // Kept apart from the manifest so that the two can disagree: against 300001 declared bytes,
    // pop_back serves 300000, appending 'x' serves 300002, and flipping one bit keeps the length
    // but changes the digest.
    std::string servido;                     // o que o servidor entrega como o arquivo
    std::function<std::string(const std::string& conteudo)> assinar;  // vazio: a chave de teste
    std::function<std::string(std::string env)> depois;  // mexe no envelope pronto
    std::string fixado;                      // vazio: o do servidor
    std::string chave = kChavePublica;       // a chave do programa
    bool semManifesto = false;
  };
  // Stands for a search that succeeds and finds nothing to install. It is a text of this test,
  // needed because that outcome carries no error to compare.
  const std::string semAtualizacao = "(sem atualizacao)";
  struct Caso {
    const char* nome;
    // Runs after the scene has been filled with good values, so it can edit or erase the "tecnico"
    // entry and shorten or extend the served bytes.
    std::function<void(Cena&)> preparar;
    std::string erro;
  };
  // A well-formed key, but not the pair of kChavePublica: the signature it makes is valid in
  // itself and must still be refused.
  std::string outraChave = *NovaChavePrivada();
  std::vector<Caso> casos = {
      {"assinatura de outro conteudo", [&](Cena& c) { c.assinar = [&](const std::string&) { return *Assinar(pem, "outro"); }; },
       ErrAssinatura},
      {"assinada por outra chave", [&](Cena& c) { c.assinar = [&](const std::string& t) { return *Assinar(outraChave, t); }; },
       ErrAssinatura},
      {"conteudo mudado depois de assinar",
       [&](Cena& c) {
         // Base64 has no dots, so the match falls inside the signed content and not in the
         // signature. Both versions have five characters, which leaves the envelope readable and
         // makes the signature check the one that refuses.
         c.depois = [](std::string env) {
           auto p = env.find("0.2.6");
           return env.replace(p, 5, "0.2.7");
         };
       },
       ErrAssinatura},
      {"conteudo reformatado depois de assinar",
       [&](Cena& c) {
         // The JSON keeps the same values and only its spacing changes. The signature covers the
         // exact bytes of the content, so even an equivalent rewrite invalidates it.
         c.depois = [](std::string env) {
           auto a = LerAssinado(env);
           auto j = nlohmann::json::parse(a->Conteudo);
           return EscreverAssinado({j.dump(2), a->Assinatura});
         };
       },
       ErrAssinatura},
      {"assinatura fora de base64", [&](Cena& c) { c.assinar = [](const std::string&) { return std::string("!!!!"); }; },
       ErrAssinatura},
      {"assinatura curta", [&](Cena& c) { c.assinar = [](const std::string&) { return std::string("AAAA"); }; },
       ErrAssinatura},
      {"envelope ilegivel", [&](Cena& c) { c.depois = [](std::string) { return std::string("{\"conteudo\":"); }; },
       ErrIlegivel},
      {"manifesto acima de 64 KiB",
       [&](Cena& c) { c.m.Programas["cliente"] = {std::string(70000, 'x'), sha(novo), 300001}; }, ErrIlegivel},
      {"programa sem chave", [&](Cena& c) { c.chave = ""; }, ErrSemChave},
      {"chave do programa com tamanho errado", [&](Cena& c) { c.chave = kChavePublica.substr(2); }, ErrSemChave},
      {"arquivo um byte menor", [&](Cena& c) { c.servido.pop_back(); }, ErrNaoConfere},
      {"arquivo um byte maior", [&](Cena& c) { c.servido += 'x'; }, ErrNaoConfere},
      {"mesmo tamanho, outro sha256", [&](Cena& c) { c.servido[150000] ^= 1; }, ErrNaoConfere},
      {"muito maior que o manifesto", [&](Cena& c) { c.servido += bytesAleatorios(3 << 20, 9); }, ErrNaoConfere},
      {"nome com barra", [&](Cena& c) { c.m.Programas["tecnico"].Nome = "sub/kelvara-0.2.6"; }, ErrArquivoInvalido},
      {"nome com barra invertida", [&](Cena& c) { c.m.Programas["tecnico"].Nome = "..\\kelvara"; }, ErrArquivoInvalido},
      {"nome vazio", [&](Cena& c) { c.m.Programas["tecnico"].Nome = ""; }, ErrArquivoInvalido},
      {"tamanho zero", [&](Cena& c) { c.m.Programas["tecnico"].Tamanho = 0; }, ErrArquivoInvalido},
      {"tamanho acima de 200 MiB", [&](Cena& c) { c.m.Programas["tecnico"].Tamanho = TamanhoMaximo + 1; },
       ErrArquivoInvalido},
      {"arquivo nao publicado", [&](Cena& c) { c.m.Programas["tecnico"].Nome = "kelvara-inexistente"; },
       "download: 404 Not Found"},
      {"versao igual", [&](Cena& c) { c.m.Versao = "0.2.5"; }, semAtualizacao},
      {"versao mais velha", [&](Cena& c) { c.m.Versao = "0.2.4"; }, semAtualizacao},
      {"versao fora do formato", [&](Cena& c) { c.m.Versao = "0.3"; }, semAtualizacao},
      {"so para o outro modo",
       [&](Cena& c) {
         // The release stays valid and correctly signed, but has no entry for the program that
         // asks. That counts as nothing to update, not as an error.
         c.m.Programas["cliente"] = c.m.Programas["tecnico"];
         c.m.Programas.erase("tecnico");
       },
       semAtualizacao},
      {"nada publicado (404)", [&](Cena& c) { c.semManifesto = true; }, semAtualizacao},
      {"servidor com outro certificado", [&](Cena& c) { c.fixado = std::string(64, 'a'); },
       agente::ErrCertificadoNaoConfere},
  };

  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    Cena c;
    c.m.Versao = "0.2.6";
    c.m.Publicado = base::Tempo::Agora();
    // Digest and size come from the intact bytes, before preparar runs; changes to c.servido
    // therefore leave the manifest describing the original file.
    c.m.Programas["tecnico"] = {"kelvara-0.2.6", sha(novo), static_cast<int64_t>(novo.size())};
    c.servido = novo;
    caso.preparar(c);
    // The server and its folder are shared by the whole loop. Without this, the 404 case would
    // still find the manifest of the case before it. Removing a missing file is not an error.
    fs::remove(pub / "manifesto");
    if (!c.semManifesto) {
      std::string conteudo = EscreverManifesto(c.m);
      // Signs the very string that goes into the envelope; writing the manifest a second time for
      // the signature would risk different bytes.
      std::string assinatura = c.assinar ? c.assinar(conteudo) : *Assinar(pem, conteudo);
      std::string env = EscreverAssinado({conteudo, assinatura});
      // Comes after signing on purpose: these cases test what happens to an envelope altered once
      // it is complete.
      if (c.depois) env = c.depois(env);
      gravar(pub / "manifesto", env);
    }
    // The file keeps this name even when the manifest points elsewhere, which is how the
    // "kelvara-inexistente" case gets its 404.
    gravar(pub / "kelvara-0.2.6", c.servido);

    agente::Cliente cli(30s, c.fixado.empty() ? srv->Fixado() : c.fixado);
    Origem o = origem();
    o.chave = c.chave;
    std::string obtido;
    double maiorProgresso = 0;
    // Three outcomes: an error, success without a newer version, or a description whose Baixar
    // fetches the file. Manifest problems can end here; a wrong size or digest needs the download.
    auto d = Procurar(cli, o);
    if (!d) obtido = d.error().Texto();
    else if (!*d) obtido = semAtualizacao;
    else {
      auto n = (*d)->Baixar(cli, exe.string(), [&](double x) { maiorProgresso = std::max(maiorProgresso, x); });
      // An accepted file becomes a text of its own, so a refusal that stops working shows up in
      // the failure message with the path written.
      obtido = n ? "aceito: " + *n : n.error().Texto();
    }
    EXPECT_EQ(obtido, caso.erro);
    EXPECT_EQ(ler(exe), "programa 0.2.5");
    EXPECT_FALSE(fs::exists(exe.string() + ".novo"));
    EXPECT_FALSE(fs::exists(exe.string() + ".antigo"));
    // Nunca mais que Tamanho + 1 bytes aceitos do corpo.
    EXPECT_LE(maiorProgresso, (300001.0 + 1) / 300001.0);
  }
}

TEST_F(Publicado, BaixaConfereEProgressoChegaAUm) {
  const std::string novo = bytesAleatorios(1 << 20, 3);
  std::string digestoMaiusculo = sha(novo);
  // An uppercase digest must match as well, since hexadecimal has no case. The cast to unsigned
  // char is required because toupper is undefined for negative values.
  for (auto& ch : digestoMaiusculo) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Manifesto m{"0.2.6", base::Tempo::Agora(), {{"tecnico", {"kelvara-0.2.6", digestoMaiusculo, 1 << 20}}}};
  gravar(pub / "manifesto", *Envelope(pem, m));
  gravar(pub / "kelvara-0.2.6", novo);

  auto d = Procurar(cliente(), origem());
  // The outer result tells whether the search worked and the inner one whether there is a newer
  // version; both need checking before Versao is read.
  ASSERT_TRUE(d) << d.error().Texto();
  ASSERT_TRUE(*d);
  EXPECT_EQ((*d)->Versao, "0.2.6");
  // Cancelado (o programa fechando): para na primeira parte e não deixa ".novo".
  std::stop_source cancelar;
  // The stop is requested before the call, so the outcome does not depend on how fast the download
  // runs.
  cancelar.request_stop();
  auto c = (*d)->Baixar(cliente(), exe.string(), nullptr, cancelar.get_token());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Texto(), ErrCancelado);
  EXPECT_FALSE(fs::exists(exe.string() + ".novo"));

  std::vector<double> progresso;
  // The same description serves again after the cancelled attempt: a cancellation must not use it
  // up or leave anything that blocks a new download.
  auto n = (*d)->Baixar(cliente(), exe.string(), [&](double x) { progresso.push_back(x); });
  ASSERT_TRUE(n) << n.error().Texto();
  EXPECT_EQ(*n, exe.string() + ".novo");
  EXPECT_EQ(ler(*n), novo);
  ASSERT_FALSE(progresso.empty());
  // Exact comparison works here: at the end the bytes received equal the declared size, and a
  // number divided by itself is exactly 1.0.
  EXPECT_EQ(progresso.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(progresso.begin(), progresso.end()));
  // The published file was written by gravar without execute permission, so the download itself
  // has to grant it; otherwise the swapped program could not start.
  EXPECT_EQ(fs::status(*n).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // The swap keeps the previous program as ".antigo" and consumes ".novo". LimparAntigo is a
  // separate, later step, so there is something to go back to until then.
  ASSERT_TRUE(Trocar(exe.string(), *n));
  EXPECT_EQ(ler(exe), novo);
  EXPECT_EQ(ler(exe.string() + ".antigo"), "programa 0.2.5");
  EXPECT_FALSE(fs::exists(*n));
  LimparAntigo(exe.string());
  EXPECT_FALSE(fs::exists(exe.string() + ".antigo"));
}

TEST_F(Publicado, ServidorRespondendoErroNaoEhFaltaDeAtualizacao) {
  // Um diretório no lugar do manifesto: o servidor responde 404 (nada publicado de verdade).
  fs::create_directories(pub / "manifesto");
  auto d = Procurar(cliente(), origem());
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
  // Com pino, só https: o endereço http é recusado antes de conectar.
  Origem o = origem();
  // Uses the port where the server really listens, so the expected text can only come from the
  // scheme check and not from a refused connection.
  o.base = "http://127.0.0.1:" + std::to_string(srv->Porta());
  auto r = Procurar(cliente(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Texto(), agente::ErrSemCriptografia);
  struct Linha {
    int codigo;
    const char* texto;
  } linhas[] = {{503, "503 Service Unavailable"}, {308, "308 Permanent Redirect"},
                {422, "422 Unprocessable Entity"}, {451, "451 Unavailable For Legal Reasons"},
                {507, "507 Insufficient Storage"}, {299, "299"}};
  // A code without a known reason phrase, such as 299, yields the number alone, with no trailing
  // space.
  for (auto& l : linhas) EXPECT_EQ(LinhaDeStatus(l.codigo), l.texto);
}

// ------------------------------------------------------------------ troca e limpeza

TEST(Troca, NovoQueNaoChegaDeixaOAnteriorNoLugar) {
  base::PastaTemporaria p;
  std::string exe = (p.p / "kelvara").string();
  gravar(exe, "anterior");
  // A leftover from an earlier update must not hinder the recovery: the content checked below has
  // to be "anterior", not this older text.
  gravar(exe + ".antigo", "de uma atualizacao velha");
  auto s = Trocar(exe, (p.p / "nao-existe.novo").string());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Texto().starts_with("nao foi possivel trocar o programa: ")) << s.error().Texto();
  EXPECT_EQ(ler(exe), "anterior");

  // O próprio programa sumiu: nada muda.
  auto s2 = Trocar((p.p / "sumiu").string(), exe);
  ASSERT_FALSE(s2);
  EXPECT_TRUE(s2.error().Texto().starts_with("nao foi possivel trocar o programa: "));
  // Here exe played the part of the new file. With no program to set aside, it must not be moved
  // from its place.
  EXPECT_EQ(ler(exe), "anterior");
}

TEST(Troca, LimparAntigoSemArquivoVoltaNaHoraETravadoDesisteQuandoCancelado) {
  base::PastaTemporaria p;
  std::string exe = (p.p / "kelvara").string();
  // With nothing to delete it has to return normally, since an ordinary start has no ".antigo"
  // beside it.
  LimparAntigo(exe);  // nada para apagar

  // Um .antigo que não pode ser apagado (uma pasta com conteúdo, nem root apaga com remove): as
  // tentativas seguem até o cancelamento.
  std::string preso = (p.p / "kelvara").string();
  fs::create_directories(preso + ".antigo");
  gravar(preso + ".antigo/dentro", "x");
  std::stop_source parar;
  // The thread watches the token of parar, not the one jthread carries, so the stop has to be
  // requested on parar before the join.
  std::jthread t([&] { LimparAntigo(preso, parar.get_token()); });
  // With 20 attempts in about 10 s, they are some half a second apart; 600 ms lets the
  // cancellation arrive between retries and not before the first one.
  std::this_thread::sleep_for(600ms);
  parar.request_stop();
  t.join();
  EXPECT_TRUE(fs::exists(preso + ".antigo/dentro"));
  // Sem cancelamento, desiste depois das 20 tentativas (cerca de 10 s) e não apaga nada.
  LimparAntigo(preso);
  EXPECT_TRUE(fs::exists(preso + ".antigo/dentro"));
}

// ------------------------------------------------------------------ leitor do envelope e do manifesto

// Entradas malformadas: sempre um erro (nunca uma queda), e nada passa sem assinatura válida.
TEST(Leitor, EntradasMalformadas) {
  const std::string pem = chavePrivadaTeste();
  // Abrir only reads and verifies, without fetching any file, so an invented digest and size are
  // enough here.
  std::string bom = EscreverManifesto({"0.2.6", base::Tempo::Agora(), {{"tecnico", {"k", std::string(64, 'a'), 10}}}});
  std::string assinatura = *Assinar(pem, bom);

  std::vector<std::string> envelopes = {
      "", "{", "[]", "null", "\"texto\"", "123", "{\"conteudo\":1}", "{\"conteudo\":\"x\",\"assinatura\":[]}",
      "{\"conteudo\":\"x\",\"assinatura\":\"====\"}", "{\"conteudo\":\"x\",\"assinatura\":\"QQ=\"}",
      "{\"conteudo\":\"\\ud800\",\"assinatura\":\"" + assinatura + "\"}", std::string("{\"conteudo\":\"\xff\"}"),
      "{\"conteudo\":\"" + std::string(5 << 20, 'a') + "\",\"assinatura\":\"" + assinatura + "\"}",
      "{\"assinatura\":\"" + std::string(1 << 20, 'A') + "\"}", std::string(100000, '['),
      EscreverAssinado({bom, assinatura}).substr(0, 40),
  };
  for (size_t i = 0; i < envelopes.size(); i++) {
    auto r = Abrir(envelopes[i], kChavePublica);
    // Prints the index and not the envelope, because some entries have megabytes or bytes that are
    // not valid text.
    EXPECT_FALSE(r) << i;
  }
  // Todos os prefixos do envelope certo falham; só ele inteiro abre.
  std::string env = EscreverAssinado({bom, assinatura});
  // Runs from the empty string up to the envelope without its last byte, so a reader that
  // tolerates a truncated ending would be caught.
  for (size_t n = 0; n < env.size(); n++) EXPECT_FALSE(Abrir(env.substr(0, n), kChavePublica)) << n;
  EXPECT_TRUE(Abrir(env, kChavePublica));

  // Manifestos malformados mas assinados: "manifesto ilegivel".
  std::vector<std::string> manifestos = {
      "", "{", "[1]", "{\"versao\":1}", "{\"versao\":\"0.2.6\",\"publicado\":\"ontem\"}",
      "{\"publicado\":5}", "{\"programas\":[]}", "{\"programas\":{\"tecnico\":5}}",
      "{\"programas\":{\"tecnico\":{\"tamanho\":\"10\"}}}", "{\"programas\":{\"tecnico\":{\"tamanho\":1.5}}}",
      "{\"programas\":{\"tecnico\":{\"tamanho\":18446744073709551615}}}",
      "{\"programas\":{\"tecnico\":{\"nome\":[\"a\"]}}}", "{\"programas\":{\"tecnico\":{\"sha256\":{}}}}",
  };
  for (const auto& m : manifestos) {
    // Signed with the right key, so the refusal has to come from reading the fields and not from
    // the signature. The size 18446744073709551615 is 2^64 - 1, which does not fit in the signed
    // 64-bit Tamanho.
    auto r = Abrir(EscreverAssinado({m, *Assinar(pem, m)}), kChavePublica);
    ASSERT_FALSE(r) << m.substr(0, 80);
    EXPECT_EQ(r.error().Texto(), ErrIlegivel) << m.substr(0, 80);
  }
  // Uma versão enorme se lê, mas nunca é "mais nova".
  std::string enorme = "{\"versao\":\"" + std::string(1 << 20, '9') + "\"}";
  auto e = Abrir(EscreverAssinado({enorme, *Assinar(pem, enorme)}), kChavePublica);
  // Abrir accepts this 1 MiB manifest, so the 64 KiB limit seen in RecusasSemTrocarNada belongs to
  // the search, not to the reader.
  ASSERT_TRUE(e);
  EXPECT_FALSE(MaisNova(e->Versao, "0.2.5"));

  // Campos desconhecidos são ignorados; null vale como ausente.
  std::string extra = R"({"versao":"0.2.6","novo":[1,2],"publicado":null,"programas":{"tecnico":null}})";
  auto r = Abrir(EscreverAssinado({extra, *Assinar(pem, extra)}), kChavePublica);
  ASSERT_TRUE(r) << r.error().Texto();
  // A null program still creates its entry. Refusing an empty name or a zero size is not the
  // reader's job; those cases are in RecusasSemTrocarNada.
  EXPECT_EQ(r->Programas.count("tecnico"), 1u);

  // Mutações ao acaso de um envelope certo: nenhuma queda; as que abrem só podem ser a original.
  std::mt19937 g(42);
  for (int i = 0; i < 3000; i++) {
    std::string x = env;
    int mudancas = 1 + static_cast<int>(g() % 4);
    for (int k = 0; k < mudancas; k++) {
      size_t p = g() % x.size();
      // Overwrites one byte, removes 1 to 8, or inserts one character. The literal has 12
      // characters, and index 12 picks its closing NUL, so null bytes get inserted too.
      switch (g() % 3) {
        case 0: x[p] = static_cast<char>(g()); break;
        case 1: x.erase(p, 1 + g() % 8); break;
        default: x.insert(p, 1, "{}[]\",:\\0aZ="[g() % 13]);
      }
      // The next change computes g() % x.size(), which would divide by zero on an empty string.
      if (x.empty()) x = "{";
    }
    auto a = Abrir(x, kChavePublica);
    if (a) {
      // A mutation can leave the envelope equivalent, for instance by replacing a byte with
      // itself. Opening is then fine, provided that the manifest is the signed one; writing both
      // out compares all that EscreverManifesto covers.
      EXPECT_EQ(EscreverManifesto(*a), EscreverManifesto(*Abrir(env, kChavePublica)));
    }
  }
}

// ------------------------------------------------------------------ kelvara-assinar

namespace {
// Roda um comando; devolve a saída padrão e o status de saída.
std::pair<std::string, int> rodar(const std::string& cmd) {
  std::string saida;
  // The command goes through the shell, which allows the redirection. Only standard output is
  // captured, so error messages do not mix with the key the tests compare.
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!f) return {"", -1};
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) saida.append(b, n);
  // Reading to the end comes first, so the child never blocks on a full pipe; pclose then waits
  // for it and yields its status. A child killed by a signal is reported as -1.
  int st = pclose(f);
  return {saida, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}
}  // namespace

TEST(Assinar, ChaveNovaPublicaEConfereComOProgramaSemMostrarAPrivada) {
  base::PastaTemporaria p;
  const std::string exe = KELVARA_ASSINAR;
  auto [ajuda, stAjuda] = rodar(exe + " --help");
  EXPECT_EQ(stAjuda, 0);
  EXPECT_NE(ajuda.find("--atualizacoes"), std::string::npos);
  EXPECT_NE(ajuda.find("KELVARA_CHAVE_ATUALIZACAO"), std::string::npos);

  std::string privada = (p.p / "chave.pem").string();
  auto [pub, st] = rodar(exe + " chave --privada " + privada);
  ASSERT_EQ(st, 0);
  ASSERT_EQ(pub.size(), 65u);  // 64 dígitos e a quebra de linha
  // Without the line break, pub is exactly the 64 digits that Abrir expects as a key below.
  pub.pop_back();
  // Equality, not a mere check for the owner's bits: any access for group or others fails the
  // test.
  EXPECT_EQ(fs::status(privada).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string pem = ler(privada);
  EXPECT_EQ(*ChavePublica(pem), pub);
  // Uma chave existente nunca é sobrescrita; "publica" mostra só a pública.
  EXPECT_NE(rodar(exe + " chave --privada " + privada).second, 0);
  EXPECT_EQ(ler(privada), pem);
  EXPECT_EQ(rodar(exe + " publica --privada " + privada).first, pub + "\n");

  // Different sizes and seeds, so that swapping the two programs in the manifest would be noticed.
  gravar(p.p / "kelvara", bytesAleatorios(200000, 5));
  gravar(p.p / "kelvara-cliente", bytesAleatorios(1000, 6));
  fs::path pasta = p.p / "atualizacoes";
  // The folder does not exist yet; the tool has to create it.
  auto [saida, stPub] = rodar(exe + " publicar --privada " + privada + " --versao 0.2.6 --pasta " + pasta.string() +
                              " --tecnico " + (p.p / "kelvara").string() + " --cliente " +
                              (p.p / "kelvara-cliente").string());
  ASSERT_EQ(stPub, 0) << saida;
  // Closes the circle: the key printed by "chave" verifies what "publicar" signed with the private
  // file.
  auto m = Abrir(ler(pasta / "manifesto"), pub);
  ASSERT_TRUE(m) << m.error().Texto();
  EXPECT_EQ(m->Versao, "0.2.6");
  ASSERT_EQ(m->Programas.size(), 2u);
  for (const auto& [modo, origem] : {std::pair{"tecnico", "kelvara"}, std::pair{"cliente", "kelvara-cliente"}}) {
    const Arquivo& a = m->Programas.at(modo);
    std::string conteudo = ler(p.p / origem);
    // The published name is taken from the manifest, as a client would do, and not assumed by the
    // test.
    EXPECT_EQ(ler(pasta / a.Nome), conteudo) << modo;
    EXPECT_EQ(a.Tamanho, static_cast<int64_t>(conteudo.size()));
    EXPECT_EQ(a.SHA256, sha(conteudo));
  }
  // A chave de teste não abre o que a chave nova assinou; nada da chave privada aparece na saída.
  EXPECT_EQ(Abrir(ler(pasta / "manifesto"), kChavePublica).error().Texto(), ErrAssinatura);
  EXPECT_EQ(saida.find("PRIVATE"), std::string::npos);
  // Versão fora do formato e arquivo vazio são recusados sem tocar no manifesto publicado.
  std::string antes = ler(pasta / "manifesto");
  gravar(p.p / "vazio", "");
  EXPECT_NE(rodar(exe + " publicar --privada " + privada + " --versao 0.3 --pasta " + pasta.string() +
                  " --programa " + (p.p / "kelvara").string()).second, 0);
  // Uses a valid and newer version, so the empty file is the only reason left for refusing.
  EXPECT_NE(rodar(exe + " publicar --privada " + privada + " --versao 0.2.7 --pasta " + pasta.string() +
                  " --programa " + (p.p / "vazio").string()).second, 0);
  EXPECT_EQ(ler(pasta / "manifesto"), antes);
}
