// The listings and the summary against a model: after every step of a random run of the
// store's writes (enqueues, send outcomes, the user's repeat and discard, clean-up, token
// renewal, records damaged and mended behind the store, reopening after a clean and an
// unclean close), `listar_pendentes` (also from an id on), `contar_pendentes`,
// `listar_por_estado` and `resumo_fila` give exactly what decoding every record of the outbox
// gives, errors included. Readers running beside the writes always see one committed state, and
// a write that fails leaves readers exact.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

#include "tests/core/store/fixture.hpp"
#include "tests/support/memory_backend.hpp"

namespace pratovia::testing {
namespace {

using namespace std::chrono_literals;
using Outbox = std::map<std::uint64_t, std::string>;
using Teste = std::function<bool(const Operacao&)>;

Outbox ler_outbox_inteiro(const Armazenamento& a) {
  Outbox m;
  auto rx = a.base_dados.begin_read();
  EXPECT_TRUE(rx.has_value());
  auto t = rx->open_table<zorv::U64Type, zorv::StrType>(TABELA_OUTBOX);
  EXPECT_TRUE(t.has_value());
  auto it = t->iter();
  EXPECT_TRUE(it.has_value());
  while (true) {
    auto par = it->next();
    EXPECT_TRUE(par.has_value());
    if (!par || !*par) break;
    m.emplace(*(*par)->first.value(), std::string(*(*par)->second.value()));
  }
  return m;
}

// One answer as comparable text: the records' stored form, or the error's text.
std::string descrever(const Resultado<std::vector<Operacao>>& r) {
  if (!r) return "erro: " + r.error().mensagem;
  std::string s;
  for (const auto& o : *r) s += operacao_para_json(o).value() + "\n";
  return s;
}

std::string descrever(const Resultado<std::uint64_t>& r) {
  if (!r) return "erro: " + r.error().mensagem;
  return std::to_string(*r);
}

// The summary's parts that come from the outbox.
std::string descrever(const Resultado<ResumoFila>& r) {
  if (!r) return "erro: " + r.error().mensagem;
  return fmt::format("pendentes {} erros {} sincronizadas {} recusadas {} mais antiga {}",
                     r->pendentes, r->erros, r->sincronizadas, r->recusadas,
                     r->mais_antiga_pendente.value_or("-"));
}

// Every record decoded, and the listings and summary as walks over all of them.
class LeituraCompleta {
 public:
  explicit LeituraCompleta(const Outbox& outbox) {
    for (const auto& [id, texto] : outbox) registos_.emplace_back(id, operacao_de_json(texto));
  }

  // Forward, only the records with an id above `depois_de` when it is given.
  Resultado<std::vector<Operacao>> listar(bool para_tras, std::uint64_t limite, const Teste& passa,
                                          std::optional<std::uint64_t> depois_de = {}) const {
    std::vector<Operacao> lista;
    const auto visitar = [&](const auto& registo) -> std::optional<Erro> {
      if (depois_de && registo.first <= *depois_de) return std::nullopt;
      if (!registo.second) return erro_json(registo.second.error());
      if (passa(*registo.second)) lista.push_back(*registo.second);
      return std::nullopt;
    };
    if (para_tras) {
      for (auto it = registos_.rbegin(); it != registos_.rend() && lista.size() < limite; ++it)
        if (auto e = visitar(*it)) return std::unexpected(*e);
    } else {
      for (auto it = registos_.begin(); it != registos_.end() && lista.size() < limite; ++it)
        if (auto e = visitar(*it)) return std::unexpected(*e);
    }
    return lista;
  }

  Resultado<std::uint64_t> contar_pendentes() const {
    std::uint64_t n = 0;
    for (const auto& [id, o] : registos_) {
      if (!o) return std::unexpected(erro_json(o.error()));
      if (!estado_final(o->estado)) ++n;
    }
    return n;
  }

