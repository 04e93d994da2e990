#pragma once

// What the tests of failed writes share: the store over an in-memory file whose disk a test can
// fill or make fail, an enqueue named by its entidade, and the entidades stored.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "tests/core/store/fixture.hpp"
#include "tests/support/captura_log.hpp"
#include "tests/support/memory_backend.hpp"

namespace pratovia::testing::escrita_falhada {

using zorv::test::MemoryStore;

// The store over an in-memory file (`ficheiro.set_full` fills its disk).
struct StoreEmMemoria {
  PastaTemporaria pasta;
  RelogioManual relogio;
  MemoryStore ficheiro;

  Armazenamento abrir() const {
    auto a = tentar_abrir();
    if (!a) {
      ADD_FAILURE() << a.error().mensagem;
      std::abort();
    }
    return std::move(*a);
  }
  // For a file that may not open (one a fault left behind).
  Resultado<Armazenamento> tentar_abrir() const {
    return abrir_armazenamento(
        pasta.caminho(), relogio.relogio(),
        [f = ficheiro](const std::filesystem::path&)
            -> std::expected<std::unique_ptr<zorv::Backend>, zorv::DatabaseError> {
          return f.backend();
        });
  }
};

// Every call of these tests returns well within this on a loaded machine; a hang fails the test
// (tests/support/vigia.hpp).
constexpr std::chrono::seconds PRAZO{120};

constexpr std::string_view REABERTA = "base de dados reaberta";
constexpr std::string_view REABERTURA_FALHADA =
    "não foi possível reabrir a base de dados depois de uma escrita falhada";
constexpr std::string_view AINDA_SEM_REABRIR = "a base de dados continua sem reabrir";
constexpr std::string_view RETIRADA =
    "uma operação respondida com erro estava guardada; foi retirada";
constexpr std::string_view SEM_ESPACO = "I/O error: No space left on device";

inline Resultado<Operacao> enfileirar_payload(const Armazenamento& a, std::string entidade,
                                              std::string payload) {
  NovaOperacao n;
  n.tipo = "venda";
  n.entidade = std::move(entidade);
  n.rota = "/api/vendas";
  n.payload = PayloadJson::de_texto_compacto(std::move(payload));
  return enfileirar_operacao(a, std::move(n));
}

inline Resultado<Operacao> enfileirar(const Armazenamento& a, std::string entidade) {
  return enfileirar_payload(a, std::move(entidade), R"({"total":12.5})");
}

// An enqueue whose payload carries about `bytes` of text (a record that needs new pages).
inline Resultado<Operacao> enfileirar(const Armazenamento& a, std::string entidade,
                                      std::size_t bytes) {
  return enfileirar_payload(a, std::move(entidade),
                            nlohmann::json{{"linhas", std::string(bytes, 'x')}}.dump());
}

// The reopen attempts logged: each one logs once, whether it went through or not.
inline std::size_t reaberturas(const log::Captura& captura) {
  return captura.com_mensagem(REABERTA).size() + captura.com_mensagem(REABERTURA_FALHADA).size() +
         captura.com_mensagem(AINDA_SEM_REABRIR).size();
}

// The entidade of every stored operation.
inline std::multiset<std::string> guardadas(const Armazenamento& a) {
  auto lista = listar_historico(a, std::nullopt, 1000);
  EXPECT_TRUE(lista.has_value()) << (lista ? "" : lista.error().mensagem);
  std::multiset<std::string> r;
  if (lista) {
    for (const auto& o : *lista) r.insert(o.entidade.value_or(""));
  }
  return r;
}

}  // namespace pratovia::testing::escrita_falhada
