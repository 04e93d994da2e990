#pragma once

// What the tests of failed writes share: the store over an in-memory file whose disk a test can
// fill or make fail, an enqueue named by its entidade, and the entidades stored.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/core/store/fixture.hpp"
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

constexpr std::string_view REABERTA = "base de dados reaberta";
constexpr std::string_view REABERTURA_FALHADA =
    "não foi possível reabrir a base de dados depois de uma escrita falhada";
constexpr std::string_view AINDA_SEM_REABRIR = "a base de dados continua sem reabrir";
constexpr std::string_view RETIRADA =
    "uma operação respondida com erro estava guardada; foi retirada";

inline Resultado<Operacao> enfileirar(const Armazenamento& a, std::string entidade) {
  NovaOperacao n;
  n.tipo = "venda";
  n.entidade = std::move(entidade);
  n.rota = "/api/vendas";
  n.payload = PayloadJson::de_texto_compacto(R"({"total":12.5})");
  return enfileirar_operacao(a, std::move(n));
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