  Resultado<ResumoFila> resumo() const {
    ResumoFila r;
    for (const auto& [id, o] : registos_) {
      if (!o) return std::unexpected(erro_json(o.error()));
      const bool candidata = !estado_final(o->estado);
      if (o->estado == "erro") {
        ++r.erros;
      } else if (o->estado == "recusada") {
        ++r.recusadas;
      } else if (o->estado == "sincronizado") {
        ++r.sincronizadas;
      } else if (o->estado != "descartada") {
        ++r.pendentes;
      }
      if (candidata && !r.mais_antiga_pendente) r.mais_antiga_pendente = o->criado_em;
    }
    return r;
  }

 private:
  std::vector<std::pair<std::uint64_t, std::expected<Operacao, json::ErroJson>>> registos_;
};

// One question asked of the store and of the model.
struct Consulta {
  std::string nome;
  std::function<std::string(const Armazenamento&)> real;
  std::function<std::string(const LeituraCompleta&)> esperado;
};

const std::vector<std::string> ESTADOS = {"pendente",   "erro",     "recusada", "sincronizado",
                                          "descartada", "Pendente", "outro"};

std::vector<Consulta> consultas() {
  std::vector<Consulta> c;
  for (const std::uint64_t limite : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{1000},
                                     std::numeric_limits<std::uint64_t>::max()}) {
    c.push_back({fmt::format("listar_pendentes({})", limite),
                 [=](const Armazenamento& a) { return descrever(listar_pendentes(a, limite)); },
                 [=](const LeituraCompleta& m) {
                   return descrever(m.listar(
                       false, limite, [](const Operacao& o) { return !estado_final(o.estado); }));
                 }});
  }
  // The walk of the sync pass, a piece at a time.
  for (const std::uint64_t depois_de : {std::uint64_t{0}, std::uint64_t{2}, std::uint64_t{7}}) {
    for (const std::uint64_t limite :
         {std::uint64_t{2}, std::numeric_limits<std::uint64_t>::max()}) {
      c.push_back({fmt::format("listar_pendentes({}, depois de {})", limite, depois_de),
                   [=](const Armazenamento& a) {
                     return descrever(listar_pendentes(a, limite, depois_de));
                   },
                   [=](const LeituraCompleta& m) {
                     return descrever(m.listar(
                         false, limite, [](const Operacao& o) { return !estado_final(o.estado); },
                         depois_de));
                   }});
    }
  }
  c.push_back({"contar_pendentes",
               [](const Armazenamento& a) { return descrever(contar_pendentes(a)); },
               [](const LeituraCompleta& m) { return descrever(m.contar_pendentes()); }});
  for (const auto& estado : ESTADOS) {
    for (const std::uint64_t limite : {1, 2, 500}) {
      c.push_back(
          {fmt::format("listar_por_estado({}, {})", estado, limite),
           [=](const Armazenamento& a) { return descrever(listar_por_estado(a, estado, limite)); },
           [=](const LeituraCompleta& m) {
             return descrever(
                 m.listar(true, limite, [&](const Operacao& o) { return o.estado == estado; }));
           }});
    }
  }
  c.push_back({"resumo_fila",
               [](const Armazenamento& a) { return descrever(resumo_fila(a, false)); },
               [](const LeituraCompleta& m) { return descrever(m.resumo()); }});
  return c;
}

// Record texts the reader refuses, each for another reason.
std::vector<std::string> textos_danificados() {
  std::string fundo =
      R"({"id":1,"tipo":"t","entidade":null,"metodo":"POST","rota":"/r","payload":)";
  fundo += std::string(200, '[') + std::string(200, ']');
  fundo +=
      R"(,"token":null,"utilizador_id":null,"chave_idempotencia":null,"id_local":null,)"
      R"("estado":"pendente","tentativas":0,"ultimo_erro":null,)"
      R"("criado_em":"2026-03-01T12:00:00+00:00","atualizado_em":"2026-03-01T12:00:00+00:00"})";
  return {"{", "nao e json", R"({"id":1})", "[1,2,3]", "null", fundo};
}

class ModeloFila : public StoreTest {
 public:
  std::mt19937_64 aleatorio{1};
  int copias = 0;

