// A request from the caller to the client's thread: the checks of a PedidoWeb before any
// traffic (method, address, headers), the curl transfer made of it (method, body, time limit,
// and the callbacks of the other files), handing it over and cancelling it; and `pedir`, the
// coroutine form. Apart because here a caller's request becomes curl's. The one file of the
// client with a coroutine, so the one that stays out of the unity build.

#include "core/estado/cliente_web_interno.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace pratovia {

namespace asio = boost::asio;

namespace detalhe_cliente_web {

namespace {

// RFC 9110 token characters (method names and header names).
bool e_token(std::string_view texto) {
  if (texto.empty()) return false;
  for (unsigned char c : texto) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool so_espacos(std::string_view texto) {
  return texto.find_first_not_of(" \t") == std::string_view::npos;
}

}  // namespace

void Nucleo::adicionar(std::shared_ptr<Transferencia> t) {
  if (t->cancelada.load()) {
    auto concluir = std::move(t->concluir);
    concluir(std::unexpected(erro(TipoErroWeb::cancelado, "pedido cancelado")));
    return;
  }
  CURL* e = curl_easy_init();
  if (!e) {
    auto concluir = std::move(t->concluir);
    concluir(
        std::unexpected(erro(TipoErroWeb::interno, "não foi possível preparar o pedido HTTP")));
    return;
  }
  t->easy = e;
  auto const& p = t->pedido;
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->erro_curl.data());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, partilha);
  curl_easy_setopt(e, CURLOPT_CURLU, t->url);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, p.apenas_cabecalhos || t->redireciona_aqui ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, opcoes.agente.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t->tempo_limite.count()));
  t->prazo = std::chrono::steady_clock::now() + t->tempo_limite;
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, ao_cabecalho);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, ao_corpo);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->lista);
  // A new socket is checked (ligacao_permitida) before it connects; a pooled one opens no
  // socket, so every connection is looked at again just before a request goes out on it.
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, abrir_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, fechar_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, antes_do_pedido);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  if (p.metodo == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (p.corpo || p.metodo == "POST") {
    // POSTFIELDS keeps a pointer: the body lives in the transfer until its end.
    static char const vazio[] = "";
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, p.corpo ? p.corpo->data() : vazio);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(p.corpo ? p.corpo->size() : 0));
    if (p.metodo != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, p.metodo.c_str());
  } else if (p.metodo != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, p.metodo.c_str());
  }
  ativas.emplace(e, t);
  if (curl_multi_add_handle(multi, e) != CURLM_OK) {
    ativas.erase(e);
    curl_easy_cleanup(std::exchange(t->easy, nullptr));
    auto concluir = std::move(t->concluir);
    t.reset();
    concluir(std::unexpected(erro(TipoErroWeb::interno, "não foi possível iniciar o pedido HTTP")));
  }
}

std::shared_ptr<Transferencia> nova_transferencia() {
  return std::make_shared<Transferencia>();
}

void iniciar(std::shared_ptr<Nucleo> const& nucleo, std::shared_ptr<Transferencia> const& t,
             PedidoWeb pedido, Conclusao concluir) {
  auto recusar = [&](ErroWeb e) { concluir(std::unexpected(std::move(e))); };
  if (!nucleo) invariante_quebrada("pedido num cliente HTTP vazio");

  if (!e_token(pedido.metodo))
    return recusar(erro(TipoErroWeb::pedido_invalido, "método HTTP inválido"));

  CurlUrl url;
  if (auto recusa = ler_endereco(url, pedido.url)) return recusar(std::move(*recusa));
  std::string anfitriao = anfitriao_de(url.h);

  // Curl copies header lines as given: a CR or LF would start a header of its own.
  curl_slist* lista = nullptr;
  bool tem_tipo = false;
  auto juntar = [&](std::string const& linha) {
    curl_slist* nova = curl_slist_append(lista, linha.c_str());
    if (!nova) return false;
    lista = nova;
    return true;
  };
  auto falhar_lista = [&](ErroWeb e) {
    curl_slist_free_all(lista);
    recusar(std::move(e));
  };
  for (auto const& [nome, valor] : pedido.cabecalhos) {
    if (!e_token(nome))
      return falhar_lista(erro(TipoErroWeb::pedido_invalido, "nome de cabeçalho inválido"));
    if (valor.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
      return falhar_lista(
          erro(TipoErroWeb::pedido_invalido, fmt::format("valor inválido no cabeçalho {}", nome)));
    if (iguais_sem_caixa(nome, "Content-Type")) tem_tipo = true;
    // "Nome:" alone would tell curl to drop the header; "Nome;" sends it empty.
    if (!juntar(so_espacos(valor) ? nome + ";" : nome + ": " + valor))
      return falhar_lista(erro(TipoErroWeb::interno, "sem memória para os cabeçalhos"));
  }
  // Curl would add a form Content-Type to a POST and an Expect to a large body.
  if ((!tem_tipo && !juntar("Content-Type:")) || !juntar("Expect:"))
    return falhar_lista(erro(TipoErroWeb::interno, "sem memória para os cabeçalhos"));

  auto limite = pedido.tempo_limite.value_or(nucleo->opcoes.tempo_limite);
  if (limite < std::chrono::milliseconds(1)) limite = std::chrono::milliseconds(1);

  t->redireciona_aqui = segue_redirecionamentos_aqui(pedido);
  t->origem = origem_de(url.h);
  t->anfitriao_origem = anfitriao;
  t->pedido = std::move(pedido);
  t->concluir = std::move(concluir);
  t->url = url.libertar();
  t->lista = lista;
  t->anfitriao = std::move(anfitriao);
  t->tempo_limite = limite;
  t->nucleo.store(nucleo.get());
  asio::post(nucleo->io, [n = nucleo.get(), t] { n->adicionar(t); });
}

void cancelar(std::weak_ptr<Transferencia> const& fraca) {
  auto t = fraca.lock();
  if (!t) return;
  t->cancelada.store(true);
  // A transfer not yet handed over has no nucleus: it sees the flag when added.
  if (Nucleo* n = t->nucleo.load())
    asio::post(n->io, [n, fraca] {
      if (auto t = fraca.lock()) n->cancelar(t);
    });
}

}  // namespace detalhe_cliente_web

asio::awaitable<ResultadoWeb> pedir(ClienteWeb cliente, PedidoWeb pedido) {
  co_return co_await async_pedir(cliente, std::move(pedido), asio::use_awaitable);
}

}  // namespace pratovia
