#pragma once

// A shared state over a store in a fresh folder and a fake cloud, with the store's clock moved
// by hand and a probe that never reuses an earlier answer, so each pass probes again.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "core/armazenamento/armazenamento.hpp"
#include "core/estado/estado.hpp"
#include "core/sincronizacao/sincronizacao.hpp"
#include "tests/core/store/fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/memory_backend.hpp"

namespace pratovia::testing {

// 2026-03-01T12:00:00+00:00, the manual clock's start.
inline constexpr std::string_view TEXTO_INSTANTE_BASE = "2026-03-01T12:00:00+00:00";

inline std::string id_local(char digito) {
  return "local_" + std::string(32, digito);
}

// A monotonic clock that moves 11 s at each reading: no probe answer is ever reused.
inline RelogioMonotonico relogio_sem_cache() {
  auto n = std::make_shared<std::atomic<std::int64_t>>(0);
  return [n] { return std::chrono::steady_clock::time_point(std::chrono::seconds(11 * ++*n)); };
}

struct OpcoesTeste {
  std::optional<std::string> token_sincronizacao = std::nullopt;
  std::optional<std::string> cloud_url = std::nullopt;  // default: the fake cloud
  std::chrono::seconds tempo_limite_pedido{8};
  std::chrono::seconds intervalo{15};
};

class SyncTest : public ::testing::Test {
 public:
  PastaTemporaria pasta;
  RelogioManual relogio;
  FakeCloud nuvem;
  std::optional<EstadoPartilhado> estado_;

  void SetUp() override { criar({}); }

  void criar(OpcoesTeste opcoes) {
    estado_.reset();
    Configuracao c;
    c.cloud_url = opcoes.cloud_url.value_or(nuvem.url());
    c.pasta_dados = pasta.caminho() / "dados";
    c.token_sincronizacao = opcoes.token_sincronizacao;
    c.tempo_limite_pedido = opcoes.tempo_limite_pedido;
    c.intervalo_sincronizacao = opcoes.intervalo;
    OpcoesEstado o;
    o.relogio = relogio.relogio();
    o.relogio_monotonico = relogio_sem_cache();
    auto e = criar_estado(std::move(c), std::move(o));
    ASSERT_TRUE(e.has_value()) << e.error().mensagem;
    estado_.emplace(std::move(*e));
  }

  const EstadoPartilhado& estado() const { return *estado_; }
  const Armazenamento& a() const { return *estado_->armazenamento; }

  Operacao enfileirar(NovaOperacao nova) {
    auto o = enfileirar_operacao(a(), std::move(nova));
    EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().mensagem);
    return o.value_or(Operacao{});
  }

  Operacao enfileirar(std::string rota, nlohmann::json payload = nullptr,
                      std::optional<std::string> local = std::nullopt) {
    NovaOperacao n;
    n.tipo = "teste";
    n.rota = std::move(rota);
    n.payload = std::move(payload);
    n.id_local = std::move(local);
    return enfileirar(std::move(n));
  }

  // The operation as stored now.
  Operacao ler(std::uint64_t id) const {
    auto lista = listar_historico(a(), id + 1, 1);
    EXPECT_TRUE(lista.has_value() && lista->size() == 1 && lista->front().id == id);
    return lista && !lista->empty() ? lista->front() : Operacao{};
  }

  // One guarded pass run to its end on a fresh io_context of this thread.
  Resultado<ResultadoSincronizacao> passar() const {
    boost::asio::io_context io;
    auto futuro = boost::asio::co_spawn(io, sincronizar(estado()), boost::asio::use_future);
    io.run();
    return futuro.get();
  }

  ResultadoSincronizacao passar_ou_falhar() const {
    auto r = passar();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().mensagem);
    return r.value_or(ResultadoSincronizacao{});
  }

  // Replaces the store by one over an in-memory copy of its file (closed first), so that
  // `memoria` can make the engine's writes or syncs fail.
  std::optional<zorv::test::MemoryStore> memoria;
  void store_reabrir_em_memoria(const std::filesystem::path& ficheiro) {
    std::ifstream in(ficheiro, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    memoria.emplace(zorv::test::MemoryStore::from_image(std::move(bytes)));
    auto db = zorv::Database::open(memoria->backend(), false);
    ASSERT_TRUE(db.has_value());
    estado_->armazenamento = std::make_shared<const Armazenamento>(
        Armazenamento{ficheiro, std::move(*db), relogio.relogio()});
  }

  // Stores the records as they are, in one transaction: enqueueing thousands one by one would
  // only make a test slow.
  void gravar_de_uma_vez(const std::vector<Operacao>& ops) const {
    auto tx = a().base_dados.begin_write();
    ASSERT_TRUE(tx.has_value());
    {
      auto t = tx->open_table<zorv::U64Type, zorv::StrType>(TABELA_OUTBOX);
      ASSERT_TRUE(t.has_value());
      for (const auto& o : ops)
        ASSERT_TRUE(t->insert(o.id, operacao_para_json(o).value()).has_value());
    }
    ASSERT_TRUE(std::move(*tx).commit().has_value());
    descartar_indice_fila(a());
  }

  // Writes a raw text under `id` in the outbox (an unreadable record), or removes it.
  void plantar(std::uint64_t id, std::optional<std::string_view> texto) const {
    auto tx = a().base_dados.begin_write();
    ASSERT_TRUE(tx.has_value());
    {
      auto t = tx->open_table<zorv::U64Type, zorv::StrType>(TABELA_OUTBOX);
      ASSERT_TRUE(t.has_value());
      if (texto) {
        ASSERT_TRUE(t->insert(id, *texto).has_value());
      } else {
        ASSERT_TRUE(t->remove(id).has_value());
      }
    }
    ASSERT_TRUE(std::move(*tx).commit().has_value());
    // Written behind the store's back: its outbox index must be rebuilt.
    descartar_indice_fila(a());
  }
};

}  // namespace pratovia::testing