  // Asks every question of the store and of a full decode of its outbox.
  void verificar(const std::string& depois_de) {
    const LeituraCompleta modelo(outbox());
    for (const auto& c : consultas())
      ASSERT_EQ(c.real(a()), c.esperado(modelo)) << c.nome << " after " << depois_de;
  }

  std::uint64_t proximo_id() { return meta(META_PROXIMO_ID).value_or(1); }

  std::uint64_t algum_id() {
    return std::uniform_int_distribution<std::uint64_t>(1, proximo_id() + 1)(aleatorio);
  }

  template <class T>
  const T& escolher(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(aleatorio)];
  }

  std::optional<std::string> algum_utilizador() {
    static const std::vector<std::optional<std::string>> u = {std::nullopt, "u1", "u2", ""};
    return escolher(u);
  }

  // Reopens after a clean close, or opens a copy of the file taken while it is in use (what a
  // process killed after its last commit leaves), which the engine repairs.
  void reabrir_como(bool limpo) {
    std::filesystem::path pasta_dados = a().caminho.parent_path();
    if (!limpo) {
      pasta_dados = pasta.caminho() / fmt::format("copia{}", ++copias);
      std::filesystem::create_directories(pasta_dados);
      std::filesystem::copy_file(a().caminho, pasta_dados / NOME_FICHEIRO_DADOS);
    }
    store.reset();
    store.emplace(abrir_ou_falhar(pasta_dados, relogio.relogio()));
  }

  // One random write through the store (or, with `tudo`, also behind it, or a reopen).
  // Failures of the store's calls are part of the run: they must leave the listings exact.
  std::string passo(bool tudo) {
    relogio.avancar(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 1500)(aleatorio)));
    const int n = std::uniform_int_distribution<int>(0, tudo ? 99 : 89)(aleatorio);
    const std::uint64_t id = algum_id();
    if (n < 30) {
      NovaOperacao nova;
      nova.tipo = "venda";
      nova.rota = "/api/vendas";
      nova.payload = {{"n", n}, {"itens", nlohmann::json::array({id, "x"})}};
      nova.utilizador_id = algum_utilizador();
      (void)enfileirar_operacao(a(), std::move(nova));
      return "enfileirar";
    }
    if (n < 42) {
      (void)registar_falha(a(), id, "HTTP 503");
      return fmt::format("registar_falha({})", id);
    }
    if (n < 50) {
      (void)marcar_recusada(a(), id, "HTTP 422");
      return fmt::format("marcar_recusada({})", id);
    }
    if (n < 65) {
      (void)marcar_sincronizada(a(), id, MENSAGEM_SINCRONIZADA);
      return fmt::format("marcar_sincronizada({})", id);
    }
    if (n < 73) {
      (void)alterar_estado_pelo_utilizador(a(), id, "pendente", true);
      return fmt::format("repetir({})", id);
    }
    if (n < 79) {
      (void)alterar_estado_pelo_utilizador(a(), id, "descartada", false);
      return fmt::format("descartar({})", id);
    }
    if (n < 82) {
      const std::string estado = escolher(ESTADOS);
      (void)alterar_estado_pelo_utilizador(a(), id, estado, n % 2 == 0);
      return fmt::format("alterar({}, {})", id, estado);
    }
    if (n < 86) {
      (void)renovar_token(a(), fmt::format("token{}", n), algum_utilizador());
      return "renovar_token";
    }
    if (n < 90) {
      (void)limpar_sincronizadas(a());
      return "limpar_sincronizadas";
    }
    // Behind the store's back, and reopening.
    if (n < 94) {
      plantar(id, escolher(textos_danificados()));
      return fmt::format("danificar({})", id);
    }
    if (n < 96) {
      Operacao o;
      o.id = id;
      o.tipo = "reposta";
      o.rota = "/r";
      o.estado = escolher(ESTADOS);
      o.criado_em = o.atualizado_em = "2026-03-01T12:00:00+00:00";
      plantar(id, operacao_para_json(o).value());
      return fmt::format("repor({}, {})", id, o.estado);
    }
    const bool limpo = n < 98;
    reabrir_como(limpo);
    return limpo ? "reabrir" : "reabrir depois de um fecho sujo";
  }
};

