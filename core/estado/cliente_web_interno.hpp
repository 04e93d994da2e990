#pragma once

// What the files of the HTTP client share, and nothing else of the program may use: only the
// client's own .cpp files include this header; everyone else goes through cliente_web.hpp.
//
// The client is split by concern, so that a question about it leads to one file:
//   cliente_web_pedidos.cpp            a PedidoWeb checked, made into a curl transfer, handed
//                                      to the client's thread, cancelled; `pedir`
//   cliente_web_curl.cpp               the curl multi handle driven by Asio on the client's
//                                      thread: sockets, timer, collecting finished transfers
//   cliente_web_ligacoes.cpp           connections: which may be used, and why a pooled one was
//                                      dropped (bytes waiting on it) and the request sent again
//   cliente_web_redirecionamentos.cpp  which redirects are followed and where: the origin rule
//   cliente_web_enderecos.cpp          reading, checking and showing addresses (CurlUrl)
//   cliente_web_respostas.cpp          the status, headers and body of an answer as they arrive
//   cliente_web_erros.cpp              the texts of the errors a transfer ends with
//
// Everything here is in `detalhe_cliente_web`, and each file's own helpers in an anonymous
// namespace inside it: core is a unity build, and a name of the client must not meet a name
// of another file of the same unit.

#include "core/estado/cliente_web.hpp"

#include <curl/curl.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pratovia::detalhe_cliente_web {

namespace asio = boost::asio;

// Case-insensitive comparison of ASCII names (header names, hosts).
inline char minuscula(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool iguais_sem_caixa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (minuscula(a[i]) != minuscula(b[i])) return false;
  return true;
}

// cliente_web_curl.cpp: logs and aborts.
[[noreturn]] void invariante_quebrada(char const* mensagem);

// One socket curl asked the client to watch (cliente_web_curl.cpp).
struct Tomada;

struct Transferencia {
  ~Transferencia() {
    if (easy) curl_easy_cleanup(easy);
    if (lista) curl_slist_free_all(lista);
    if (url) curl_url_cleanup(url);
  }
  // Set from any thread by the cancellation slot; read on the client's thread.
  std::atomic<bool> cancelada{false};
  std::atomic<Nucleo*> nucleo{nullptr};

  // Everything below belongs to the client's thread once the transfer is handed over.
  PedidoWeb pedido;
  Conclusao concluir;
  CURL* easy = nullptr;
  curl_slist* lista = nullptr;
  CURLU* url = nullptr;
  std::string anfitriao;  // of the address asked now (after any redirect), for the texts
  std::chrono::milliseconds tempo_limite{0};
  RespostaWeb resposta;
  bool bloco_final = false;  // the headers of a final (non-1xx) answer ended
  bool parou_nos_cabecalhos = false;
  bool corpo_recusado = false;    // above `tamanho_maximo_corpo`
  bool ligacao_recusada = false;  // `ligacao_permitida` refused a connection about to be used
  // A pooled connection held bytes or an end of stream before the request went out on it.
  bool ligacao_velha = false;
  // Sockets opened for the request now being sent (a new connection is not looked at: a
  // TLS server may have written its session tickets there already).
  std::vector<curl_socket_t> abertas;

  // Redirects followed here rather than by curl (see PedidoWeb).
  bool redireciona_aqui = false;
  unsigned redirecionamentos = 0;
  std::chrono::steady_clock::time_point prazo;
  std::string origem;  // scheme, host and port of the first address
  std::string anfitriao_origem;
  std::array<char, CURL_ERROR_SIZE> erro_curl{};
};

// The client's thread and everything on it. Its functions are in cliente_web_curl.cpp, but
// `adicionar` (cliente_web_pedidos.cpp), `redirecionar` (cliente_web_redirecionamentos.cpp)
// and `repetir_em_ligacao_nova` (cliente_web_ligacoes.cpp).
struct Nucleo {
  explicit Nucleo(OpcoesClienteWeb opcoes) : opcoes(std::move(opcoes)) {}
  ~Nucleo();

  OpcoesClienteWeb opcoes;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> trabalho{io.get_executor()};
  asio::steady_timer temporizador{io};
  CURLM* multi = nullptr;
  CURLSH* partilha = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Tomada>> tomadas;
  std::map<CURL*, std::shared_ptr<Transferencia>> ativas;
  // Every socket curl opened through us and has not closed yet, pooled ones included.
  std::set<curl_socket_t> sockets;
  std::thread fio;

  void adicionar(std::shared_ptr<Transferencia> t);
  void cancelar(std::shared_ptr<Transferencia> const& t);
  void acao(std::shared_ptr<Tomada> const& tomada, int mascara);
  void acao_tempo();
  void armar(std::shared_ptr<Tomada> const& tomada);
  void recolher_concluidas();
  std::optional<ResultadoWeb> redirecionar(std::shared_ptr<Transferencia> const& t);
  std::optional<ResultadoWeb> repetir_em_ligacao_nova(std::shared_ptr<Transferencia> const& t);
  std::optional<ErroWeb> reenviar(std::shared_ptr<Transferencia> const& t);
  void terminar(std::shared_ptr<Transferencia> t, ResultadoWeb resultado);
  void encerrar();
};

// cliente_web_erros.cpp
ErroWeb erro(TipoErroWeb tipo, std::string mensagem, std::string detalhe = {});
std::string texto_tempo_esgotado(Transferencia const& t);
// The error of a transfer that curl ended with `rc`.
ErroWeb erro_de_curl(Transferencia const& t, CURLcode rc);

// cliente_web_enderecos.cpp
struct CurlUrl {
  CURLU* h = curl_url();
  CurlUrl() = default;
  CurlUrl(CurlUrl const&) = delete;
  CurlUrl& operator=(CurlUrl const&) = delete;
  ~CurlUrl() {
    if (h) curl_url_cleanup(h);
  }
  CURLU* libertar() { return std::exchange(h, nullptr); }
};
std::string parte_url(CURLU* url, CURLUPart parte);
std::optional<ErroWeb> ler_endereco(CurlUrl& url, std::string const& texto);
std::string anfitriao_de(CURLU* url);
std::string endereco_para_mostrar(CURLU* url);

// cliente_web_redirecionamentos.cpp
bool segue_redirecionamentos_aqui(PedidoWeb const& pedido);
std::string origem_de(CURLU* url);
std::string redirecionou_para_outro_esquema(std::string_view anfitriao);
std::string texto_demasiados_redirecionamentos(Transferencia const& t);

// cliente_web_ligacoes.cpp: curl's socket and before-the-request callbacks.
curl_socket_t abrir_socket(void* dados, curlsocktype, curl_sockaddr* endereco);
int fechar_socket(void* dados, curl_socket_t fd);
int antes_do_pedido(void* dados, char* ip_remoto, char*, int porta_remota, int porta_local);

// cliente_web_respostas.cpp: curl's header and body callbacks.
std::size_t ao_cabecalho(char* dados, std::size_t, std::size_t n, void* utilizador);
std::size_t ao_corpo(char* dados, std::size_t, std::size_t n, void* utilizador);

}  // namespace pratovia::detalhe_cliente_web
