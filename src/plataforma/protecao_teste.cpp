/*
 * Checks that protected text comes back intact and that altered or foreign values are refused. The
 * platform selects one of two test sets at compile time, because the stored formats and the source
 * of the key differ. The Linux set uses temporary folders, each standing for a separate user with
 * a separate key.
 */
#include "plataforma/protecao.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>

#include "base/pasta_temporaria.h"

using namespace kelvara::plataforma;
namespace fs = std::filesystem;

namespace {
using PastaTemp = kelvara::base::PastaTemporaria;
}  // namespace

#ifdef _WIN32
// DPAPI no escopo do usuário: a pasta não entra na chave.
TEST(Protecao, IdaEVoltaPelaDPAPI) {
  auto prot = Proteger("ABCD-EFGH", "");
  ASSERT_TRUE(prot) << prot.error().Texto();
  EXPECT_TRUE(Protegido(*prot));
  EXPECT_EQ(prot->rfind("dpapi:v1:", 0), 0u);
  EXPECT_EQ(prot->find("ABCD-EFGH"), std::string::npos);
  auto plano = Desproteger(*prot, "");
  ASSERT_TRUE(plano) << plano.error().Texto();
  EXPECT_EQ(*plano, "ABCD-EFGH");
  EXPECT_FALSE(Protegido("ABCD-EFGH"));
}

TEST(Protecao, ValorAlteradoNaoDesprotege) {
  auto prot = Proteger("segredo", "");
  ASSERT_TRUE(prot);
  std::string alterado = *prot;
  // Choosing between A and B guarantees a real change whatever character was there.
  alterado[alterado.size() - 6] = alterado[alterado.size() - 6] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(Desproteger(alterado, ""));
  // Covers a body that is not Base64; the next line covers a missing prefix.
  EXPECT_FALSE(Desproteger("dpapi:v1:!!", ""));
  EXPECT_FALSE(Desproteger("segredo", ""));
}
#else
TEST(Protecao, IdaEVoltaComChaveDoUsuario) {
  PastaTemp t;
  // Nothing here creates this subfolder, so the first Proteger has to.
  std::string pasta = (t.p / "Kelvara").string();
  auto prot = Proteger("ABCD-EFGH", pasta);
  ASSERT_TRUE(prot) << prot.error().Texto();
  EXPECT_TRUE(Protegido(*prot));
  EXPECT_EQ(prot->find("ABCD-EFGH"), std::string::npos);
  // Cada proteção usa um nonce novo.
  EXPECT_NE(*prot, *Proteger("ABCD-EFGH", pasta));
  auto plano = Desproteger(*prot, pasta);
  ASSERT_TRUE(plano);
  EXPECT_EQ(*plano, "ABCD-EFGH");

  struct stat st {};
  ASSERT_EQ(stat((fs::path(pasta) / "chave-credencial").c_str(), &st), 0);
  // The mask drops the file type bits and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(Protegido("ABCD-EFGH"));
}

TEST(Protecao, OutraChaveOuValorAlteradoNaoDesprotege) {
  PastaTemp a, b;
  auto prot = Proteger("segredo", a.p.string());
  ASSERT_TRUE(prot);
  // Outra pasta (outro usuário/PC): sem chave, depois com outra chave.
  EXPECT_FALSE(Desproteger(*prot, b.p.string()));
  // This creates a key in b, so the next refusal comes from the tag check instead of a missing
  // key.
  ASSERT_TRUE(Proteger("x", b.p.string()));
  EXPECT_FALSE(Desproteger(*prot, b.p.string()));
  std::string alterado = *prot;
  // The value holds 12 + 7 + 16 = 35 bytes, so at most one padding character ends it and this
  // position still carries tag bits.
  alterado[alterado.size() - 3] = alterado[alterado.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(Desproteger(alterado, a.p.string()));
  EXPECT_FALSE(Desproteger("protegido:v1:!!", a.p.string()));
}
#endif