TEST_F(ModeloFila, CadaPassoDaOQueALeituraCompletaDa) {
  verificar("abrir");
  for (const std::uint64_t semente : {1, 2, 3}) {
    aleatorio.seed(semente);
    for (int i = 0; i < 250; ++i) {
      const std::string feito = passo(true);
      verificar(fmt::format("{} (step {} of seed {})", feito, i, semente));
      if (HasFatalFailure()) return;
    }
  }
}

// A record added or removed behind the store without telling it changes the table's length,
// which the listings notice: they rebuild the index instead of answering from an old one.
TEST_F(ModeloFila, RegistoAcrescentadoPorForaSemAvisoEVisto) {
  for (int i = 0; i < 4; ++i) enfileirar();
  ASSERT_TRUE(marcar_sincronizada(a(), 2, "ok").has_value());
  verificar("the first listings");
  const auto escrever_por_fora = [&](auto&& mudar) {
    auto tx = a().base_dados.begin_write();
    ASSERT_TRUE(tx.has_value());
    {
      auto t = tx->open_table<zorv::U64Type, zorv::StrType>(TABELA_OUTBOX);
      ASSERT_TRUE(t.has_value());
      mudar(*t);
    }
    ASSERT_TRUE(std::move(*tx).commit().has_value());
  };
  Operacao o = operacao_de_json(outbox().at(1)).value();
  o.id = 9;
  o.estado = "erro";
  escrever_por_fora([&](auto& t) { ASSERT_TRUE(t.insert(9, operacao_para_json(o).value())); });
  verificar("a record added behind the store");
  escrever_por_fora([](auto& t) { ASSERT_TRUE(t.remove(1)); });
  verificar("a record removed behind the store");
}

// Readers beside a writer: every answer is what a full decode gives for one of the committed
// states the outbox went through while the call ran (the state when it began, up to the one
// after the step that was being made when it ended).
TEST_F(ModeloFila, LeitoresAoMesmoTempoVeemSempreUmEstadoConfirmado) {
  const std::vector<Consulta> todas = consultas();
  const std::vector<std::size_t> escolhidas = {1, 3, 5, 13, todas.size() - 1};
  const auto esperar = [&] {
    const LeituraCompleta modelo(outbox());
    std::vector<std::string> e;
    for (const std::size_t c : escolhidas) e.push_back(todas[c].esperado(modelo));
    return e;
  };
  std::vector<std::vector<std::string>> esperados = {esperar()};
  std::atomic<std::size_t> feitos{0};
  std::atomic<bool> fim{false};

  struct Leitura {
    std::size_t de, ate, consulta;
    std::string resposta;
  };
  constexpr int leitores = 3;
  std::vector<std::vector<Leitura>> leituras(leitores);
  {
    std::vector<std::jthread> grupo;
    for (int l = 0; l < leitores; ++l) {
      grupo.emplace_back([&, l] {
        while (!fim.load() && leituras[l].size() < 20000) {
          for (std::size_t c = 0; c < escolhidas.size(); ++c) {
            const std::size_t de = feitos.load();
            std::string r = todas[escolhidas[c]].real(a());
            leituras[l].push_back({de, feitos.load(), c, std::move(r)});
          }
          std::this_thread::sleep_for(50us);
        }
      });
    }
    aleatorio.seed(11);
    for (int i = 0; i < 300; ++i) {
      (void)passo(false);
      esperados.push_back(esperar());
      feitos.store(i + 1);
    }
    fim.store(true);
  }

  std::size_t vistas = 0;
  for (const auto& lista : leituras) {
    for (const auto& l : lista) {
      bool encontrada = false;
      for (std::size_t k = l.de; k <= std::min(l.ate + 1, esperados.size() - 1); ++k)
        encontrada = encontrada || esperados[k][l.consulta] == l.resposta;
      EXPECT_TRUE(encontrada) << todas[escolhidas[l.consulta]].nome << " between states " << l.de
                              << " and " << l.ate + 1 << " answered:\n"
                              << l.resposta;
      if (!encontrada) return;
      ++vistas;
    }
  }
  EXPECT_GT(vistas, 0u);
}

