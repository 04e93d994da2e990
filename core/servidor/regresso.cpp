/*
 * Answers the browser's return from a sign-in with one of four fixed pages. The coroutine reads
 * the query and hands it to the plain overload, which checks the path, passes it on through
 * chamar_retorno_login and picks the page from the outcome. A refused path also gets a 200 page;
 * only a query that ler_consulta rejects gets another reply.
 */
#include "core/servidor/regresso.hpp"

#include "core/json/leitor.hpp"
#include "core/servidor/consola.hpp"
#include "core/servidor/extratores.hpp"

namespace pratovia {

// The texts go into the HTML unescaped, so a variant must hold fixed texts and never data from the
// request.
std::string pagina_regresso(const VarianteRegresso& v) {
  std::string p;
  p += "<!doctype html><html lang=\"pt-AO\"><head><meta charset=\"utf-8\">"
       "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>Pratovia "
       "\u00b7 ";
  p += v.titulo;
  p += "</title>\n<style>"
       "body{margin:0;min-height:100vh;display:grid;place-items:center;background:#001242;"
       "color:#fff;font:16px/1.5 \"Segoe UI\",system-ui,sans-serif}"
       "main{text-align:center;padding:32px;max-width:420px}"
       ".m{width:56px;height:56px;margin:0 auto 18px;border-radius:16px;background:#ff8a3c;"
       "display:grid;place-items:center;font-size:28px}"
       "h1{font-size:22px;margin:0 0 6px}"
       "p{margin:0;color:rgba(219,234,254,.7)}"
       "</style></head>\n<body><main><div class=\"m\">";
  p += v.icone;
  p += "</div><h1>";
  p += v.titulo;
  p += "</h1><p>";
  p += v.mensagem;
  p += "</p></main><script>setTimeout(function(){try{window.close()}catch(e){}},1500)</script>"
       "</body></html>";
  return p;
}

// The empty test must come first, since front() on an empty view is undefined. Browsers read
// "//host" as another host and treat a backslash like a slash, so "/\host" is refused too.
bool caminho_regresso_valido(std::string_view caminho) {
  return !caminho.empty() && caminho.front() == '/' && !caminho.starts_with("//") &&
         caminho.find('\\') == std::string_view::npos;
}

Resposta regresso_google(const EstadoPartilhado& estado, const PedidoRegresso& pedido) {
  auto pagina = [](const VarianteRegresso& v) {
    Resposta r{http::status::ok, 11};
    r.set(http::field::content_type, TIPO_HTML);
    r.body() = pagina_regresso(v);
    r.prepare_payload();
    return r;
  };
  if (!pedido.caminho || !caminho_regresso_valido(*pedido.caminho))
    return pagina(REGRESSO_INVALIDO);
  const bool falhou = pedido.caminho->starts_with("/login?error");
  // Called for a failed sign-in as well: "/login?error=x" reaches the callback, then gets the
  // failure page whatever the callback returned.
  const bool chamado = chamar_retorno_login(estado, *pedido.caminho);
  if (falhou) return pagina(REGRESSO_FALHOU);
  return pagina(chamado ? REGRESSO_COM_APP : REGRESSO_SEM_APP);
}

boost::asio::awaitable<Resposta> regresso_google(Pedido& pedido) {
  PedidoRegresso p;
  const json::CampoRegisto campos[] = {{"caminho", false, json::campo_texto_opcional(p.caminho)}};
  if (auto q = ler_consulta(pedido, "PedidoRegresso", campos); !q) co_return std::move(q.error());
  co_return regresso_google(pedido.estado, p);
}

}  // namespace pratovia
