#pragma once

// The printer list: the print system's destinations, the default one marked and first, then
// the others in byte order of their names.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/armazenamento/erro.hpp"
#include "core/impressao/servicos.hpp"

namespace pratovia {

struct Impressora {
  std::string nome;
  bool predefinida = false;
  std::optional<std::string> porta;
  std::optional<std::string> driver;
  bool rede = false;

  bool operator==(const Impressora&) const = default;
};

// One destination as a list entry; nothing for a destination without a usable name.
std::optional<Impressora> ler_impressora(const plataforma::DestinoImpressao& destino,
                                         const std::optional<std::string>& predefinida);

std::expected<std::vector<Impressora>, Erro> listar_impressoras(
    const plataforma::SistemaImpressao& sistema);

// {"impressoras":[…],"predefinida":…,"suportado":true}, every object's keys in byte order.
std::string impressoras_para_json(const std::vector<Impressora>& lista);

// GET /api/impressoras.
boost::asio::awaitable<RespostaImpressao> obter_impressoras();

}  // namespace pratovia