// A write that fails (the disk refuses the commit's writes or its sync) leaves every reader
// with what the committed state holds: the index is dropped and rebuilt, never left with the
// change that did not commit.
TEST(ModeloFilaFalhas, EscritaQueFalhaDeixaAsLeiturasExatas) {
  struct Caso {
    std::string nome;
    std::function<void(zorv::test::MemoryStore&)> injetar;
    std::function<bool(const Armazenamento&)> escrever;  // true when the write succeeded
  };
  const Caso casos[] = {
      {"enfileirar, sync", [](auto& m) { m.fail_next_sync(); },
       [](const Armazenamento& a) {
         NovaOperacao n;
         n.tipo = "t";
         n.rota = "/r";
         return enfileirar_operacao(a, std::move(n)).has_value();
       }},
      {"marcar_sincronizada, write", [](auto& m) { m.fail_next_write(); },
       [](const Armazenamento& a) { return marcar_sincronizada(a, 2, "ok").has_value(); }},
      {"repetir, sync", [](auto& m) { m.fail_next_sync(); },
       [](const Armazenamento& a) {
         return alterar_estado_pelo_utilizador(a, 3, "pendente", true).value_or(false);
       }},
      {"limpar_sincronizadas, sync", [](auto& m) { m.fail_next_sync(); },
       [](const Armazenamento& a) { return limpar_sincronizadas(a).has_value(); }},
  };
  for (const auto& c : casos) {
    zorv::test::MemoryStore memoria;
    RelogioManual relogio;
    auto db = zorv::Database::open(memoria.backend(), true, {});
    ASSERT_TRUE(db.has_value());
    Armazenamento a{"pratovia.zorv", std::move(*db), relogio.relogio()};
    {
      auto tx = a.base_dados.begin_write();
      ASSERT_TRUE(tx.has_value());
      ASSERT_TRUE((tx->open_table<zorv::U64Type, zorv::StrType>(TABELA_OUTBOX).has_value()));
      ASSERT_TRUE((tx->open_table<zorv::StrType, zorv::U64Type>(TABELA_META).has_value()));
      ASSERT_TRUE((tx->open_table<zorv::U64Type, zorv::StrType>(TABELA_SYNC_LOG).has_value()));
      ASSERT_TRUE(std::move(*tx).commit().has_value());
    }
    for (int i = 0; i < 6; ++i) {
      NovaOperacao n;
      n.tipo = "t";
      n.rota = "/r";
      ASSERT_TRUE(enfileirar_operacao(a, std::move(n)).has_value());
    }
    ASSERT_TRUE(marcar_sincronizada(a, 1, "ok").has_value());
    ASSERT_TRUE(registar_falha(a, 3, "HTTP 500").has_value());
    const auto verificar = [&](const std::string& quando) {
      const LeituraCompleta modelo(ler_outbox_inteiro(a));
      for (const auto& q : consultas())
        EXPECT_EQ(q.real(a), q.esperado(modelo)) << c.nome << ": " << q.nome << " " << quando;
    };
    verificar("before");  // builds the index
    c.injetar(memoria);
    EXPECT_FALSE(c.escrever(a)) << c.nome;
    verificar("after the failed write");
  }
}

}  // namespace
}  // namespace pratovia::testing
