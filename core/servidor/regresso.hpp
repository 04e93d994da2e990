#pragma once

// GET /auth/google/regresso: the browser's return from a web sign-in. The path at which the
// dashboard continues is checked, handed to the desktop shell's callback, and the browser
// gets a small page that closes its own tab.

#include <optional>
#include <string>
#include <string_view>

#include "core/estado/estado.hpp"
#include "core/servidor/pedido.hpp"

namespace pratovia {

struct PedidoRegresso {
  std::optional<std::string> caminho;
};

struct VarianteRegresso {
  std::string_view titulo;
  std::string_view icone;
  std::string_view mensagem;
};

inline constexpr VarianteRegresso REGRESSO_INVALIDO{"Pedido inválido", "!",
                                                    "Volte ao Pratovia e tente entrar outra vez."};
inline constexpr VarianteRegresso REGRESSO_FALHOU{
    "Não foi possível entrar", "!", "Volte ao Pratovia para ver o motivo e tentar outra vez."};
inline constexpr VarianteRegresso REGRESSO_COM_APP{
    "Sessão iniciada", "\u2713", "Já pode fechar esta janela \u2014 o Pratovia continua na app."};
inline constexpr VarianteRegresso REGRESSO_SEM_APP{"Sessão iniciada", "\u2713",
                                                   "Abra a app Pratovia para continuar."};

// The page filled with one variant's fixed texts.
std::string pagina_regresso(const VarianteRegresso& variante);

// A return path the shell may use: begins with one "/" (not "//") and holds no backslash.
// Spaces and the like are the shell's to encode when it makes the address.
bool caminho_regresso_valido(std::string_view caminho);

// The handler once the query is read: always 200 and the page of the variant.
Resposta regresso_google(const EstadoPartilhado& estado, const PedidoRegresso& pedido);

// GET /auth/google/regresso, query `PedidoRegresso`.
boost::asio::awaitable<Resposta> regresso_google(Pedido& pedido);

}  // namespace pratovia
