// Built only where the sync pass is part of the program (see rotas.cpp).
#if __has_include("core/sincronizacao/sincronizacao.hpp")

#include "core/servidor/sincronizar.hpp"

#include <utility>

#include "core/sincronizacao/sincronizacao.hpp"

namespace pratovia {

boost::asio::awaitable<Resposta> pedir_sincronizacao(Pedido& pedido) {
  // Awaited here, not spawned: the pass lives exactly as long as the request.
  auto resultado = co_await sincronizar(pedido.estado);
  if (!resultado) co_return erro_interno(std::move(resultado.error()));
  co_return resposta_valor(http::status::ok, resultado_para_valor(*resultado));
}

}  // namespace pratovia

#endif
